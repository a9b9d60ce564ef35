/*
 * Checks the JSON form of point-of-sale events in both directions: the exact text written for an
 * event, and the event or error message read from a text. One table of sample events feeds both
 * the write and read-back test and the comparison with a second writer built here on OrderedJson.
 * Reading is then tested separately, first on other spellings that are accepted, then on refusals,
 * where the whole message is compared. The reader takes an already parsed Json value, so malformed
 * JSON text plays no part here.
 */
#include "server/pos_event.h"

#include <gtest/gtest.h>

namespace tavolin::server {
namespace {

// The tail of each unknown variant message. The messages are compared whole, so the names, their
// order, the backquotes and the commas all count, and a new event kind has to be added here at its
// place. Being a std::string, it can be joined to a literal with +.
const std::string ALL_NAMES =
    "one of `TabOpened`, `TabUpdated`, `TabClosed`, `TabMoved`, `TableStatusChanged`, "
    "`AllocationChanged`, `AllocationsCleared`, `KdsTicketCreated`, `KdsTicketUpdated`, "
    "`KdsTicketBumped`, `KdsItemStatusChanged`, `CatalogueUpdated`, `AvailabilityChanged`, "
    "`HappyHourChanged`, `VenueEventChanged`";

// One event with the name and the exact text it must produce. The name is only a view, so it has
// to refer to storage that outlives the entry, as the string literals below do.
struct Written {
  PosEvent event;
  std::string_view name;
  std::string text;
};

std::vector<Written> every_variant() {
  return {
      {TabOpened{"t1"}, "TabOpened", R"({"type":"TabOpened","data":{"tab_id":"t1"}})"},
      {TabUpdated{"t\"\\\n\x01é"}, "TabUpdated",
       R"({"type":"TabUpdated","data":{"tab_id":"t\"\\\n\u0001é"}})"},
      {TabClosed{"t3"}, "TabClosed", R"({"type":"TabClosed","data":{"tab_id":"t3"}})"},
      {TabMoved{"t4"}, "TabMoved", R"({"type":"TabMoved","data":{"tab_id":"t4"}})"},
      {TableStatusChanged{"b1"}, "TableStatusChanged",
       R"({"type":"TableStatusChanged","data":{"table_id":"b1"}})"},
      {AllocationChanged{"b2", {"s1", "s2"}}, "AllocationChanged",
       R"({"type":"AllocationChanged","data":{"table_id":"b2","staff_ids":["s1","s2"]}})"},
      {AllocationChanged{"b3", {}}, "AllocationChanged",
       R"({"type":"AllocationChanged","data":{"table_id":"b3","staff_ids":[]}})"},
      {AllocationsCleared{}, "AllocationsCleared", R"({"type":"AllocationsCleared"})"},
      {KdsTicketCreated{"k1"}, "KdsTicketCreated",
       R"({"type":"KdsTicketCreated","data":{"ticket_id":"k1"}})"},
      {KdsTicketUpdated{"k2"}, "KdsTicketUpdated",
       R"({"type":"KdsTicketUpdated","data":{"ticket_id":"k2"}})"},
      {KdsTicketBumped{"k3"}, "KdsTicketBumped", R"({"type":"KdsTicketBumped","data":{"ticket_id":"k3"}})"},
      {KdsItemStatusChanged{"k4", "i1", "ready"}, "KdsItemStatusChanged",
       R"({"type":"KdsItemStatusChanged","data":{"ticket_id":"k4","item_id":"i1","status":"ready"}})"},
      {CatalogueUpdated{}, "CatalogueUpdated", R"({"type":"CatalogueUpdated"})"},
      {AvailabilityChanged{}, "AvailabilityChanged", R"({"type":"AvailabilityChanged"})"},
      {HappyHourChanged{true}, "HappyHourChanged",
       R"({"type":"HappyHourChanged","data":{"is_active":true}})"},
      {VenueEventChanged{false}, "VenueEventChanged",
       R"({"type":"VenueEventChanged","data":{"is_active":false}})"},
  };
}

// Name, text and read-back are checked on the same entry, so a change to the written form that the
// reader does not follow fails here.
TEST(PosEventToJson, WritesEveryVariantAndReadsItBack) {
  for (const auto& w : every_variant()) {
    EXPECT_EQ(pos_event_name(w.event), w.name);
    EXPECT_EQ(pos_event_to_json(w.event), w.text);
    const auto back = pos_event_from_json(Json::parse(w.text));
    // Has to be an ASSERT: the next line dereferences the result, which is not allowed when it
    // holds an error.
    ASSERT_TRUE(back.has_value()) << w.text << ": " << back.error();
    EXPECT_EQ(*back, w.event) << w.text;
  }
}

