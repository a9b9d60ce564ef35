#pragma once
// The one body reader of the local server. A route that takes a body names
// the kind it expects and gets either the filled value or the refusal it must
// return unchanged, before doing any work of its own:
//
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {transport's description}"
//   400 "Failed to parse the request body as JSON: {reader's text}"
//   422 "Failed to deserialize the JSON body into the target type: {reader's text}"
//
// all as text/plain. Bodies longer than kMaxRequestBodyBytes are refused with
// 413; the transport stops buffering at one byte more and marks the request
// `BodyState::too_large`. Only the first JSON value of the body is read; bytes
// after it are never examined. Reader texts carry the location of the member
// or element at fault ("guestCount: invalid type: ...").
#include "common/json_reader.h"
#include "common/lan_defaults.h"
#include "common/propagate.h"
#include "server/http.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavolin::server {

// ---- Declaring a body record ------------------------------------------------
//
// A route's body record is an aggregate declared beside the route, followed
// by its field list, found through `body_fields(std::type_identity<Record>)`:
//
//   struct GuestRequest {
//     std::int64_t guest_count = 0;
//   };
//   constexpr auto body_fields(std::type_identity<GuestRequest>) {
//     return body_record<GuestRequest>("GuestRequest",
//                                      body_field("guestCount", &GuestRequest::guest_count));
//   }
//
// The name is the one refusals show ("expected struct GuestRequest"). A field
// is read as its member's type: std::string (a JSON text), std::int64_t (an
// integer within i64), bool, Json (any value), std::vector<std::string>, or
// std::optional of one of them (null gives none). Presence, as the reader's
// FieldSpec: `required` (absent: "missing field"), `optional` (absent from an
// object gives none), `defaulted` (absent, or past the end of the array
// form, keeps the member's initial value). The record may also arrive as an
// array of its field values in declared order. Nothing else is to be edited:
// read_json_body<GuestRequest>(request) then reads it.

using BodyPresence = FieldSpec::Presence;

template <class Record, class T>
struct BodyField {
  std::string_view key;
  T Record::*member;
  BodyPresence presence;
};

template <class Record, class T>
constexpr BodyField<Record, T> body_field(std::string_view key, T Record::*member,
                                          BodyPresence presence = BodyPresence::required) {
  return {key, member, presence};
}

template <class Record, class... Fields>
struct BodyRecord {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class Record, class... T>
constexpr BodyRecord<Record, BodyField<Record, T>...> body_record(std::string_view name,
                                                                  BodyField<Record, T>... fields) {
  return {name, std::tuple<BodyField<Record, T>...>(fields...)};
}

template <class T>
concept DeclaredBody = requires {
  body_fields(std::type_identity<T>{});
};

// The kinds of body a route may expect: a declared record, a list of texts,
// or a free-form value the route picks apart itself.
template <class T>
concept JsonBody = DeclaredBody<T> || std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, Json>;

namespace body_detail {

using Step = std::expected<void, JsonError>;

Step read_into(JsonReader& reader, std::string& out);
Step read_into(JsonReader& reader, std::int64_t& out);
Step read_into(JsonReader& reader, bool& out);
Step read_into(JsonReader& reader, Json& out);
Step read_into(JsonReader& reader, std::vector<std::string>& out);

template <class T>
Step read_into(JsonReader& reader, std::optional<T>& out) {
  auto null = reader.read_null();
  RETURN_IF_ERROR(null);
  if (*null) {
    out.reset();
    return {};
  }
  return read_into(reader, out.emplace());
}

// The content type, the buffering outcome and the size; none when the body
// may be read.
std::optional<Response> check_framing(const Request& request);
// The 400 or 422 answer to a reader's error met while shaping `body`. A
// body is judged as JSON before its shape: when shaping stopped at a wrong
// shape, a syntax error anywhere in the first value of `body` is the answer.
Response refusal(std::string_view body, const JsonError& error);

template <class Record>
std::expected<Record, JsonError> shape(JsonReader& reader) {
  static constexpr auto declared = body_fields(std::type_identity<Record>{});
  static constexpr auto specs = std::apply(
      [](const auto&... field) {
        return std::array<FieldSpec, sizeof...(field)>{FieldSpec{field.key, field.presence}...};
      },
      declared.fields);
  Record record{};
  auto read_field = [&](std::size_t index, JsonReader& r) -> Step {
    Step step;
    std::size_t k = 0;
    std::apply(
        [&](const auto&... field) {
          ((k++ == index ? (void)(step = read_into(r, record.*(field.member))) : (void)0), ...);
        },
        declared.fields);
    return step;
  };
  auto read = reader.read_record({declared.name, specs}, read_field);
  RETURN_IF_ERROR(read);
  return record;
}

}  // namespace body_detail

// Reads the body of `request` as `Body`, or gives the refusal answer. Checks,
// in order: the content type, the buffering outcome and size, the JSON syntax
// of the whole first value, the shape. A body that reads well is passed over
// once; only a wrong shape makes the syntax be checked again on its own.
// Shares nothing between calls.
template <JsonBody Body>
std::expected<Body, Response> read_json_body(const Request& request) {
  if (auto refused = body_detail::check_framing(request)) return std::unexpected(std::move(*refused));
  JsonReader reader(request.body, JsonReader::Locations::kept);
  std::expected<Body, JsonError> shaped;
  if constexpr (DeclaredBody<Body>) {
    shaped = body_detail::shape<Body>(reader);
  } else {
    Body value;
    auto read = body_detail::read_into(reader, value);
    if (read)
      shaped = std::move(value);
    else
      shaped = std::unexpected(std::move(read.error()));
  }
  if (!shaped) return std::unexpected(body_detail::refusal(request.body, shaped.error()));
  return std::move(*shaped);
}

inline std::expected<Json, Response> read_json_value(const Request& request) {
  return read_json_body<Json>(request);
}

// Whether a Content-Type value names JSON: printable ASCII (and tabs) only,
// a well-formed media type, type "application", subtype "json" or a "+json"
// suffix, letter case ignored, parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace tavolin::server
