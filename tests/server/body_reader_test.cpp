/*
 * Checks how a request body becomes a typed record or a refusal, and pins the exact status, text
 * and position of the refusals. json_request builds a POST in memory, and outcome reduces a
 * reading to one comparable string, so the refusals can be listed in tables. They come in layers:
 * 415 for the content type, 413 or 400 for a body that could not be buffered, 400 for text that is
 * not JSON, 422 for JSON of the wrong shape. The remaining tests read whole records and probe what
 * may follow the first value and how deep a skipped one may nest.
 */
#include "server/body_reader.h"
#include "server/routes/devices.h"
#include "server/routes/tabs.h"
#include "server/sample_bodies.h"

#include <gtest/gtest.h>

#include <string>

namespace tavolin::server {
namespace {

std::expected<std::vector<std::string>, Response> read_string_list(const Request& request) {
  return read_json_body<std::vector<std::string>>(request);
}

// Goes with status 400 in the tables. After it come the path to the failing value, if there is
// one, then the reason and the position.
constexpr const char* kParse = "Failed to parse the request body as JSON: ";
// Goes with status 422: the value is well-formed JSON, but its type, a field or its length does
// not fit the record.
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";

// An empty content_type leaves the header out altogether instead of sending an empty one.
Request json_request(std::string body, std::string content_type = "application/json") {
  Request request;
  request.method = "POST";
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

// The refusal as "{status} {body}", or "ok" when the body was read.
template <class Body>
std::string outcome(const Request& request) {
  auto read = read_json_body<Body>(request);
  if (read) return "ok";
  EXPECT_EQ(read.error().header("Content-Type"), "text/plain; charset=utf-8");
  return std::to_string(read.error().status) + " " + read.error().body;
}

// This overload has the signature of the function pointers in the tables, so each row can name its
// own record type. The request carries application/json, which leaves the body alone to decide the
// outcome.
template <class Body>
std::string outcome(std::string body) {
  return outcome<Body>(json_request(std::move(body)));
}

TEST(ReadJsonBody, ContentTypeIsCheckedFirst) {
  struct Case {
    const char* content_type;
    bool accepted;
  };
  // Case does not matter in the media type, but the parameters must parse too. A +json suffix
  // needs something before it, so application/vnd.api+json passes and application/+json does not.
  // An unclosed quote, text after the closing quote, an empty parameter or a non-ASCII byte
  // refuses the header.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json; charset=\"\"", true},  // the empty quoted string is a value
      {"application/json; charset=\"\" ; q=1", true},
      {"application/json; charset=\"", false},
      {"application/json; charset=\"\"x", false},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {"", false},  // no header at all
      {"text/json", false},
      {"application/jsonp", false},
      {"application/+json", false},
      {"application/json; charset", false},
      {"application/json;;", false},
      {"application json", false},
      {"application/json; name=\xC3\xA9", false},
      {"/json", false},
  };
  for (const auto& c : cases) {
    const auto request = json_request(R"({"pin":"1234"})", c.content_type);
    EXPECT_EQ(outcome<VerifyPinRequest>(request),
              c.accepted ? "ok" : "415 Expected request with `Content-Type: application/json`")
        << c.content_type;
  }
  // An empty body would be a 400 on its own account; the 415 shows that the header is judged
  // before the body is parsed.
  EXPECT_EQ(outcome<Json>(json_request("", "")),
            "415 Expected request with `Content-Type: application/json`");
}

TEST(ReadJsonBody, BodyCapAndBufferingFailures) {
  // Two quotes and cap minus 2 letters make exactly kMaxRequestBodyBytes bytes, which still pass.
  // One trailing space goes over the cap and is refused, although the JSON value is the same.
  const std::string at_cap = "\"" + std::string(kMaxRequestBodyBytes - 2, 'a') + "\"";
  EXPECT_EQ(outcome<Json>(at_cap), "ok");
  EXPECT_EQ(outcome<Json>(at_cap + " "), "413 Failed to buffer the request body: length limit exceeded");

  // Parsing this half-finished text would end in an EOF error, so both answers below show that
  // body_state is looked at before the body.
  auto cut = json_request("{\"pin\":");
  cut.body_state = BodyState::too_large;
  EXPECT_EQ(outcome<VerifyPinRequest>(cut), "413 Failed to buffer the request body: length limit exceeded");
  cut.body_state = BodyState::failed;
  cut.body_error = "connection reset";
  EXPECT_EQ(outcome<VerifyPinRequest>(cut), "400 Failed to buffer the request body: connection reset");
}

// Leaving a field out is not the same as sending null: useEventPricing may be absent but not null.
// Nor are the two forms of a record alike: device_name of AutoPairBody may be missing from an
// object but not from an array.
TEST(ReadJsonBody, RefusalsOfTheRecords) {
  struct Case {
    std::string (*read)(std::string);
    std::string body;
    // In a shape refusal the column is that of the last character read, counted from 1 on each
    // line. The text {"guestCount": is 14 characters, so true ends at 14 + 4 = 18. An unexpected
    // list or map is reported before its bracket: column 10 for the status row, and column 0 when
    // it is the whole body.
    std::string expected;
  };
  // 1e999 fits no double and is a parse error, while 9223372036854775808, one above the largest
  // i64, is a shape error. Names match by exact case and unknown members are skipped, so StaffName
  // leaves staffName missing; a skipped value must still parse, as the row with [1,] shows. In the
  // array form too few elements give 422, extra ones 400.
  const Case cases[] = {
      {outcome<CreateTabRequest>, "",
       std::string("400 ") + kParse + "EOF while parsing a value at line 1 column 0"},
      {outcome<CreateTabRequest>, "{}",
       std::string("422 ") + kShape + "missing field `staffName` at line 1 column 2"},
      {outcome<GuestRequest>, R"({"guestCount":true})",
       std::string("422 ") + kShape +
           "guestCount: invalid type: boolean `true`, expected i64 at line 1 column 18"},
      {outcome<GuestRequest>, R"({"guestCount":3.0})",
       std::string("422 ") + kShape +
           "guestCount: invalid type: floating point `3.0`, expected i64 at line 1 column 17"},
      {outcome<GuestRequest>, R"({"guestCount":9223372036854775808})",
       std::string("422 ") + kShape +
           "guestCount: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {outcome<GuestRequest>, R"({"guestCount":null})",
       std::string("422 ") + kShape + "guestCount: invalid type: null, expected i64 at line 1 column 18"},
      {outcome<GuestRequest>, "{\n  \"guestCount\": \"x\"\n}",
       std::string("422 ") + kShape +
           "guestCount: invalid type: string \"x\", expected i64 at line 2 column 19"},
      {outcome<GuestRequest>, R"({"guestCount":1e999})",
       std::string("400 ") + kParse + "guestCount: number out of range at line 1 column 19"},
      {outcome<CreateTabRequest>, R"({"staffName":"a","useEventPricing":null})",
       std::string("422 ") + kShape +
           "useEventPricing: invalid type: null, expected a boolean at line 1 column 39"},
      {outcome<CreateTabRequest>, R"({"staffName":"a","staffName":"a"})",
       std::string("422 ") + kShape + "duplicate field `staffName` at line 1 column 28"},
      {outcome<CreateTabRequest>, R"({"StaffName":"a"})",
       std::string("422 ") + kShape + "missing field `staffName` at line 1 column 17"},
      {outcome<CreateTabRequest>, R"({"staffName":"a","notes":tru})",
       std::string("400 ") + kParse + "notes: expected ident at line 1 column 29"},
      {outcome<CreateTabRequest>, R"({"staffName":"a","x":[1,]})",
       std::string("400 ") + kParse + "x: expected value at line 1 column 25"},
      {outcome<CreateTabRequest>, R"({"staffName":"a" "notes":""})",
       std::string("400 ") + kParse + "expected `,` or `}` at line 1 column 18"},
      {outcome<CreateTabRequest>, R"({"staffName" "a"})",
       std::string("400 ") + kParse + "staffName: expected `:` at line 1 column 14"},
      {outcome<CreateTabRequest>, R"("x")",
       std::string("422 ") + kShape +
           "invalid type: string \"x\", expected struct CreateTabRequest at line 1 column 3"},
      {outcome<CreateTabRequest>, "null",
       std::string("422 ") + kShape +
           "invalid type: null, expected struct CreateTabRequest at line 1 column 4"},
      {outcome<CreateTabRequest>, R"(["t1"])",
       std::string("422 ") + kShape +
           "invalid length 1, expected struct CreateTabRequest with 7 elements at line 1 column 6"},
      {outcome<GuestRequest>, "[]",
       std::string("422 ") + kShape +
           "invalid length 0, expected struct GuestRequest with 1 element at line 1 column 2"},
      {outcome<AutoPairBody>, R"(["c"])",
       std::string("422 ") + kShape +
           "invalid length 1, expected struct AutoPairBody with 2 elements at line 1 column 5"},
      {outcome<PairRequest>, R"(["c","d","e"])",
       std::string("400 ") + kParse + "trailing characters at line 1 column 10"},
      {outcome<PairRequest>, R"(["c","d",])",
       std::string("400 ") + kParse + "trailing comma at line 1 column 10"},
      {outcome<PairRequest>, R"([1,"d"])",
       std::string("422 ") + kShape + "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      {outcome<PairRequest>, R"({"code":"1"})",
       std::string("422 ") + kShape + "missing field `device_name` at line 1 column 12"},
      {outcome<CancelRequest>, R"({"reason":"r","staffId":"s"})",
       std::string("422 ") + kShape + "missing field `notifyKitchen` at line 1 column 28"},
      {outcome<UpdateKdsItemStatusRequest>, R"({"status":["Ready"]})",
       std::string("422 ") + kShape +
           "status: invalid type: sequence, expected a string at line 1 column 10"},
      {outcome<StaffThemeRequest>, R"({"theme":{}})",
       std::string("422 ") + kShape + "theme: invalid type: map, expected a string at line 1 column 9"},
      {outcome<std::vector<std::string>>, R"({"extras":[]})",
       std::string("422 ") + kShape + "invalid type: map, expected a sequence at line 1 column 0"},
      {outcome<std::vector<std::string>>, R"(["a",1])",
       std::string("422 ") + kShape + "[1]: invalid type: integer `1`, expected a string at line 1 column 6"},
      {outcome<Json>,
       "{\"a\":", std::string("400 ") + kParse + "a: EOF while parsing a value at line 1 column 5"},
      {outcome<Json>, std::string(128, '['),
       std::string("400 ") + kParse +
           [] {
             // Each of the first 127 brackets opens a list whose first element is then read, which
             // adds one [0] to the path; the 128th is refused and adds none.
             std::string path;
             for (int i = 0; i < 127; ++i) path += "[0]";
             return path;
           }() +
           ": recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

// A value that does not parse is refused as JSON even where its shape,
// read first, is already wrong; a well-formed one keeps its shape refusal.
TEST(ReadJsonBody, AnUnfinishedValueIsAParseErrorBeforeAShapeError) {
  struct Case {
    std::string (*read)(std::string);
    std::string body;
    std::string expected;
  };
  // After a shape error the rest of the value is still scanned: ["a",1 2] is already wrong at
  // column 6, but the answer names the 2 at column 8. The last two rows show where the scan ends.
  // Their stray brace comes after a complete value, so the shape refusal stands.
  const Case cases[] = {
      {outcome<std::vector<std::string>>, "{",
       std::string("400 ") + kParse + "EOF while parsing an object at line 1 column 1"},
      {outcome<std::vector<std::string>>, R"({"extras":[)",
       std::string("400 ") + kParse + "extras: EOF while parsing a list at line 1 column 11"},
      {outcome<std::vector<std::string>>, R"(["a",1,)",
       std::string("400 ") + kParse + "EOF while parsing a value at line 1 column 7"},
      {outcome<std::vector<std::string>>, R"(["a",1 2])",
       std::string("400 ") + kParse + "expected `,` or `]` at line 1 column 8"},
      {outcome<GuestRequest>, R"({"guestCount":true)",
       std::string("400 ") + kParse + "EOF while parsing an object at line 1 column 18"},
      {outcome<CreateTabRequest>, R"({"staffName":"a","useEventPricing":null,"notes":tru})",
       std::string("400 ") + kParse + "notes: expected ident at line 1 column 52"},
      {outcome<PairRequest>, R"([1,"d")",
       std::string("400 ") + kParse + "EOF while parsing a list at line 1 column 6"},
      {outcome<CreateTabRequest>, "7 {",
       std::string("422 ") + kShape +
           "invalid type: integer `7`, expected struct CreateTabRequest at line 1 column 1"},
      {outcome<std::vector<std::string>>, R"({"extras":[]} {)",
       std::string("422 ") + kShape + "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

TEST(ReadJsonBody, FillsTheRecords) {
  // The unknown member extra is skipped with all it holds, and its 1e999 passes although
  // guestCount refuses that number. A null posStaffMemberId and an absent bookingId both become
  // nullopt.
  auto tab = read_json_body<CreateTabRequest>(
      json_request(R"({"tableId":"T1","guestCount":-3,"staffName":"Ann","posStaffMemberId":null,)"
                   R"("notes":"","extra":{"deep":[1,{"x":[null,true]}],"n":1e999},"useEventPricing":true})"));
  ASSERT_TRUE(tab) << tab.error().body;
  EXPECT_EQ(tab->table_id, "T1");
  EXPECT_EQ(tab->guest_count, -3);
  EXPECT_EQ(tab->staff_name, "Ann");
  EXPECT_EQ(tab->pos_staff_member_id, std::nullopt);
  EXPECT_EQ(tab->notes, "");
  EXPECT_EQ(tab->booking_id, std::nullopt);
  EXPECT_TRUE(tab->use_event_pricing);

  auto plain = read_json_body<CreateTabRequest>(json_request(R"({"staffName":"Ann"})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->use_event_pricing);
  EXPECT_EQ(plain->guest_count, std::nullopt);

  // Six of seven elements, taken by position: guest_count is second, staff_name third, booking_id
  // sixth. The seventh, use_event_pricing, is left off and becomes false.
  auto from_array = read_json_body<CreateTabRequest>(json_request(R"([null,2,"Bo",null,null,"B7"])"));
  ASSERT_TRUE(from_array) << from_array.error().body;
  EXPECT_EQ(from_array->guest_count, 2);
  EXPECT_EQ(from_array->staff_name, "Bo");
  EXPECT_EQ(from_array->booking_id, "B7");
  EXPECT_FALSE(from_array->use_event_pricing);

  auto pair = read_json_body<PairRequest>(json_request(R"(["123456","Bar tablet"])"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->code, "123456");
  EXPECT_EQ(pair->device_name, "Bar tablet");

  // The reader sets no lower bound, so code that uses guest_count must expect negative numbers.
  auto guests = read_json_body<GuestRequest>(json_request(R"({"guestCount":-3})"));
  ASSERT_TRUE(guests);
  EXPECT_EQ(guests->guest_count, -3);

  auto cancel = read_json_body<CancelRequest>(
      json_request(R"({"notifyKitchen":false,"staffId":"s1","reason":"Wrong table"})"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->reason, "Wrong table");
  EXPECT_EQ(cancel->staff_id, "s1");
  EXPECT_FALSE(cancel->notify_kitchen);
}

TEST(ReadJsonBody, AutoPairDeviceNameIsOptional) {
  struct Case {
    const char* body;
    std::optional<std::string> device_name;
  };
  // An absent name and a null one both read as nullopt, while an empty string stays a value, so a
  // caller can tell them apart. The order of the members does not matter.
  const Case cases[] = {
      {R"({"code":"1"})", std::nullopt},
      {R"({"code":"1","device_name":null})", std::nullopt},
      {R"({"code":"1","device_name":""})", ""},
      {R"({"device_name":"Till 2","code":"1"})", "Till 2"},
  };
  for (const auto& c : cases) {
    auto body = read_json_body<AutoPairBody>(json_request(c.body));
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(body->code, "1");
    EXPECT_EQ(body->device_name, c.device_name) << c.body;
  }
}

TEST(ReadJsonBody, OnlyTheFirstValueIsRead) {
  auto pin = read_json_body<VerifyPinRequest>(json_request("{\"pin\":\"0000\"} and then {\"pin\":"));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->pin, "0000");

  auto number = read_json_value(json_request(" 42x"));
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, Json(42));

  // The raw string passes the escape on undecoded, and the reader turns it into the UTF-8 bytes C3
  // A9. The stray bracket after the list is ignored.
  auto extras = read_string_list(json_request(R"(["e1","\u00e9"] ])"));
  ASSERT_TRUE(extras);
  EXPECT_EQ(*extras, (std::vector<std::string>{"e1", "\xC3\xA9"}));
}

TEST(ReadJsonBody, SkippedValuesHoldTheNestingLimit) {
  // The record's object is the first level, so a member's value may open 126
  // more; the 127th is refused at its bracket, as a read value would be.
  const std::string head = R"({"staffName":"a","x":)";
  auto member = [&](std::size_t depth, bool closed) {
    std::string body = head + std::string(depth, '[');
    if (closed) body += std::string(depth, ']') + "}";
    return body;
  };
  // head is 21 characters long, so the member's 127th bracket stands at column 21 + 127 = 148. The
  // path stops at x, because levels inside a skipped value are not named.
  const std::string too_deep = std::string("400 ") + kParse +
                               "x: recursion limit exceeded at line 1 column " +
                               std::to_string(head.size() + 127);
  struct Case {
    std::string body;
    std::string expected;
  };
  // The column is the same for 127 levels and for a million, closed or not. The closed million
  // takes 21 + 2,000,000 + 1 = 2,000,022 bytes, so that row relies on kMaxRequestBodyBytes being
  // at least as large. In the mixed row the object is level 127 in all and the list under y is
  // level 128.
  const Case cases[] = {
      {member(126, true), "ok"},
      {member(127, true), too_deep},
      {member(1'000'000, true), too_deep},
      {member(1'000'000, false), too_deep},
      {head + std::string(125, '[') + "{\"y\":[]}" + std::string(125, ']') + "}",
       std::string("400 ") + kParse + "x: recursion limit exceeded at line 1 column " +
           std::to_string(head.size() + 125 + 6)},
      {member(100, false), std::string("400 ") + kParse + "x: EOF while parsing a list at line 1 column " +
                               std::to_string(head.size() + 100)},
  };
  // Only 40 characters are printed on failure, since two of the bodies run past a million.
  for (const auto& c : cases)
    EXPECT_EQ(outcome<CreateTabRequest>(c.body), c.expected) << c.body.substr(0, 40);
}

}  // namespace
}  // namespace tavolin::server