// The written form is put together as text; it is the bytes the ordered
// Json writer makes of the same members.
TEST(PosEventToJson, IsTheOrderedWritersBytes) {
  // Builds the expected text independently of the code under test. The type is set first because
  // OrderedJson keeps insertion order. Events without fields never call the data helper, so they
  // get no data member.
  const auto reference = [](const PosEvent& event) {
    OrderedJson object;
    object["type"] = std::string(pos_event_name(event));
    const auto data = [&](auto... members) {
      // Starts as an empty object; the fold over the comma operator then adds the members from
      // left to right, which fixes their order in the text.
      OrderedJson fields = OrderedJson::object();
      ((fields[members.first] = members.second), ...);
      object["data"] = std::move(fields);
    };
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          // Fields are picked by what the event type has, so one line serves the four tab events;
          // the branch is discarded at compile time for types without a tab_id.
          if constexpr (requires { e.tab_id; }) data(std::pair{"tab_id", e.tab_id});
          // Matched by type and not by field, since AllocationChanged has a table_id too and needs
          // its staff_ids beside it.
          if constexpr (std::is_same_v<E, TableStatusChanged>) data(std::pair{"table_id", e.table_id});
          if constexpr (std::is_same_v<E, AllocationChanged>)
            data(std::pair{"table_id", OrderedJson(e.table_id)},
                 std::pair{"staff_ids", OrderedJson(e.staff_ids)});
          // Must come before the general ticket_id branch and exclude it: this event also has a
          // ticket_id, and a second call would replace its data with an object holding the
          // ticket_id alone.
          if constexpr (std::is_same_v<E, KdsItemStatusChanged>)
            data(std::pair{"ticket_id", e.ticket_id}, std::pair{"item_id", e.item_id},
                 std::pair{"status", e.status});
          else if constexpr (requires { e.ticket_id; })
            data(std::pair{"ticket_id", e.ticket_id});
          if constexpr (requires { e.is_active; }) data(std::pair{"is_active", e.is_active});
        },
        event);
    return write_json(object);
  };
  // Texts where two writers could differ: empty, control bytes and 0x7f, characters of two to four
  // bytes, and invalid UTF-8, namely a stray 0xff, a three-byte sequence cut after two, and an
  // encoded surrogate. The test only demands that both writers treat them alike.
  const std::string odd[] = {"",
                             "t\"\\\n\x01\x1f\x7f",
                             "é € \xf0\x9f\x98\x80",
                             "\xff bad",
                             "\xe2\x82",
                             "\xed\xa0\x80 surrogate",
                             "long plain id 6c1f3a52-1d0e-4f4b-9a57-0c3b7e2a9d10"};
  std::vector<PosEvent> events;
  for (const auto& w : every_variant()) events.push_back(w.event);
  for (const auto& text : odd) {
    // Ten events for each odd text, so 70 beside the 16 samples. The text also stands next to
    // plain letters: with the cut sequence, text + "s" puts an s where the missing third byte
    // would be.
    events.insert(events.end(), {TabOpened{text}, TabUpdated{text}, TabClosed{text}, TabMoved{text},
                                 TableStatusChanged{text}, AllocationChanged{text, {text, "s", text}},
                                 KdsTicketCreated{text}, KdsTicketUpdated{text}, KdsTicketBumped{text},
                                 KdsItemStatusChanged{text, "i" + text, text + "s"}});
  }
  for (const auto& event : events) {
    EXPECT_EQ(pos_event_to_json(event), reference(event)) << reference(event);
  }
}

TEST(PosEventFromJson, AcceptsTheLenientForms) {
  struct Case {
    const char* json;
    PosEvent event;
  };
  // Accepted besides the written form: members in either order, unknown members, null data for an
  // event without fields, the type as a map of one name to null, and a two-element array of name
  // and data.
  const Case cases[] = {
      {R"({"data":{"tab_id":"t1"},"type":"TabOpened"})", TabOpened{"t1"}},
      {R"({"type":"TabOpened","data":{"tab_id":"t1","extra":[1,{}]},"timestamp":5})", TabOpened{"t1"}},
      {R"({"type":"AllocationsCleared","data":null})", AllocationsCleared{}},
      {R"({"type":{"CatalogueUpdated":null}})", CatalogueUpdated{}},
      {R"({"type":{"TabClosed":null},"data":{"tab_id":"t2"}})", TabClosed{"t2"}},
      {R"(["TabMoved",{"tab_id":"t3"}])", TabMoved{"t3"}},
      {R"(["AvailabilityChanged",null])", AvailabilityChanged{}},
      {R"({"type":"AllocationChanged","data":{"staff_ids":[],"table_id":"b1"}})",
       AllocationChanged{"b1", {}}},
  };
  for (const auto& c : cases) {
    const auto event = pos_event_from_json(Json::parse(c.json));
    ASSERT_TRUE(event.has_value()) << c.json << ": " << event.error();
    EXPECT_EQ(*event, c.event) << c.json;
  }
}

