/*
 * Checks how a tab line is priced from the venue's catalogue, starting with pure helpers and
 * ending with whole lines priced against a real database. The helper tests feed hand-made rows and
 * JSON to rounding, integer reading, tier choice, tier prices and extra matching, so a wrong rule
 * shows up there without a catalogue. The later tests share a fixture that builds a fresh
 * database, a London time zone and a clock set by hand, then run table rows through the pricing
 * calls. A priced line is compared with exact figures and rewritten keys, while a failed one goes
 * through a common check of its kind. Several rows depend on the order of the pricing steps, so
 * moving a step changes which failure they see.
 */
#include "server/routes/core/item_pricing.h"

#include "common/json_reader.h"
#include "server/server_fixture.h"
#include "support/temp_dir.h"
#include "support/venue_catalogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace tavolin::server {
namespace {

// Where pricing stopped, as its failure shows it: a refusal 400 of the item
// or a choice of it, the refusal 409 of stale prices, a failed statement, or
// a catalogue the till cannot read (a database failure naming the fault).
enum class Stop { refused, stale, database, catalogue };

// Checks the kind of a failure rather than its full wording. Refusals are told apart by status,
// but the two kinds that are not refusals have no status check here and differ only in their text.
// The label in the last argument is printed with a mismatch, which is how a failing row of a table
// is found.
void expect_stop(const Failure& failure, Stop stop, const std::string& what) {
  // Either phrase marks a catalogue fault. Rewording those messages in the pricing code turns a
  // catalogue fault into a plain database failure here, and a database error that happens to
  // contain "catalogue" would be taken for a catalogue fault.
  const bool names_fault = failure.text().find("catalogue") != std::string::npos ||
                           failure.text().find("not a finite number") != std::string::npos;
  switch (stop) {
    case Stop::refused:
    case Stop::stale:
      EXPECT_TRUE(failure.is_refusal()) << what;
      // Stale prices are the one refusal with status 409; the others must carry 400. The unsigned
      // literals match the type of the status and avoid a signed comparison.
      EXPECT_EQ(failure.status(), stop == Stop::stale ? 409u : 400u) << what;
      break;
    case Stop::database:
    case Stop::catalogue:
      EXPECT_FALSE(failure.is_refusal()) << what;
      EXPECT_EQ(names_fault, stop == Stop::catalogue) << what << ": " << failure.text();
      break;
  }
}

using namespace std::chrono;

// ---- Money and small readers ----------------------------------------------

TEST(RoundMoney, RoundsCentsHalfAwayFromZeroWithTheNudge) {
  struct Case {
    double x;
    double cents;
  };
  // Binary fractions put some half cents just below the half: 4.35 * 0.5 is 217.49999999999997
  // cents, which plain rounding would take down to 2.17. The nudge has to lift that to 2.18 and
  // yet stay small, because 4.494999 is 449.4999 cents and must still go down to 4.49. The
  // negative row shows that the nudge follows the sign, and 1e15 that it leaves large amounts
  // unchanged.
  const Case cases[] = {
      {4.35 * 0.5, 2.18},             // 217.49999999999997 cents without the nudge
      {1.005 * (100.0 / 100), 1.01},  // 100.49999999999999 cents
      {-(4.35 * 0.5), -2.18},
      {19.99 * (10.0 / 100), 2.0},
      {0.3 * (12.5 / 100), 0.04},
      {4.499999, 4.5},
      {4.494999, 4.49},
      {0.1 + 0.2, 0.3},
      {2.0, 2.0},
      {1e15, 1e15},
  };
  // The comparison is exact on purpose. 0.1 + 0.2 is not the same double as 0.3, so the result
  // must be the very double that the literal gives, not merely one close to it.
  for (const auto& c : cases) EXPECT_EQ(round_money(c.x), c.cents) << c.x;
  // NaN is unequal to itself, so equality could not test this. NaN and infinity come back out of
  // the rounding, which means that it does not filter bad prices; a price that is not finite has
  // to be caught elsewhere.
  EXPECT_TRUE(std::isnan(round_money(std::nan(""))));
  // -0.0 equals 0.0 under ==, so only the sign bit shows whether the sign of a zero survived the
  // rounding.
  EXPECT_TRUE(std::signbit(round_money(-0.0)));
  EXPECT_FALSE(std::signbit(round_money(0.0)));
  EXPECT_EQ(round_money(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

// Parses JSON written in a test. It uses EXPECT rather than ASSERT because a fatal assertion
// returns without a value and so cannot stand in a function that returns one. After bad input the
// failure is recorded and the test goes on with a default Json.
Json parse(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().describe());
  return value ? *value : Json();
}

// The way a number is written decides, not its value: 2.0 and 1e2 are whole but are refused as
// floating-point forms. A quantity of 2.0 is later refused for the same reason.
TEST(JsonI64, TakesOnlyIntegersWrittenAsIntegers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  // Both ends of the 64-bit range are accepted. One above the maximum, 9223372036854775808, still
  // fits an unsigned 64-bit integer, so the reader must check the range instead of casting, which
  // would wrap it to the minimum.
  const Case cases[] = {
      {"2", 2},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"2.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"2\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_i64(parse(c.json)), c.value) << c.json;
}

// ---- Tiers without the database ----------------------------------------------

using Settings = std::vector<std::pair<std::string, std::string>>;

// The decision runs from the strongest source to the weakest. A tab flag of 1 gives Event even
// when the event override is off; next comes that override, then the count of open event windows.
// Only when none of these gives Event are the happy-hour override and the count of matching
// schedules looked at. An override of "off" cancels just its own windows or schedules: with the
// event override off, one window and one schedule, the tier is HappyHour.
TEST(DecidePriceTier, EventOutranksHappyHourAndOverridesAreExactWords) {
  struct Case {
    std::int64_t flag;
    Settings settings;
    std::int64_t windows;
    std::int64_t schedules;
    std::string_view tier;
  };
  // Flags 2 and -1 do not count as set. An override in other letter case is ignored rather than
  // read as on or off, so "OFF" with one window still gives Event. When a setting appears twice,
  // the first entry wins: "on" followed by "off" gives HappyHour.
  const Case cases[] = {
      {0, {}, 0, 0, kTierStandard},
      {1, {{"venue_event_override", "off"}}, 0, 0, kTierEvent},
      {2, {}, 0, 0, kTierStandard},
      {-1, {}, 0, 1, kTierHappyHour},
      {0, {{"venue_event_override", "on"}}, 0, 0, kTierEvent},
      {0, {}, 1, 1, kTierEvent},
      {0, {{"venue_event_override", "off"}}, 1, 1, kTierHappyHour},
      {0, {{"venue_event_override", "off"}}, 1, 0, kTierStandard},
      {0, {{"venue_event_override", "On"}}, 0, 0, kTierStandard},
      {0, {{"venue_event_override", "OFF"}}, 1, 0, kTierEvent},
      {0, {{"happy_hour_override", "on"}}, 0, 0, kTierHappyHour},
      {0, {{"happy_hour_override", "off"}}, 0, 3, kTierStandard},
      {0, {{"happy_hour_override", "ON"}}, 0, 0, kTierStandard},
      {0, {{"happy_hour_override", "on"}, {"happy_hour_override", "off"}}, 0, 0, kTierHappyHour},
      {0, {{"happy_hour_override", "on"}}, 2, 0, kTierEvent},
  };
  // The rows have no label, so the index is printed with a failure. It counts from 0, and
  // inserting a row in the middle shifts the later numbers.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(decide_price_tier(c.flag, c.settings, c.windows, c.schedules), c.tier) << "case " << i;
  }
}

// Builds a result row without a query. Names and values are paired by position, so both lists must
// have the same length and order. The names sit behind a shared pointer to const, which is the
// form the Row constructor takes.
Row make_row(std::vector<std::string> names, std::vector<SqlValue> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
}

TEST(TierPrice, TheTillPriceThenTheTiersOwnColumn) {
  // Stands for SQL NULL in the rows below. NULL means that no price is set and the next source
  // applies, which differs from a stored price of 0.
  const SqlValue null = std::monostate{};
  const std::vector<std::string> product = {"base_price", "epos_price", "event_price", "happy_hour_price"};
  const std::vector<std::string> size = {"price", "epos_price", "event_price", "happy_hour_price"};
  struct Case {
    std::vector<std::string> names;
    std::vector<SqlValue> values;
    std::string_view fallback;
    double standard, event, happy;
  };
  // The standard price is epos_price if set, else the fallback column, else 0. A tier's own column
  // replaces it when set: base 5.0 with event 6.0 and happy hour NULL gives 5.0, 6.0 and 5.0.
  // Integers are accepted as prices. Text in epos_price counts as not set, and a row without that
  // column also works, as the last case shows.
  const Case cases[] = {
      {product, {5.0, 4.0, null, null}, "base_price", 4.0, 4.0, 4.0},
      {product, {5.0, null, 6.0, 3.5}, "base_price", 5.0, 6.0, 3.5},
      {product, {std::int64_t{5}, null, std::int64_t{6}, null}, "base_price", 5.0, 6.0, 5.0},
      {product, {5.0, std::string("n/a"), null, null}, "base_price", 5.0, 5.0, 5.0},
      {product, {null, null, null, null}, "base_price", 0.0, 0.0, 0.0},
      {size, {2.5, 2.4, 2.9, 2.0}, "price", 2.4, 2.9, 2.0},
      {size, {2.5, null, null, null}, "price", 2.5, 2.5, 2.5},
      {{"base_price", "event_price", "happy_hour_price"}, {5.0, 6.0, null}, "base_price", 5.0, 6.0, 5.0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Row row = make_row(c.names, c.values);
    EXPECT_EQ(tier_price(row, c.fallback, kTierStandard), c.standard) << "case " << i;
    EXPECT_EQ(tier_price(row, c.fallback, kTierEvent), c.event) << "case " << i;
    EXPECT_EQ(tier_price(row, c.fallback, kTierHappyHour), c.happy) << "case " << i;
    // A tier word that is not matched exactly falls back to the standard price instead of failing,
    // so "happyhour" must not select the happy-hour column.
    EXPECT_EQ(tier_price(row, c.fallback, "happyhour"), c.standard) << "case " << i;
  }

  // What the till cannot read is a catalogue fault, not a price of 0.
  const Row no_event = make_row({"base_price", "epos_price", "happy_hour_price"}, {5.0, null, null});
  // Here the fallback column is absent, which is a fault, whereas a fallback column that is
  // present but NULL gave 0.0 above.
  const Row no_fallback = make_row({"epos_price", "event_price", "happy_hour_price"}, {null, null, null});
  // The text "5" in the base price is not converted to a number. Text is tolerated in epos_price
  // because another column can take over; behind the base price there is none.
  const Row text_price = make_row(product, {std::string("5"), null, null, null});
  // The standard tier is asked for each of these rows, and yet the row without event_price fails
  // too. A missing tier column is therefore reported even when that tier is not in use.
  for (const Row* row : {&no_event, &no_fallback, &text_price}) {
    auto price = tier_price(*row, "base_price", kTierStandard);
    ASSERT_FALSE(price);
    expect_stop(price.error(), Stop::catalogue, "tier_price");
  }
}

// A non-empty text id decides alone, so {"extraId":"bbq","name":"Mayo"} matches BBQ and not Mayo.
// An empty id, or one that is not text, counts as not given, and the name is then compared with
// both the extra's name and its override. The comparison is case-sensitive.
TEST(ExtraMatches, ByIdAloneWhenGivenElseByNameOrOverride) {
  const std::vector<std::string> names = {"extra_id", "extra_name", "name_override"};
  const Row bbq = make_row(names, {std::string("bbq"), std::string("BBQ"), std::string("Smoky")});
  // The override is NULL here, so the entry with an empty name also proves that an empty text does
  // not match a missing override.
  const Row mayo = make_row(names, {std::string("mayo"), std::string("Mayo"), std::monostate{}});
  struct Case {
    const char* entry;
    bool bbq;
    bool mayo;
  };
  // An entry that is not an object, such as the array in the last row, must give no match instead
  // of an error, because entries come straight from the sent item.
  const Case cases[] = {
      {R"({"extraId":"bbq"})", true, false},
      {R"({"extraId":"bbq","name":"Mayo"})", true, false},
      {R"({"extraId":"","name":"Mayo"})", false, true},
      {R"({"extraId":5,"name":"Smoky"})", true, false},
      {R"({"name":"BBQ"})", true, false},
      {R"({"name":"bbq"})", false, false},
      {R"({"name":""})", false, false},
      {R"({})", false, false},
      {R"(["BBQ"])", false, false},
  };
  for (const auto& c : cases) {
    const Json entry = parse(c.entry);
    EXPECT_EQ(extra_matches(bbq, entry), c.bbq) << c.entry;
    EXPECT_EQ(extra_matches(mayo, entry), c.mayo) << c.entry;
  }
}

// ---- On a catalogue ----------------------------------------------------------

// A venue in Europe/London. Sunday 13 December 2026 is on GMT, so local and
// UTC times agree there; Sunday 5 July 2026 is on BST (UTC+1).
constexpr std::string_view kPricingTabsSql = R"sql(
INSERT INTO tabs (id, staff_name, status, created_at, updated_at, use_event_pricing) VALUES
  ('tab-1', 'Ana', 'Open', 't', 't', 0),
  ('tab-ev', 'Ana', 'Open', 't', 't', 1),
  ('tab-2', 'Ana', 'Open', 't', 't', 2);

)sql";

// "2026-12-13T19:00:00" read as UTC.
system_clock::time_point utc(std::string_view text) {
  // The fields start at 0, so a short text leaves the rest defined; the count of 6 below then
  // reports the bad test data.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // sscanf needs a terminating zero, which a string_view does not promise, hence the copy.
  const std::string copy(text);
  EXPECT_EQ(std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6) << text;
  // The day is converted to sys_days, which counts from the UTC epoch. No time zone enters the
  // sum, so the result is the same on a machine set to another zone.
  const sys_days day = year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d);
  return day + hours{h} + minutes{mi} + seconds{sec};
}

// Gives each test its own database file with the schema, the catalogue and three tabs whose event
// flags are 0, 1 and 2. GoogleTest builds a new fixture object for each test, so a test may drop a
// table or change settings without touching the next one. The connection and the zone are
// optionals because opening them can fail, and this can only be asserted in SetUp.
class CataloguePricing : public ::testing::Test {
 protected:
  // The order matters: the catalogue and the tabs are inserted into tables that the schema
  // creates. A fatal assertion here makes GoogleTest skip the test body, so a body can rely on the
  // connection and the zone being set.
  void SetUp() override {
    auto conn = Connection::open(dir_ / "epos.db");
    ASSERT_TRUE(conn) << conn.error();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->execute_batch(testing::ui_schema_sql()));
    auto filled = conn_->execute_batch(tavolin::testing::kCatalogueSql);
    ASSERT_TRUE(filled) << filled.error();
    auto tabs = conn_->execute_batch(kPricingTabsSql);
    ASSERT_TRUE(tabs) << tabs.error();
    auto zone = TimeZone::named("Europe/London");
    ASSERT_TRUE(zone) << zone.error();
    zone_.emplace(*zone);
    // Sunday noon lies outside the schedule and the event window, so a test that does not move the
    // clock gets the Standard tier on tab-1.
    clock_.set_system(utc("2026-12-13T12:00:00"));
  }

