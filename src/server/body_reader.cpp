#include "server/body_reader.h"

#include "common/json_reader.h"

#include <array>
#include <cctype>
#include <span>
#include <string_view>
#include <utility>

namespace tavolin::server {
namespace {

using Presence = FieldSpec::Presence;
using Step = std::expected<void, JsonError>;

bool is_token(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// Parameters after the subtype: `name=token` or `name="quoted"`, separated by
// ';' with blanks allowed only before a name and after a quoted value.
bool parameters_well_formed(std::string_view s, std::size_t semicolon) {
  const std::size_t n = s.size();
  std::size_t start = semicolon + 1;
  std::size_t i = start;
  while (start < n) {
    bool blank_skipped = false;
    while (true) {  // name
      if (i == n) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == ' ' && i == start) {
        start = ++i;
        blank_skipped = true;
        break;
      }
      if (is_token(c)) {
        ++i;
        continue;
      }
      if (c == '=' && i > start) {
        start = ++i;
        break;
      }
      return false;
    }
    if (blank_skipped) continue;
    bool quoted = false;
    while (true) {  // value
      if (quoted) {
        if (i == n) return false;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' && i > start) {
          ++i;
          break;
        }
        if (c == '\t' || (c > 31 && c != 127)) {
          ++i;
          continue;
        }
        return false;
      }
      if (i == n) {
        start = n;
        break;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' && i == start) {
        quoted = true;
        start = ++i;
        continue;
      }
      if (is_token(c)) {
        ++i;
        continue;
      }
      if (c == ';' && i > start) {
        start = ++i;
        break;
      }
      return false;
    }
    if (quoted) {
      while (true) {
        if (i == n) {
          start = n;
          break;
        }
        if (s[i] == ';') {
          start = ++i;
          break;
        }
        if (s[i] != ' ') return false;
        ++i;
      }
    }
  }
  return true;
}

Response refusal(const JsonError& error) {
  if (error.kind == JsonErrorKind::syntax)
    return Response::text(400, "Failed to parse the request body as JSON: " + error.describe());
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                 error.describe());
}

// ---- fields ---------------------------------------------------------------

Step read_into(JsonReader& reader, std::string& out) {
  auto text = reader.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::move(*text);
  return {};
}

Step read_into(JsonReader& reader, std::int64_t& out) {
  auto number = reader.read_i64();
  if (!number) return std::unexpected(std::move(number.error()));
  out = *number;
  return {};
}

Step read_into(JsonReader& reader, bool& out) {
  auto flag = reader.read_bool();
  if (!flag) return std::unexpected(std::move(flag.error()));
  out = *flag;
  return {};
}

template <class T>
Step read_into(JsonReader& reader, std::optional<T>& out) {
  auto null = reader.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  return read_into(reader, out.emplace());
}

// Fills `Record` from the reader; `members` line up with `fields`.
template <class Record, std::size_t N, class... Types>
  requires(sizeof...(Types) == N)
std::expected<Record, JsonError> shape_record(JsonReader& reader, std::string_view name,
                                              const std::array<FieldSpec, N>& fields,
                                              Types Record::*... members) {
  Record record{};
  auto read_field = [&](std::size_t index, JsonReader& r) -> Step {
    Step step;
    std::size_t k = 0;
    ((k++ == index ? (void)(step = read_into(r, record.*members)) : (void)0), ...);
    return step;
  };
  if (auto read = reader.read_record({name, fields}, read_field); !read)
    return std::unexpected(std::move(read.error()));
  return record;
}

// ---- the kinds of body ----------------------------------------------------


std::expected<PairRequest, JsonError> shape(JsonReader& r, std::type_identity<PairRequest>) {
  static constexpr std::array fields{FieldSpec{"code"}, FieldSpec{"device_name"}};
  return shape_record<PairRequest>(r, "PairRequest", fields, &PairRequest::code,
                                   &PairRequest::device_name);
}

std::expected<AutoPairBody, JsonError> shape(JsonReader& r, std::type_identity<AutoPairBody>) {
  static constexpr std::array fields{FieldSpec{"code"},
                                     FieldSpec{"device_name", Presence::optional}};
  return shape_record<AutoPairBody>(r, "AutoPairBody", fields, &AutoPairBody::code,
                                    &AutoPairBody::device_name);
}

std::expected<CreateTabRequest, JsonError> shape(JsonReader& r,
                                                 std::type_identity<CreateTabRequest>) {
  static constexpr std::array fields{
      FieldSpec{"tableId", Presence::optional},    FieldSpec{"guestCount", Presence::optional},
      FieldSpec{"staffName"},                      FieldSpec{"posStaffMemberId", Presence::optional},
      FieldSpec{"notes", Presence::optional},      FieldSpec{"bookingId", Presence::optional},
      FieldSpec{"useEventPricing", Presence::defaulted}};
  using R = CreateTabRequest;
  return shape_record<R>(r, "CreateTabRequest", fields, &R::table_id, &R::guest_count,
                         &R::staff_name, &R::pos_staff_member_id, &R::notes, &R::booking_id,
                         &R::use_event_pricing);
}

