#pragma once
// Point-of-sale events: what the till tells the devices on the venue's network
// when something changed. An event carries identifiers only (and for three
// variants a status text or a flag); devices read the records through the API.
//
// JSON form, one WebSocket text frame per event, written compactly:
//   {"type":"TabUpdated","data":{"tab_id":"t1"}}
//   {"type":"AllocationsCleared"}
// "type" comes first and holds the variant name; "data" holds the fields in
// declaration order under their snake_case names. The three unit variants have
// no "data" member at all. Every field is required.
//
// The reader accepts more than the writer makes, as devices and the till's
// interface have always been allowed to send: members in any order, members
// other than "type" and "data" (also inside "data") skipped, "data" null for a
// unit variant, "type" as a one-member map {"Name":null}, and the array form
// ["Name", data]. Its error texts are those of the interface's JSON reader
// ("missing field `tab_id`", "invalid type: null, expected ...").
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "common/broadcast.h"
#include "common/json.h"

namespace tavolin::server {

struct TabOpened {
  std::string tab_id;
  bool operator==(const TabOpened&) const = default;
};
struct TabUpdated {
  std::string tab_id;
  bool operator==(const TabUpdated&) const = default;
};
struct TabClosed {
  std::string tab_id;
  bool operator==(const TabClosed&) const = default;
};
struct TabMoved {
  std::string tab_id;
  bool operator==(const TabMoved&) const = default;
};
struct TableStatusChanged {
  std::string table_id;
  bool operator==(const TableStatusChanged&) const = default;
};
struct AllocationChanged {
  std::string table_id;
  std::vector<std::string> staff_ids;  // in allocation order, possibly none
  bool operator==(const AllocationChanged&) const = default;
};
struct AllocationsCleared {
  bool operator==(const AllocationsCleared&) const = default;
};
struct KdsTicketCreated {
  std::string ticket_id;
  bool operator==(const KdsTicketCreated&) const = default;
};
struct KdsTicketUpdated {
  std::string ticket_id;
  bool operator==(const KdsTicketUpdated&) const = default;
};
struct KdsTicketBumped {
  std::string ticket_id;
  bool operator==(const KdsTicketBumped&) const = default;
};
struct KdsItemStatusChanged {
  std::string ticket_id;
  std::string item_id;
  std::string status;
  bool operator==(const KdsItemStatusChanged&) const = default;
};
struct CatalogueUpdated {
  bool operator==(const CatalogueUpdated&) const = default;
};
struct AvailabilityChanged {
  bool operator==(const AvailabilityChanged&) const = default;
};
struct HappyHourChanged {
  bool is_active = false;
  bool operator==(const HappyHourChanged&) const = default;
};
struct VenueEventChanged {
  bool is_active = false;
  bool operator==(const VenueEventChanged&) const = default;
};

// The order is part of the format: every list of variant names follows it.
using PosEvent = std::variant<TabOpened, TabUpdated, TabClosed, TabMoved, TableStatusChanged,
                              AllocationChanged, AllocationsCleared, KdsTicketCreated, KdsTicketUpdated,
                              KdsTicketBumped, KdsItemStatusChanged, CatalogueUpdated, AvailabilityChanged,
                              HappyHourChanged, VenueEventChanged>;

// The variant name, e.g. "TabOpened".
std::string_view pos_event_name(const PosEvent& event);

// The event's compact JSON form described above. Cannot fail; text that is not
// valid UTF-8 is written with replacement characters.
std::string pos_event_to_json(const PosEvent& event);

// Reads an event from an already parsed value. Fails with the first problem
// found, members being visited in ascending byte order of their names.
std::expected<PosEvent, std::string> pos_event_from_json(Json value);

}  // namespace tavolin::server

// An event on the channel is written as JSON once, when it is sent; every
// session sends that same text.
template <>
struct tavolin::BroadcastText<tavolin::server::PosEvent> {
  static std::string encode(const tavolin::server::PosEvent& event) {
    return tavolin::server::pos_event_to_json(event);
  }
};