  // Valid only after SetUp has opened the connection; dereferencing the optional does not check
  // this.
  Connection& conn() { return *conn_; }

  // Declared before the connection on purpose. Members are destroyed in reverse order, so the
  // connection goes before the directory object that its file lives in.
  tavolin::testing::TempDir dir_;
  std::optional<Connection> conn_;
  std::optional<TimeZone> zone_;
  // The pricing calls take their moment from this clock and not from the machine, which keeps the
  // rows independent of the day on which they run.
  ManualClock clock_;
};

// Runs the tier decision with its real inputs: the tab's flag, the device settings, and the
// windows and schedules that hold at the local time. The same instant can give different tiers in
// different zones: 16:30 UTC on 5 July is 17:30 in London, inside the happy hour, but 16:30 on
// UTC, before it starts.
TEST_F(CataloguePricing, TierFollowsTheVenuesWallClock) {
  struct Case {
    const char* what;
    const char* at;  // UTC
    const char* settings_sql;
    const char* tab;
    std::string_view tier;
    // Defaulted, so that only a row testing another zone needs to name one.
    const char* zone = "Europe/London";
  };
  // On 13 December the happy hour runs from 17:00 to 19:00 and the event window from 20:00 to
  // 22:00, both with the start included and the end excluded. At 21:00 an event override of "off"
  // therefore gives Standard and not HappyHour, since the schedule ended two hours before. A
  // schedule ending at 00:00 is not carried over midnight, so 23:00 does not match it.
  const Case cases[] = {
      {"Sunday noon, an inactive schedule", "2026-12-13T12:30:00", "", "tab-1", kTierStandard},
      {"schedule start is inclusive", "2026-12-13T17:00:00", "", "tab-1", kTierHappyHour},
      {"last minute of the schedule", "2026-12-13T18:59:59", "", "tab-1", kTierHappyHour},
      {"schedule end is exclusive", "2026-12-13T19:00:00", "", "tab-1", kTierStandard},
      {"day 0 is Sunday only", "2026-12-14T17:30:00", "", "tab-1", kTierStandard},
      {"a schedule ending 00:00 never matches", "2026-12-14T23:00:00", "", "tab-1", kTierStandard},
      {"window start is inclusive", "2026-12-13T20:00:00", "", "tab-1", kTierEvent},
      {"last second of the window", "2026-12-13T21:59:59", "", "tab-1", kTierEvent},
      {"window end is exclusive", "2026-12-13T22:00:00", "", "tab-1", kTierStandard},
      {"tab flag 1 beats the override off", "2026-12-13T12:00:00",
       "INSERT INTO device_settings VALUES ('venue_event_override', 'off');", "tab-ev", kTierEvent},
      {"tab flag 2 is no flag", "2026-12-13T12:00:00", "", "tab-2", kTierStandard},
      {"event override on", "2026-12-13T12:00:00",
       "INSERT INTO device_settings VALUES ('venue_event_override', 'on');", "tab-1", kTierEvent},
      {"event override off in a window: no happy hour then", "2026-12-13T21:00:00",
       "INSERT INTO device_settings VALUES ('venue_event_override', 'off');", "tab-1", kTierStandard},
      {"event override off in a window, happy hour on", "2026-12-13T21:00:00",
       "INSERT INTO device_settings VALUES ('venue_event_override', 'off'), ('happy_hour_override', 'on');",
       "tab-1", kTierHappyHour},
      {"event override in capitals counts as none", "2026-12-13T21:00:00",
       "INSERT INTO device_settings VALUES ('venue_event_override', 'Off');", "tab-1", kTierEvent},
      {"event in a window outranks the happy-hour override", "2026-12-13T21:00:00",
       "INSERT INTO device_settings VALUES ('happy_hour_override', 'on');", "tab-1", kTierEvent},
      {"happy-hour override on a day without schedules", "2026-12-14T12:00:00",
       "INSERT INTO device_settings VALUES ('happy_hour_override', 'on');", "tab-1", kTierHappyHour},
      {"happy-hour override off in the schedule", "2026-12-13T17:30:00",
       "INSERT INTO device_settings VALUES ('happy_hour_override', 'off');", "tab-1", kTierStandard},
      {"happy-hour override in capitals counts as none", "2026-12-13T12:00:00",
       "INSERT INTO device_settings VALUES ('happy_hour_override', 'ON');", "tab-1", kTierStandard},
      {"summer: 16:30 UTC is 17:30 in London", "2026-07-05T16:30:00", "", "tab-1", kTierHappyHour},
      {"summer: the same instant on UTC", "2026-07-05T16:30:00", "", "tab-1", kTierStandard, "UTC"},
      {"summer: 18:00 UTC is 19:00 in London", "2026-07-05T18:00:00", "", "tab-1", kTierStandard},
  };
  for (const auto& c : cases) {
    // Settings inserted for a row live only inside this transaction. Without the rollback, an
    // override set by one row would decide the tier of the rows after it.
    ASSERT_TRUE(conn().execute("BEGIN"));
    ASSERT_TRUE(conn().execute_batch(c.settings_sql)) << c.what;
    auto zone = TimeZone::named(c.zone);
    ASSERT_TRUE(zone);
    // At 21:59:59.999 the window ending at 22:00 must still hold; rounding up to the next second
    // would already give Standard.
    clock_.set_system(utc(c.at) + milliseconds(999));  // the fraction is dropped, not rounded
    auto tier = current_price_tier(conn(), c.tab, clock_, *zone);
    ASSERT_TRUE(conn().execute("ROLLBACK"));
    ASSERT_TRUE(tier) << c.what << ": " << tier.error().text();
    EXPECT_EQ(*tier, c.tier) << c.what;
  }

  // An unknown tab is reported as a database failure, neither as a refusal nor as a catalogue
  // fault, and does not silently price as Standard.
  auto missing = current_price_tier(conn(), "no-such-tab", clock_, *zone_);
  ASSERT_FALSE(missing);
  expect_stop(missing.error(), Stop::database, "a missing tab");
}

