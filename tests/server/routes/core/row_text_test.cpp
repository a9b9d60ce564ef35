/*
 * Checks the code that writes query rows straight into JSON text, using the slower route as its
 * measure: the same query is turned into Json objects and written out, and both results must match
 * byte for byte, or fail with the same error. The fixture gives each of its tests a fresh database
 * file with one awkward table. Later tests cover plans, which hold the key layout for a
 * statement's columns and must be replaced when the schema changes, then the single value writers
 * and the binary id list read back through SQLite.
 */
#include "server/routes/core/row_text.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tavolin::server {
namespace {

// Rows with every value the conversion treats apart: duplicate keys, flags
// holding what is not an integer, diner texts that do and do not parse,
// text that is not UTF-8 or needs escaping, BLOBs, infinite and negative-zero
// REALs, integers at their limits.
constexpr std::string_view kFixtureSql = R"sql(
CREATE TABLE t (id TEXT, tab_item_id TEXT, is_done, has_x, barcode_enabled, price, qty,
                diner_json, name, blob_col BLOB, a__b, _lead, trail_, "Straße_ß", "ünï_cödé");
INSERT INTO t VALUES
  ('r1', 'ti-1', 1, NULL, 0, 4.35, 2, '{"b":1,"a":[1.0,2]}', 'Café "au" lait\\n', x'00ff', 1, 2, 3, 4, 5),
  ('r2', NULL, 'yes', 2.5, 7, 1e308 * 10, -9223372036854775808, NULL, char(9, 1, 127, 8232), NULL, NULL, NULL, NULL, NULL, NULL),
  ('r3', 'x', 0, 1, NULL, -0.0, 9223372036854775807, ' "kept" ', CAST(x'c328' AS TEXT), x'', 'a', 'b', 'c', 'd', 'e'),
  ('r4', 'y', x'01', '1', 2, 0.30000000000000004, 0, '[1, {"z":null}]', '', 3, 1.5, -1e-300, 1e300, 'é', 'ü');
)sql";

// Opens a new database file for each test, so a test may change rows or tables without affecting
// another. The two through_ helpers run one statement by either route and return the text or the
// error in the same form, ready to compare.
class RowText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.path() / "epos.db");
    ASSERT_TRUE(conn) << conn.error();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->execute_batch(kFixtureSql));
  }

  // The text of the Json path, or its failure.
  std::expected<std::string, std::string> through_json(std::string_view sql, DinerText diner) {
    // This result is the expected side of the comparisons, so a fault common to both routes would
    // not show here.
    auto objects = query_json_objects(*conn_, sql, {}, diner);
    if (!objects) return std::unexpected(objects.error());
    return write_json(Json(std::move(*objects)));
  }

  std::expected<std::string, std::string> through_text(std::string_view sql, DinerText diner) {
    // The leading mark stands for text the caller already has. The writer must append after it
    // and, on failure, take back whatever it added; the mark is cut off again before the result is
    // returned.
    std::string out = "<";
    auto written = append_rows_json(out, *conn_, sql, {}, diner);
    if (!written) {
      EXPECT_EQ(out, "<") << "a failure leaves the text as it was";
      return std::unexpected(written.error());
    }
    return out.substr(1);
  }

  ::tavolin::testing::TempDir dir_;
  // Empty until SetUp has opened the file. Declared after dir_, so it is destroyed first and the
  // connection closes before the directory object goes.
  std::optional<Connection> conn_;
};

TEST_F(RowText, WritesTheBytesOfTheJsonConversion) {
  // Besides plain rows these cover keys that collide, directly or after camel-casing (tab_item_id
  // and tabItemId), aliases that turn a column into a flag or a diner text, a result with no rows,
  // and a query without a table.
  const std::string_view statements[] = {
      "SELECT * FROM t ORDER BY id",
      "SELECT * FROM t WHERE id <> 'r3' ORDER BY id",
      // Later columns of the same key replace earlier ones.
      "SELECT id, name AS id, qty, price AS qty, tab_item_id, tab_item_id AS tabItemId FROM t",
      "SELECT is_done AS has_done, price AS is_price, diner_json AS diners_json FROM t WHERE id <> 'r3'",
      "SELECT * FROM t WHERE 0",
      "SELECT 1 AS x, 'a' AS x, NULL AS is_flag",
  };
  for (std::string_view sql : statements) {
    for (DinerText diner : {DinerText::refuse, DinerText::as_null}) {
      auto expected = through_json(sql, diner);
      auto actual = through_text(sql, diner);
      // Both must succeed or both fail before either is read, because the value of a failed result
      // must not be taken.
      ASSERT_EQ(expected.has_value(), actual.has_value()) << sql;
      if (expected) {
        EXPECT_EQ(*actual, *expected) << sql;
      } else {
        EXPECT_EQ(actual.error(), expected.error()) << sql;
      }
    }
  }
}

