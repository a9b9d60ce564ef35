#pragma once
// Body records of routes still to come (cancelling a tab, kitchen item
// status, staff PIN and theme, guest count), declared outside the body reader
// as any route module declares its own, so the reader's tests and fuzzing
// cover every kind of field and presence the records use.
#include "server/body_reader.h"

#include <cstdint>
#include <string>
#include <type_traits>

namespace tavolin::server {

// POST /api/tabs/:id/cancel; keys reason, staffId, notifyKitchen.
struct CancelRequest {
  std::string reason;
  std::string staff_id;
  bool notify_kitchen = false;
};

constexpr auto body_fields(std::type_identity<CancelRequest>) {
  using R = CancelRequest;
  return body_record<R>("CancelRequest", body_field("reason", &R::reason),
                        body_field("staffId", &R::staff_id),
                        body_field("notifyKitchen", &R::notify_kitchen));
}

// PUT /api/kds/tickets/:ticket_id/items/:item_id/status
struct UpdateKdsItemStatusRequest {
  std::string status;
};

constexpr auto body_fields(std::type_identity<UpdateKdsItemStatusRequest>) {
  return body_record<UpdateKdsItemStatusRequest>(
      "UpdateKdsItemStatusRequest", body_field("status", &UpdateKdsItemStatusRequest::status));
}

// POST /api/pos-staff/verify-pin
struct VerifyPinRequest {
  std::string pin;
};

constexpr auto body_fields(std::type_identity<VerifyPinRequest>) {
  return body_record<VerifyPinRequest>("VerifyPinRequest",
                                       body_field("pin", &VerifyPinRequest::pin));
}

// PUT /api/pos-staff/:id/theme
struct StaffThemeRequest {
  std::string theme;
};

constexpr auto body_fields(std::type_identity<StaffThemeRequest>) {
  return body_record<StaffThemeRequest>("StaffThemeRequest",
                                        body_field("theme", &StaffThemeRequest::theme));
}

// PUT /api/tabs/:id/guests; key guestCount, null refused.
struct GuestRequest {
  std::int64_t guest_count = 0;
};

constexpr auto body_fields(std::type_identity<GuestRequest>) {
  return body_record<GuestRequest>("GuestRequest",
                                   body_field("guestCount", &GuestRequest::guest_count));
}

}  // namespace tavolin::server