// Checks the conversion on which the tier decision rests. The weekday counts from Sunday as 0 and
// must be that of the local date: 23:30 UTC on Sunday 5 July is 00:30 on Monday in London, so 1,
// while 03:05 UTC on a Sunday is still Saturday in New York, so 6.
TEST(LocalTimeOfZone, WallClockTextAndWeekday) {
  struct Case {
    const char* zone;
    const char* at;
    const char* date_time;
    const char* hh_mm;
    int weekday;
  };
  const Case cases[] = {
      {"Europe/London", "2026-12-13T19:00:00", "2026-12-13T19:00:00", "19:00", 0},
      {"Europe/London", "2026-07-05T23:30:00", "2026-07-06T00:30:00", "00:30", 1},
      {"America/New_York", "2026-12-13T03:05:09", "2026-12-12T22:05:09", "22:05", 6},
      {"UTC", "2026-12-19T07:30:00", "2026-12-19T07:30:00", "07:30", 6},
  };
  for (const auto& c : cases) {
    auto zone = TimeZone::named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    // With 999,999 microseconds added, the expected texts still show the whole second, so the
    // fraction has to be cut off. For 03:05:09 the short form is 22:05, which drops the seconds as
    // well.
    const LocalTime local = zone->local(utc(c.at) + microseconds(999'999));
    EXPECT_EQ(local.date_time, c.date_time) << c.zone << " " << c.at;
    EXPECT_EQ(local.hh_mm, c.hh_mm) << c.zone << " " << c.at;
    EXPECT_EQ(local.weekday, c.weekday) << c.zone << " " << c.at;
  }
  // An unknown zone name must fail, since falling back to UTC would shift the happy hours without
  // notice.
  EXPECT_FALSE(TimeZone::named("Mars/Olympus_Mons"));
}

// One priced line: the item as sent (the tablet's three figures are filled
// in from the expectation unless the row gives its own), the tab and the
// moment, the till's figures, and further keys of the priced copy by JSON
// pointer.
struct PricedCase {
  const char* what;
  const char* item;
  // The extras figure is for one unit and also holds the surcharges of meal deals and combos. The
  // line is quantity times the sum of the other two: 3 * (5.0 + 1.5) = 19.5 for the burger with
  // sauces.
  double unit, extras, line;
  // Pairs of a JSON pointer and the expected value as JSON text, for keys beyond the three
  // figures.
  std::vector<std::pair<const char*, const char*>> keys = {};
  const char* tab = "tab-1";
  const char* at = "2026-12-13T12:00:00";
};

// Shows how extras are charged. The burger has one free sauce, and the cheapest is taken: with
// Mayo at 1.5 and Ketchup at 0.8, Ketchup is free although it is listed second, and 1.5 is
// charged. Both entries still record their price with isFree false; that flag is for extras that
// cost nothing by themselves. Free units are counted by quantity, so three extra shots at 0.6 with
// one free cost 1.2.
TEST_F(CataloguePricing, PricesLinesFromTheCatalogue) {
  // In the first meal deal the selection prices alone make up the surcharge: 4.8 + 1.5 + 0.0 =
  // 6.3, with nothing more added for the extras listed inside them. In the combo the extra comes
  // on top of the combo's price: 2.5 + 0.2 = 2.7. The sortOrder values come from the catalogue and
  // not from the sent order, since the combo's Side is sent first and gets 2. A fixed slot ignores
  // the sent product name, so "Anything" becomes "Fries".
  const PricedCase cases[] = {
      {"plain product",
       R"({"productId":"burger","quantity":1})",
       5.0,
       0,
       5.0,
       {{"/priceTier", R"("Standard")"}, {"/productName", R"("Burger")"}, {"/vatPercentage", "20.0"}}},
      {"the till's own price", R"({"productId":"latte","quantity":2})", 4.0, 0, 8.0},
      {"a NULL selling unit is each", R"({"productId":"loose","quantity":3})", 1.25, 0, 3.75},
      {"line total from the unrounded unit", R"({"productId":"soup","quantity":3})", 4.35, 0, 13.05},
      {"quantity 1000", R"({"productId":"cola","quantity":1000})", 1.5, 0, 1500.0},
      {"discount 0 and a discount text pass",
       R"({"productId":"cola","quantity":1,"discountValue":0,"note":{"discountValue":5}})",
       1.5,
       0,
       1.5,
       {{"/note", R"({"discountValue":5})"}}},
      {"discount as a string passes",
       R"({"productId":"cola","quantity":1,"discountValue":"5"})",
       1.5,
       0,
       1.5,
       {{"/discountValue", R"("5")"}}},
      {"offers are cleared",
       R"({"productId":"cola","quantity":1,"appliedOfferId":"o","appliedOfferName":"2 for 1"})",
       1.5,
       0,
       1.5,
       {{"/appliedOfferId", "null"}, {"/appliedOfferName", "null"}}},
      {"the tablet's name is replaced",
       R"({"productId":"tea","quantity":1,"productName":"Chai"})",
       4.5,
       0,
       4.5,
       {{"/productName", R"("Tea")"}, {"/vatPercentage", "12.5"}}},
      // Sizes and options.
      {"small size replaces the product price", R"({"productId":"coffee","sizeName":"Small","quantity":1})",
       2.0, 0, 2.0},
      {"large size at its till price", R"({"productId":"coffee","sizeName":"Large","quantity":1})", 2.4, 0,
       2.4},
      {"size option surplus",
       R"({"productId":"coffee","sizeName":"Large","sizeOptionName":"Oat","quantity":2})", 2.75, 0, 5.5},
      {"option of the other size",
       R"({"productId":"coffee","sizeName":"Small","sizeOptionName":"Soy","quantity":1})", 2.2, 0, 2.2},
      {"empty option name means none",
       R"({"productId":"coffee","sizeName":"Small","sizeOptionName":"","quantity":1})", 2.0, 0, 2.0},
      // Extras.
      {"cheapest sauce is the free one",
       R"({"productId":"burger","quantity":3,"extras":[{"name":"Mayo"},{"extraId":"ketchup"}]})",
       5.0,
       1.5,
       19.5,
       {{"/extras/0", R"({"categoryName":"Sauces","isFree":false,"name":"Mayo","price":1.5})"},
        {"/extras/1",
         R"({"categoryName":"Sauces","extraId":"ketchup","isFree":false,"name":"Ketchup","price":0.8})"}}},
      {"a quantity 3 extra is partly free",
       R"({"productId":"coffee","sizeName":"Small","quantity":1,"extras":[{"name":"Extra shot","quantity":3}]})",
       2.0,
       1.2,
       3.2,
       {{"/extras/0/quantity", "3"}, {"/extras/0/price", "0.6"}}},
      {"free-flagged extras cost nothing and use no allowance",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Napkin","quantity":2},{"name":"Mayo"}]})",
       5.0,
       0,
       5.0,
       {{"/extras/0/price", "0.0"}, {"/extras/0/isFree", "true"}}},
      {"named by its override, stored by its name",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Mayo"},{"name":"Smoky"}]})",
       5.0,
       1.5,
       6.5,
       {{"/extras/1/name", R"("BBQ")"}}},
      {"the id wins over the name",
       R"({"productId":"burger","quantity":1,"extras":[{"extraId":"bacon","name":"Cheese"}]})",
       5.0,
       2.0,
       7.0,
       {{"/extras/0/name", R"("Bacon")"}, {"/extras/0/categoryName", R"("Toppings")"}}},
      {"override price, quantities, no allowance in the category",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Cheese","quantity":2},{"name":"Bacon"}]})",
       5.0,
       4.4,
       9.4,
       {{"/extras/0/price", "1.2"}}},
      {"a fractional quantity counts as 1",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Bacon","quantity":2.5}]})",
       5.0,
       2.0,
       7.0,
       {{"/extras/0/quantity", "2.5"}}},
      {"category maximum reached exactly",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Ketchup","quantity":2},{"name":"Mayo"}]})",
       5.0, 2.3, 7.3},
      {"size surcharge on every paid extra, the override too",
       R"({"productId":"coffee","sizeName":"Large","quantity":1,"extras":[{"name":"Extra shot","quantity":2},{"name":"Syrup"}]})",
       2.4,
       2.2,
       4.6,
       {{"/extras/1/price", "0.95"}}},
      {"no extras key, extras null",
       R"({"productId":"burger","quantity":1,"extras":null})",
       5.0,
       0,
       5.0,
       {{"/extras", "null"}}},
      // Meal deals.
      {"meal deal: item surplus, extra surplus, option price, nothing",
       R"({"productId":"meal","quantity":1,"mealDealSelections":[
            {"slotName":"Main","productName":"Burger","extras":[{"name":"Cheese"},{"name":"Ketchup"}]},
            {"slotName":"Side","productName":"Chips","extras":[{"name":"Vinegar"}]},
            {"slotName":"Drink","productName":"Cola"}]})",
       8.0,
       6.3,
       14.3,
       {{"/mealDealSelections/0/productId", R"("burger")"},
        {"/mealDealSelections/0/price", "4.8"},
        {"/mealDealSelections/0/sortOrder", "1"},
        {"/mealDealSelections/0/extras/0/price", "1.0"},
        {"/mealDealSelections/0/extras/1/price", "0.8"},
        {"/mealDealSelections/1/price", "1.5"},
        {"/mealDealSelections/1/extras/0/price", "0.2"},
        {"/mealDealSelections/2/productId", R"("cola")"},
        {"/mealDealSelections/2/price", "0.0"},
        {"/mealDealSelections/2/sortOrder", "3"}}},
      {"meal deal: the chosen product's till price",
       R"({"productId":"meal","quantity":2,"mealDealSelections":[
            {"slotName":"Drink","productName":"Cola"},{"slotName":"Main","productName":"Veggie"},
            {"slotName":"Side","productName":"Chips"}]})",
       8.0,
       5.0,
       26.0,
       {{"/mealDealSelections/1/price", "3.5"}}},
      // Combos.
      {"combo: pick-list and fixed slots",
       R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Make it a meal","items":[
            {"slotName":"Side","productName":"Anything","extras":[{"name":"Vinegar"}]},
            {"slotName":"Drink","productName":"Cola"}]}})",
       6.0,
       2.7,
       8.7,
       {{"/comboUpsell/price", "2.5"},
        {"/comboUpsell/items/0/productId", R"("chips")"},
        {"/comboUpsell/items/0/productName", R"("Fries")"},
        {"/comboUpsell/items/0/sortOrder", "2"},
        {"/comboUpsell/items/0/extras/0/price", "0.2"},
        {"/comboUpsell/items/1/productId", R"("cola")"},
        {"/comboUpsell/items/1/productName", R"("Cola")"},
        {"/comboUpsell/items/1/sortOrder", "1"}}},
      {"combo without slots and no items",
       R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Just the wrap","items":[]}})", 6.0, 0.5,
       6.5},
      {"a combo that is not an object is no combo",
       R"({"productId":"wrap","quantity":1,"comboUpsell":"Make it a meal"})", 6.0, 0, 6.0},
      // Tiers.
      {"event price on an event tab",
       R"({"productId":"burger","quantity":1})",
       6.0,
       0,
       6.0,
       {{"/priceTier", R"("Event")"}},
       "tab-ev"},
      {"happy-hour price",
       R"({"productId":"burger","quantity":1})",
       4.0,
       0,
       4.0,
       {{"/priceTier", R"("HappyHour")"}},
       "tab-1",
       "2026-12-13T17:30:00"},
      {"happy-hour price of a size",
       R"({"productId":"coffee","sizeName":"Large","quantity":1})",
       2.0,
       0,
       2.0,
       {{"/priceTier", R"("HappyHour")"}},
       "tab-1",
       "2026-12-13T17:30:00"},
      {"the till's own price in every tier",
       R"({"productId":"latte","quantity":1})",
       4.0,
       0,
       4.0,
       {{"/priceTier", R"("Event")"}},
       "tab-1",
       "2026-12-13T21:00:00"},
      // The tablet's figures within the tolerance are replaced by the till's.
      {"a representation error is absorbed",
       R"({"productId":"tea","quantity":2,"unitPrice":4.499999,"extrasTotal":0,"lineTotal":8.9999999})",
       4.5,
       0,
       9.0,
       {{"/unitPrice", "4.5"}, {"/extrasTotal", "0.0"}, {"/lineTotal", "9.0"}}},
  };
  for (const auto& c : cases) {
    Json item = parse(c.item);
    // The tablet's figures have to agree with the till's or the line is refused as stale. They are
    // filled in from the expectation only where absent, so the last row can send 4.499999 and see
    // it replaced by 4.5.
    if (!item.contains("unitPrice")) item["unitPrice"] = c.unit;
    if (!item.contains("extrasTotal")) item["extrasTotal"] = c.extras;
    if (!item.contains("lineTotal")) item["lineTotal"] = c.line;
    // Set for each row, because a row at another time would otherwise leave its tier to the rows
    // that follow.
    clock_.set_system(utc(c.at));
    auto priced = price_tab_item(conn(), c.tab, item, clock_, *zone_);
    ASSERT_TRUE(priced) << c.what << ": " << priced.error().text();
    EXPECT_EQ(priced->at("unitPrice"), Json(c.unit)) << c.what;
    EXPECT_EQ(priced->at("extrasTotal"), Json(c.extras)) << c.what;
    EXPECT_EQ(priced->at("lineTotal"), Json(c.line)) << c.what;
    // Reading by pointer throws when the path does not exist, so a key that the pricing failed to
    // write fails the test instead of passing as null.
    for (const auto& [pointer, expected] : c.keys) {
      // Compared as written: 1 and 1.0 differ, whichever integer type holds 1.
      EXPECT_EQ(write_json(priced->at(Json::json_pointer(pointer))), write_json(parse(expected)))
          << c.what << " " << pointer;
    }
  }
}