// Values far longer than a row's usual room, texts past the writer's piece
// size (escaped six times over, or not UTF-8 only at their end) and keys
// longer than the short copy of a key.
TEST_F(RowText, LongTextsAndLongKeysWriteTheBytesOfTheJsonConversion) {
  // The 5000 NUL bytes grow to 30000 characters, as each is written as a six-character escape. The
  // mixed text is 6000 hex digits whose 3000 pairs become é and a quote, so two-byte characters
  // and escapes fall at many offsets. In bad_end the last of 5001 bytes is the invalid one, so the
  // text proves unwritable only after the rest has been read. The at_piece text is 8192 characters
  // with nothing to escape.
  const std::string_view statements[] = {
      "SELECT CAST(zeroblob(5000) AS TEXT) AS nuls, replace(hex(zeroblob(3000)), '00', 'é\"') AS mixed",
      "SELECT CAST(zeroblob(5000) || x'ff' AS TEXT) AS bad_end, id FROM t ORDER BY id",
      "SELECT hex(zeroblob(4096)) AS at_piece, 1.5 AS a_very_long_column_name_past_the_short_copy_of_keys, "
      "id AS another_very_long_column_name_of_the_row_written, is_done AS is_a_flag_with_a_very_long_name FROM t",
  };
  for (std::string_view sql : statements) {
    auto expected = through_json(sql, DinerText::refuse);
    auto actual = through_text(sql, DinerText::refuse);
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_TRUE(actual) << actual.error();
    EXPECT_EQ(*actual, *expected) << sql;
  }
}

TEST_F(RowText, ARefusedDinerFailsWithTheFirstBadColumnInColumnOrder) {
  // r3's diner text is a JSON string with spaces around it: it parses; a
  // text that does not parse fails, and the first such column names the error.
  ASSERT_TRUE(conn_->execute("UPDATE t SET diner_json = '{oops' WHERE id = 'r2'"));
  // Both diner columns of r2 fail to parse. Keys are written in sorted order, diner before diners,
  // yet the error has to name diners_json, which comes first among the columns. Reporting the
  // first failure met while writing would name the wrong one.
  const std::string_view sql =
      "SELECT name AS diners_json, diner_json, id FROM t WHERE id IN ('r2', 'r3') ORDER BY id";
  auto expected = through_json(sql, DinerText::refuse);
  auto actual = through_text(sql, DinerText::refuse);
  ASSERT_FALSE(expected);
  ASSERT_FALSE(actual);
  EXPECT_EQ(actual.error(), expected.error());
  // With null asked for, neither route fails on the same rows, so both results can be read
  // directly.
  EXPECT_EQ(*through_text(sql, DinerText::as_null), *through_json(sql, DinerText::as_null));
}