std::expected<CancelRequest, JsonError> shape(JsonReader& r, std::type_identity<CancelRequest>) {
  static constexpr std::array fields{FieldSpec{"reason"}, FieldSpec{"staffId"},
                                     FieldSpec{"notifyKitchen"}};
  return shape_record<CancelRequest>(r, "CancelRequest", fields, &CancelRequest::reason,
                                     &CancelRequest::staff_id, &CancelRequest::notify_kitchen);
}

std::expected<UpdateKdsItemStatusRequest, JsonError> shape(
    JsonReader& r, std::type_identity<UpdateKdsItemStatusRequest>) {
  static constexpr std::array fields{FieldSpec{"status"}};
  return shape_record<UpdateKdsItemStatusRequest>(r, "UpdateKdsItemStatusRequest", fields,
                                                  &UpdateKdsItemStatusRequest::status);
}

std::expected<VerifyPinRequest, JsonError> shape(JsonReader& r,
                                                 std::type_identity<VerifyPinRequest>) {
  static constexpr std::array fields{FieldSpec{"pin"}};
  return shape_record<VerifyPinRequest>(r, "VerifyPinRequest", fields, &VerifyPinRequest::pin);
}

std::expected<StaffThemeRequest, JsonError> shape(JsonReader& r,
                                                  std::type_identity<StaffThemeRequest>) {
  static constexpr std::array fields{FieldSpec{"theme"}};
  return shape_record<StaffThemeRequest>(r, "StaffThemeRequest", fields,
                                         &StaffThemeRequest::theme);
}

std::expected<GuestRequest, JsonError> shape(JsonReader& r, std::type_identity<GuestRequest>) {
  static constexpr std::array fields{FieldSpec{"guestCount"}};
  return shape_record<GuestRequest>(r, "GuestRequest", fields, &GuestRequest::guest_count);
}

std::expected<std::vector<std::string>, JsonError> shape(
    JsonReader& r, std::type_identity<std::vector<std::string>>) {
  std::vector<std::string> texts;
  auto read = r.read_sequence("a sequence", [&](JsonReader& element) -> Step {
    return read_into(element, texts.emplace_back());
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return texts;
}

std::expected<Json, JsonError> shape(JsonReader& r, std::type_identity<Json>) {
  return r.read_value();
}

}  // namespace

bool is_json_content_type(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  const std::size_t n = s.size();
  std::size_t slash = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == n) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '/' && i > 0) {
      slash = i;
      break;
    }
    if (!is_token(c)) return false;
  }
  const std::size_t start = slash + 1;
  std::size_t plus = 0;  // 0: no suffix
  std::size_t end = n;
  for (std::size_t i = start; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '+' && i > start) {
      plus = i;  // the last '+' starts the suffix
    } else if (c == ';' && i > start) {
      end = i;
      if (!parameters_well_formed(s, i)) return false;
      break;
    } else if (!is_token(c)) {
      return false;
    }
  }
  const std::string_view type = s.substr(0, slash);
  const std::string_view subtype = s.substr(start, (plus ? plus : end) - start);
  const bool json_suffix = plus && iequals(s.substr(plus + 1, end - plus - 1), "json");
  return iequals(type, "application") && (iequals(subtype, "json") || json_suffix);
}

template <JsonBody Body>
std::expected<Body, Response> read_json_body(const Request& request) {
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type))
    return std::unexpected(
        Response::text(415, "Expected request with `Content-Type: application/json`"));
  if (request.body_state == BodyState::too_large || request.body.size() > kMaxBodyBytes)
    return std::unexpected(
        Response::text(413, "Failed to buffer the request body: length limit exceeded"));
  if (request.body_state == BodyState::failed)
    return std::unexpected(
        Response::text(400, "Failed to buffer the request body: " + request.body_error));

  JsonReader reader(request.body, JsonReader::Locations::kept);
  auto shaped = shape(reader, std::type_identity<Body>{});
  if (!shaped) return std::unexpected(refusal(shaped.error()));
  return std::move(*shaped);
}

template std::expected<PairRequest, Response> read_json_body(const Request&);
template std::expected<AutoPairBody, Response> read_json_body(const Request&);
template std::expected<CreateTabRequest, Response> read_json_body(const Request&);
template std::expected<CancelRequest, Response> read_json_body(const Request&);
template std::expected<UpdateKdsItemStatusRequest, Response> read_json_body(const Request&);
template std::expected<VerifyPinRequest, Response> read_json_body(const Request&);
template std::expected<StaffThemeRequest, Response> read_json_body(const Request&);
template std::expected<GuestRequest, Response> read_json_body(const Request&);
template std::expected<std::vector<std::string>, Response> read_json_body(const Request&);
template std::expected<Json, Response> read_json_body(const Request&);

}  // namespace tavolin::server