TEST_F(CataloguePricing, KeysThePricingDoesNotOwnStayAsSent) {
  // Mixes keys that the pricing must keep, such as the notes and the bill id, with keys that it
  // must overwrite. The sent tier "Event" and VAT of 99 are wrong on purpose: the tablet has no
  // say in either.
  const Json item = parse(
      R"({"clientOpId":"op-1","productId":"burger","quantity":1,"unitPrice":5,"extrasTotal":0,"lineTotal":5.0,
          "notes":"no onion","billId":"b-1","sizeName":"","priceTier":"Event","vatPercentage":99})");
  auto priced = price_tab_item(conn(), "tab-1", item, clock_, *zone_);
  ASSERT_TRUE(priced) << priced.error().text();
  // The offer keys appear as null although they were not sent, and the figures become 5.0 where
  // the unit price was sent as 5. The quantity stays the integer 1, and the empty sizeName is kept
  // while being treated as no size.
  const Json expected = parse(
      R"({"appliedOfferId":null,"appliedOfferName":null,"billId":"b-1","clientOpId":"op-1","extrasTotal":0.0,
          "lineTotal":5.0,"notes":"no onion","priceTier":"Standard","productId":"burger","productName":"Burger",
          "quantity":1,"sizeName":"","unitPrice":5.0,"vatPercentage":20.0})");
  // Comparing the whole text catches a key too many or too few as well as a number written in
  // another form.
  EXPECT_EQ(write_json(*priced), write_json(expected));
}