TEST_F(RowText, ExtraKeysTakeTheirPlaceAndReplaceColumns) {
  auto stmt = conn_->prepare("SELECT id, qty AS zeta, name AS items FROM t WHERE id = 'r4'");
  ASSERT_TRUE(stmt);
  // The plan needs the statement's column names but no row, so it is built before the first step.
  // The extra key items has the same name as a column and takes its place.
  const RowTextPlan plan(*stmt, {"items", "b", "subTotal"});
  // Moves to the row of r4; append reads the values of the row the statement stands on.
  ASSERT_TRUE(*stmt->step());
  std::string out;
  // The callback gets the position in the list of extra keys, not the position in the output: b is
  // number 1 although it is written first. It must append one complete JSON value.
  auto written = plan.append(out, *stmt, DinerText::refuse, [](std::size_t extra, std::string& text) {
    if (extra == 0) text += "[1,2]";
    if (extra == 1) append_json_string(text, "b");
    if (extra == 2) append_json_float(text, -0.0);
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(out, R"({"b":"b","id":"r4","items":[1,2],"subTotal":-0.0,"zeta":0})");

  // A captured row writes the same.
  auto rows = conn_->query("SELECT id, qty AS zeta, name AS items FROM t WHERE id = 'r4'");
  ASSERT_TRUE(rows);
  std::string from_row;
  // The plan built from the statement also serves a captured row, since the columns are the same.
  ASSERT_TRUE(plan.append(from_row, (*rows)[0], DinerText::refuse, [](std::size_t extra, std::string& text) {
    text += extra == 0 ? "[1,2]" : extra == 1 ? "\"b\"" : "-0.0";
  }));
  EXPECT_EQ(from_row, out);
}

TEST_F(RowText, CapturedRowsWriteWhatTheirStatementWrites) {
  const std::string_view sql = "SELECT * FROM t ORDER BY id";
  auto rows = conn_->query(sql);
  ASSERT_TRUE(rows);
  // Built once from the column names and used for all rows, as the layout does not depend on the
  // values.
  const RowTextPlan plan(rows->columns());
  std::string out = "[";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // The plan writes one object at a time, so the brackets and commas of the array are left to
    // the caller.
    if (i > 0) out += ',';
    ASSERT_TRUE(plan.append(out, (*rows)[i], DinerText::as_null));
  }
  out += ']';
  EXPECT_EQ(out, *through_json(sql, DinerText::as_null));
}

TEST_F(RowText, AMissingTableIsAnEmptyArrayOnlyWhenAsked) {
  std::string out;
  auto failed = append_rows_json(out, *conn_, "SELECT * FROM nowhere");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), query_json_objects(*conn_, "SELECT * FROM nowhere").error());
  EXPECT_TRUE(out.empty());
  // The missing table adds [] to the text and the missing column below adds another, hence [][] at
  // the end. A syntax error is still a failure, so a mistyped statement is not taken for an absent
  // table.
  ASSERT_TRUE(append_rows_json_if_present(out, *conn_, "SELECT * FROM nowhere"));
  auto missing_column = append_rows_json_if_present(out, *conn_, "SELECT missing_col FROM t");
  ASSERT_TRUE(missing_column) << missing_column.error();
  EXPECT_EQ(out, "[][]");
  EXPECT_FALSE(append_rows_json_if_present(out, *conn_, "SELEC oops"));
}

TEST_F(RowText, APlanFollowsASchemaChangeThatGivesTheSameTextOtherColumns) {
  // The text runs warm (statement and plan kept) before each change, then
  // again on the changing connection and on another one, whose kept
  // statement SQLite compiles again only at its first step.
  const std::string_view changes[] = {
      "ALTER TABLE s ADD COLUMN is_new INTEGER DEFAULT 1",
      "ALTER TABLE s RENAME COLUMN b TO diner_json",
      "ALTER TABLE s RENAME COLUMN a TO a_b",
      "ALTER TABLE s DROP COLUMN b",
      "DROP TABLE s; CREATE TABLE s (z, a, is_b); INSERT INTO s VALUES (1, 'x', 0), (2, NULL, 2)",
  };
  const std::string_view sql = "SELECT * FROM s";
  auto other = Connection::open(dir_.path() / "epos.db");
  ASSERT_TRUE(other) << other.error();
  // Compares both routes on one connection in both diner modes, with errors compared as well as
  // texts.
  const auto same_as_json = [&](Connection& conn, std::string_view when) {
    for (DinerText diner : {DinerText::refuse, DinerText::as_null}) {
      // The text first: it takes the kept statement before anything steps it.
      std::string text;
      auto written = append_rows_json(text, conn, sql, {}, diner);
      auto objects = query_json_objects(conn, sql, {}, diner);
      ASSERT_EQ(written.has_value(), objects.has_value()) << when;
      if (objects) {
        EXPECT_EQ(text, write_json(Json(std::move(*objects)))) << when;
      } else {
        EXPECT_EQ(written.error(), objects.error()) << when;
      }
    }
  };
  for (std::string_view change : changes) {
    // Each change starts from the same two columns, whatever the previous one left behind.
    ASSERT_TRUE(
        conn_->execute_batch("DROP TABLE IF EXISTS s; CREATE TABLE s (a INTEGER, b TEXT); "
                             "INSERT INTO s VALUES (1, '{\"k\":1}'), (2, 'two')"));
    for (int warm = 0; warm < 3; ++warm) {
      same_as_json(*conn_, "before");
      same_as_json(*other, "before");
    }
    std::shared_ptr<const RowTextPlan> before;
    {
      // The inner block ends the statement's use before the schema changes, so the connection
      // keeps it for the next prepare of the same text.
      auto stmt = other->prepare(sql);
      ASSERT_TRUE(stmt && *stmt->step());
      before = row_text_plan_of(*stmt);
      EXPECT_EQ(row_text_plan_of(*stmt), before) << "one plan per text";
    }  // back to the cache, compiled under the old schema

    ASSERT_TRUE(conn_->execute_batch(change)) << change;
    // The other connection goes first: its kept statement still has the old columns, and a plan
    // chosen before the first step would write the wrong keys.
    same_as_json(*other, change);
    same_as_json(*conn_, change);
    auto stmt = other->prepare(sql);
    // The step comes before the plan is asked for, because it is what makes SQLite compile the
    // statement again and bring its columns up to date.
    ASSERT_TRUE(stmt && *stmt->step());
    const auto after = row_text_plan_of(*stmt);
    // Holding before keeps the old plan alive, so a new plan cannot land at its address and the
    // comparison of pointers is reliable.
    EXPECT_NE(after, before) << change;
    EXPECT_EQ(after->column_count(), static_cast<std::size_t>(stmt->column_count())) << change;
  }
}