// Several inputs have more than one fault, and the expected message shows which is found first. An
// unknown type wins over bad data, and in the array form a fault inside the data wins over surplus
// elements: ["TabOpened",{},1] reports the missing tab_id, and only with a valid tab_id is length
// 3 reported.
TEST(PosEventFromJson, RefusesWithTheFirstProblem) {
  struct Case {
    const char* json;
    std::string error;
  };
  // An event without fields may omit data in the object form, yet its array form needs the second
  // element, so ["AllocationsCleared"] is refused with length 1.
  const Case cases[] = {
      // The value itself.
      {"null", "invalid type: null, expected adjacently tagged enum PosEvent"},
      {"\"TabOpened\"", "invalid type: string \"TabOpened\", expected adjacently tagged enum PosEvent"},
      {"1.5", "invalid type: floating point `1.5`, expected adjacently tagged enum PosEvent"},
      // "type".
      {"{}", "missing field `type`"},
      {R"({"data":{"tab_id":"t1"}})", "missing field `type`"},
      {R"({"type":"tabOpened","data":{"tab_id":"t1"}})",
       "unknown variant `tabOpened`, expected " + ALL_NAMES},
      {R"({"type":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":null})", "invalid type: null, expected string or map"},
      {R"({"type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"TabOpened":null,"TabClosed":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":{"Nope":1}})", "unknown variant `Nope`, expected " + ALL_NAMES},
      {R"({"type":{"CatalogueUpdated":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"type":"Nope","data":5})", "unknown variant `Nope`, expected " + ALL_NAMES},
      // "data".
      {R"({"type":"TabOpened"})", "missing field `data`"},
      {R"({"type":"AllocationsCleared","data":{}})",
       "invalid type: map, expected unit variant PosEvent::AllocationsCleared"},
      {R"({"type":"CatalogueUpdated","data":{}})",
       "invalid type: map, expected unit variant PosEvent::CatalogueUpdated"},
      {R"({"type":"AvailabilityChanged","data":false})",
       "invalid type: boolean `false`, expected unit variant PosEvent::AvailabilityChanged"},
      {R"({"type":"TabOpened","data":null})",
       "invalid type: null, expected struct variant PosEvent::TabOpened"},
      {R"({"type":"TabOpened","data":["t1"]})",
       "invalid type: sequence, expected struct variant PosEvent::TabOpened"},
      {R"({"type":"KdsTicketBumped","data":"k1"})",
       "invalid type: string \"k1\", expected struct variant PosEvent::KdsTicketBumped"},
      {R"({"type":"TabOpened","data":{}})", "missing field `tab_id`"},
      {R"({"type":"TabOpened","data":{"Tab_id":"t1"}})", "missing field `tab_id`"},
      {R"({"type":"TabOpened","data":{"tab_id":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"AllocationChanged","data":{}})", "missing field `table_id`"},
      {R"({"type":"AllocationChanged","data":{"table_id":"b1"}})", "missing field `staff_ids`"},
      {R"({"type":"AllocationChanged","data":{"staff_ids":"s1","table_id":"b1"}})",
       "invalid type: string \"s1\", expected a sequence"},
      {R"({"type":"AllocationChanged","data":{"staff_ids":["s1",null],"table_id":"b1"}})",
       "invalid type: null, expected a string"},
      // Members are visited in byte order: staff_ids before table_id.
      {R"({"type":"AllocationChanged","data":{"table_id":1,"staff_ids":[2]}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"type":"KdsItemStatusChanged","data":{"ticket_id":"k1","status":"x"}})",
       "missing field `item_id`"},
      {R"({"type":"HappyHourChanged","data":{"is_active":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"VenueEventChanged","data":{"is_active":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      // The array form.
      {"[]", "invalid length 0, expected adjacently tagged enum PosEvent"},
      {"[5]", "invalid type: integer `5`, expected variant identifier"},
      {R"(["Nope"])", "unknown variant `Nope`, expected " + ALL_NAMES},
      {R"(["AllocationsCleared"])", "invalid length 1, expected adjacently tagged enum PosEvent"},
      {R"(["TabOpened"])", "invalid length 1, expected adjacently tagged enum PosEvent"},
      {R"(["TabOpened",{}])", "missing field `tab_id`"},
      {R"(["TabOpened",{},1])", "missing field `tab_id`"},
      {R"(["TabOpened",{"tab_id":"t1"},1])", "invalid length 3, expected fewer elements in array"},
      {R"(["CatalogueUpdated",null,1,2])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto event = pos_event_from_json(Json::parse(c.json));
    // Stops the test if an input is accepted, because error() may not be called on a result that
    // holds an event.
    ASSERT_FALSE(event.has_value()) << c.json;
    EXPECT_EQ(event.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace tavolin::server