// One refused line: the refusal and its kind. Items with several faults show
// which step comes first.
struct RefusedCase {
  const char* what;
  const char* item;
  // The exact refusal text. Left empty, only the kind of the failure is checked.
  std::string_view text;
  // Most rows are plain refusals with status 400, so only stale prices and catalogue faults name
  // their kind.
  Stop kind = Stop::refused;
};

// Fixes the order of the steps: product, weighed or till-only, line discount, size and option,
// extras, meal deal, combo, quantity, and last the tablet's figures. The tablet shows the text of
// the first failing step, so swapping two steps changes the answer for an item with two faults.
// Many rows leave out the three figures, which works only because an earlier step refuses them
// before the figures are compared.
TEST_F(CataloguePricing, RefusesAtTheFirstFailingStep) {
  using Kind = Stop;
  // Extras are checked entry by entry. With a category maximum of 3, Ketchup three times and then
  // Mayo makes 4 and is refused before the second Ketchup is reached; with Ketchup twice, the
  // repeated Ketchup comes first and is refused as a duplicate. The free Napkin counts towards the
  // maximum although it uses no allowance. A meal-deal slot chosen twice is reported as
  // incomplete, whereas a combo slot chosen twice has a refusal of its own.
  const RefusedCase cases[] = {
      {"unknown product", R"({"productId":"nope","quantity":1})", kCatalogueMismatchText},
      {"inactive product", R"({"productId":"old","quantity":1})", kCatalogueMismatchText},
      {"product id not a text", R"({"productId":7,"quantity":1})", kCatalogueMismatchText},
      {"weighed product", R"({"productId":"cheddar","quantity":1})", kWeighedText},
      {"unit spelt with a capital", R"({"productId":"brie","quantity":1})", kWeighedText},
      {"ad-hoc product", R"({"productId":"open-food","quantity":1})", kTillOnlyText},
      {"retail service type, even empty", R"({"productId":"gift","quantity":1})", kTillOnlyText},
      {"a line discount", R"({"productId":"burger","quantity":1,"discountValue":0.01})", kItemDiscountText},
      {"a size the product lacks", R"({"productId":"burger","sizeName":"Large","quantity":1})",
       kUnexpectedSizeText},
      {"an option without sizes", R"({"productId":"burger","sizeOptionName":"Oat","quantity":1})",
       kUnexpectedSizeText},
      {"sizes but none chosen", R"({"productId":"coffee","quantity":1})", kCatalogueMismatchText},
      {"an unknown size", R"({"productId":"coffee","sizeName":"large","quantity":1})",
       kCatalogueMismatchText},
      {"an option of another size",
       R"({"productId":"coffee","sizeName":"Small","sizeOptionName":"Oat","quantity":1})",
       kCatalogueMismatchText},
      {"an unknown extra", R"({"productId":"burger","quantity":1,"extras":[{"name":"Gravy"}]})",
       kExtraMismatchText},
      {"a disabled extra", R"({"productId":"burger","quantity":1,"extras":[{"name":"Gold leaf"}]})",
       kExtraMismatchText},
      {"an extra in two categories", R"({"productId":"burger","quantity":1,"extras":[{"extraId":"salt"}]})",
       kExtraMismatchText},
      {"an extra entry that is not an object", R"({"productId":"burger","quantity":1,"extras":["Mayo"]})",
       kExtraMismatchText},
      {"the same extra twice",
       R"({"productId":"burger","quantity":1,"extras":[{"extraId":"mayo"},{"name":"Mayo"}]})",
       kDuplicateExtraText},
      {"quantity 2 without quantities",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Mayo","quantity":2}]})", kExtraQuantityText},
      {"extra quantity 0", R"({"productId":"burger","quantity":1,"extras":[{"name":"Cheese","quantity":0}]})",
       kExtraQuantityText},
      {"extra quantity 101",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Cheese","quantity":101}]})",
       kExtraQuantityText},
      {"a category over its maximum by quantity",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Ketchup","quantity":4}]})",
       kCategoryMaximumText},
      {"a category over its maximum by count",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Ketchup"},{"name":"Mayo"},{"name":"BBQ"},{"name":"Napkin"}]})",
       kCategoryMaximumText},
      {"the maximum is met before the duplicate",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Ketchup","quantity":3},{"name":"Mayo"},{"name":"Ketchup"}]})",
       kCategoryMaximumText},
      {"the duplicate is met before the maximum",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Ketchup","quantity":2},{"name":"Ketchup"},{"name":"Mayo","quantity":2}]})",
       kDuplicateExtraText},
      {"selections for a product without a deal",
       R"({"productId":"burger","quantity":1,"mealDealSelections":[{"slotName":"Main","productName":"Burger"}]})",
       kMealDealSlotText},
      {"an unknown slot",
       R"({"productId":"meal","quantity":1,"mealDealSelections":[{"slotName":"Dessert"}]})",
       kMealDealSlotText},
      {"a deal without selections", R"({"productId":"meal","quantity":1})", kMealDealIncompleteText},
      {"a slot chosen twice is incomplete, not a duplicate",
       R"({"productId":"meal","quantity":1,"mealDealSelections":[
            {"slotName":"Main","productName":"Burger"},{"slotName":"Side","productName":"Chips"},
            {"slotName":"Drink","productName":"Cola"},{"slotName":"Drink","productName":"Cola"}]})",
       kMealDealIncompleteText},
      {"a disabled deal product",
       R"({"productId":"meal","quantity":1,"mealDealSelections":[{"slotName":"Drink","productName":"Fanta"}]})",
       kCatalogueMismatchText},
      {"an extra of a selection its product lacks",
       R"({"productId":"meal","quantity":1,"mealDealSelections":[{"slotName":"Drink","productName":"Cola","extras":[{"name":"Mayo"}]}]})",
       kExtraMismatchText},
      {"an unknown combo", R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Feast","items":[]}})",
       kCatalogueMismatchText},
      {"combo items missing", R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Make it a meal"}})",
       kComboSelectionsText},
      {"an unknown combo slot",
       R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Make it a meal","items":[{"slotName":"Dessert"}]}})",
       kComboSlotText},
      {"a combo slot twice",
       R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Make it a meal","items":[
            {"slotName":"Drink","productName":"Cola"},{"slotName":"Drink","productName":"Cola"}]}})",
       kDuplicateComboSlotText},
      {"a combo slot left out",
       R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Make it a meal","items":[{"slotName":"Drink","productName":"Cola"}]}})",
       kComboIncompleteText},
      {"a disabled combo product",
       R"({"productId":"wrap","quantity":1,"comboUpsell":{"name":"Make it a meal","items":[{"slotName":"Drink","productName":"Lemonade"}]}})",
       kCatalogueMismatchText},
      {"quantity 0", R"({"productId":"burger","quantity":0})", kQuantityText},
      {"quantity 1001", R"({"productId":"burger","quantity":1001})", kQuantityText},
      {"quantity 2.0", R"({"productId":"burger","quantity":2.0})", kQuantityText},
      {"quantity as a string", R"({"productId":"burger","quantity":"2"})", kQuantityText},
      {"no quantity", R"({"productId":"burger"})", kQuantityText},
      // Several faults: the earliest step decides.
      {"weighed before discount and quantity", R"({"productId":"cheddar","quantity":0,"discountValue":3})",
       kWeighedText},
      {"till-only before discount", R"({"productId":"open-food","quantity":1,"discountValue":3})",
       kTillOnlyText},
      {"discount before size", R"({"productId":"burger","quantity":1,"discountValue":3,"sizeName":"Large"})",
       kItemDiscountText},
      {"size before extras",
       R"({"productId":"coffee","quantity":1,"sizeName":"Huge","extras":[{"name":"Gravy"}]})",
       kCatalogueMismatchText},
      {"extras before the meal deal and quantity",
       R"({"productId":"meal","quantity":0,"extras":[{"name":"Gravy"}]})", kExtraMismatchText},
      {"the meal deal before the combo",
       R"({"productId":"meal","quantity":1,"comboUpsell":{"name":"Feast"}})", kMealDealIncompleteText},
      {"the combo before quantity",
       R"({"productId":"wrap","quantity":0,"comboUpsell":{"name":"Make it a meal","items":[]}})",
       kComboIncompleteText},
      {"quantity before prices", R"({"productId":"burger","quantity":5000,"unitPrice":1})", kQuantityText},
      // The tablet's figures, in the order unit, extras, line.
      {"a unit price a cent off",
       R"({"productId":"tea","quantity":1,"unitPrice":4.49,"extrasTotal":0,"lineTotal":4.5})",
       kStalePricesText, Kind::stale},
      {"no line total", R"({"productId":"tea","quantity":1,"unitPrice":4.5,"extrasTotal":0})",
       kStalePricesText, Kind::stale},
      {"a unit price as a string",
       R"({"productId":"tea","quantity":1,"unitPrice":"4.5","extrasTotal":0,"lineTotal":4.5})",
       kStalePricesText, Kind::stale},
      {"extras a cent off",
       R"({"productId":"burger","quantity":1,"extras":[{"name":"Bacon"}],"unitPrice":5,"extrasTotal":2.01,"lineTotal":7})",
       kStalePricesText, Kind::stale},
      {"a line total from a rounded unit",
       R"({"productId":"soup","quantity":1,"unitPrice":4.35,"extrasTotal":0,"lineTotal":4.36})",
       kStalePricesText, Kind::stale},
      // What the till cannot read.
      {"a price stored as text", R"({"productId":"broken","quantity":1})", "", Kind::catalogue},
      {"an infinite extra price", R"({"productId":"tea","quantity":1,"extras":[{"name":"Lava"}]})", "",
       Kind::catalogue},
  };
  for (const auto& c : cases) {
    auto priced = price_tab_item(conn(), "tab-1", parse(c.item), clock_, *zone_);
    ASSERT_FALSE(priced) << c.what;
    // The kind is checked before the text, because a matching text with the wrong status would
    // still mislead the caller.
    expect_stop(priced.error(), c.kind, c.what);
    // The catalogue rows give no text; for them the kind check has already looked for the words
    // that name the fault.
    if (!c.text.empty()) {
      EXPECT_EQ(priced.error().text(), c.text) << c.what;
    }
  }
}