TEST(JsonText, StringsIntegersAndFloatsAreTheWritersBytes) {
  // The explicit length 12 keeps the NUL and what follows it, which a plain literal would cut off.
  // The last four are not valid UTF-8: a stray byte, an encoded surrogate, a two-byte character
  // cut short at the end, and one whose second byte is an ordinary bracket.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" back \\ slash",
      std::string("nul \0 inside", 12),
      "\b\f\n\r\t\x01\x1f\x7f",
      "Crème brûlée ✓ 😀",
      "\xff bad",
      "\xed\xa0\x80 surrogate",
      "\xc3",
      "a\xc3(b",
  };
  for (const std::string& text : texts) {
    std::string out = "x";
    append_json_string(out, text);
    std::string expected = "x";
    expected += write_json(Json(text));
    EXPECT_EQ(out, expected) << text;
  }
  const std::int64_t integers[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t value : integers) {
    std::string out;
    append_json_int(out, value);
    EXPECT_EQ(out, write_json(Json(value)));
  }
  // The sum 0.1 + 0.2 needs 17 digits, 0.30000000000000004, to read back as the same double.
  // Comparing texts also works for NaN, which never equals itself as a number.
  const double floats[] = {0.0,
                           -0.0,
                           4.0,
                           4.35,
                           0.1 + 0.2,
                           1e100,
                           1e-300,
                           -2.5e-7,
                           123456789012345678.0,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(),
                           std::nan("")};
  for (double value : floats) {
    std::string out;
    append_json_float(out, value);
    EXPECT_EQ(out, write_json(Json(value))) << value;
    // Ties format_float to the same bytes, so the three ways of writing a REAL cannot drift apart.
    EXPECT_EQ(out, format_float(value));
  }
}

}  // namespace
// The binary list reads back through json_each as exactly the ids it was
// given, in order, whatever their bytes and at every width of a header.
TEST_F(RowText, AnIdBlobReadsBackAsItsIdsByteForByte) {
  // The lengths sit on the edges of SQLite's binary JSON header: up to 11 bytes the size fits in
  // the first byte, 12 to 255 take one more, 256 to 65535 two, and larger ones four. The 300 equal
  // ids make the array itself long, 300 times 38 bytes or 11400, and show that duplicates are
  // kept.
  const std::vector<std::string> cases[] = {
      {"a"},
      {"", "b\"c", "back\\slash", "\xC3\xA9", std::string("nul\0in", 6), "\xff\xfe"},
      {std::string(11, 'x'), std::string(12, 'y'), std::string(255, 'z'), std::string(256, 'w')},
      {std::string(65535, 'm'), std::string(65536, 'n'), "tail"},
      std::vector<std::string>(300, "00000000-0000-4000-8000-000000000000"),
  };
  for (const auto& ids : cases) {
    IdListBlob list;
    EXPECT_TRUE(list.empty());
    for (const auto& id : ids) list.add(id);
    EXPECT_FALSE(list.empty());
    // take() is called on an rvalue and hands over the blob, so the list is finished at this
    // point. The key is the array index, and ordering by it lets the rows be compared with ids by
    // position.
    auto rows =
        conn_->query("SELECT value, typeof(value) FROM json_each(?) ORDER BY key", {std::move(list).take()});
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Ids must come back as text and not as blobs, even when their bytes are not valid UTF-8.
      EXPECT_EQ((*rows)[i].get_text(1).value_or(""), "text");
      const auto value = (*rows)[i].get_text(0);
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(*value, ids[i]) << "id " << i << " of " << ids.size();
    }
  }
  // An empty list is an empty array.
  auto rows = conn_->query("SELECT count(*) FROM json_each(?)", {IdListBlob().take()});
  // A list that was never added to must still yield a blob json_each accepts, with a count of 0
  // and not an error.
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0].get_int(0).value_or(-1), 0);
}

}  // namespace tavolin::server