TEST_F(CataloguePricing, ADatabaseFailureIsNotARefusal) {
  // The burger has no sizes, yet its pricing still reads this table, so dropping it breaks even a
  // product without sizes.
  ASSERT_TRUE(conn().execute("DROP TABLE product_sizes"));
  auto priced =
      price_tab_item(conn(), "tab-1", parse(R"({"productId":"burger","quantity":1})"), clock_, *zone_);
  ASSERT_FALSE(priced);
  expect_stop(priced.error(), Stop::database, "a dropped table");
  // SQLite's own message must reach the failure text, so that the cause can be read from it. The
  // text must not mention the catalogue either, or the kind check above would fail.
  EXPECT_NE(priced.error().text().find("no such table: product_sizes"), std::string::npos)
      << priced.error().text();
}

TEST_F(CataloguePricing, SelectionsNeverGetTheFreeAllowance) {
  // Chips' seasoning gives two free; in a selection (and a combo slot) none.
  Json selection = parse(R"({"extras":[{"name":"Vinegar"}]})");
  // The last argument marks the extras as belonging to a selection. The surcharge of 0.5 is passed
  // as well, but must be ignored there: the result is Vinegar's plain 0.2 and not 0.7.
  auto in_selection = price_item_extras(conn(), "chips", selection, 0.5, true);
  ASSERT_TRUE(in_selection) << in_selection.error().text();
  EXPECT_EQ(*in_selection, 0.2);  // nor the size surcharge
  Json own = parse(R"({"extras":[{"name":"Vinegar"}]})");
  // The call writes into the JSON it is given, which is why this one gets a freshly parsed object
  // instead of the one priced above.
  auto on_item = price_item_extras(conn(), "chips", own, 0.5, false);
  ASSERT_TRUE(on_item) << on_item.error().text();
  EXPECT_EQ(*on_item, 0.0);
  // The entry records 0.2 + 0.5 = 0.7 although the allowance brought the sum to 0.0. The stored
  // price is what the extra costs, not what was charged for it.
  EXPECT_EQ(own["extras"][0]["price"], Json(0.7));
}

}  // namespace
}  // namespace tavolin::server
