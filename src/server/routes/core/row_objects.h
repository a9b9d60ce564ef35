#pragma once
// Rows as the JSON devices receive: reading stored JSON lists, the one
// conversion of a result row into an object, the members of bodies and
// converted rows, and the identifier lists with which the routes fetch and
// join child rows.
//
// Row objects (`row_to_json_object`):
//   - keys are the column names in camelCase: an underscore is dropped and
//     upper-cases the next character (`tab_item_id` → `tabItemId`, `a__b` →
//     `aB`, `_id` → `Id`, `x_` → `x`); other characters pass unchanged;
//   - columns named `is_*` or `has_*`, and the seven flag columns of
//     `pos_profile` (kFlagColumns), holding INTEGER or NULL become booleans
//     (NULL is false); holding anything else they follow the general rule;
//   - `diner_json` and `diners_json` are parsed and emitted as `diner` and
//     `diners` (NULL gives null);
//   - every other value follows its storage class, through the system's one
//     column conversion (sql_value_to_json), except that what that
//     conversion refuses (an infinite REAL, TEXT that is not UTF-8) and BLOBs
//     become null: a device never receives bytes or half a row.
// Every object is a `Json`, so keys are written in ascending byte order; a
// later column whose key equals an earlier one replaces it.
#include "common/db.h"
#include "common/json.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavolin::server {

// The JSON array held by `text` (as stored in a database column), with only
// whitespace around it. Fails with the reader's text, e.g. "trailing
// characters at line 1 column 7"; never gives a partial list.
std::expected<std::vector<Json>, std::string> parse_json_array(std::string_view text);

// As parse_json_array, but every element must be a JSON text ("invalid type:
// integer `1`, expected a string at line 1 column 6" otherwise).
std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view text);

inline constexpr std::array<std::string_view, 7> kFlagColumns = {
    "manual_z_only",
    "barcode_enabled",
    "setup_completed",
    "show_tax_breakdown",
    "service_charge_enabled",
    "auto_accept_online_orders",
    "audit_trail_visible_to_staff",
};

// What a diner column that does not hold a JSON text does to its row.
enum class DinerText {
  refuse,   // the row fails with a "Failed to decode {column} as ..." text
  as_null,  // the row shows null under `diner`/`diners` and converts otherwise
};

// `tab_item_id` → `tabItemId`, as described at the top.
std::string camel_case_key(std::string_view column);

// Whether a column holding INTEGER or NULL is shown as a boolean.
bool is_flag_column(std::string_view name);

// The parsed value of a diner column (`name`, at `index` in its row): null
// for NULL; fails with the "Failed to decode {name} as ..." text when the
// value is not UTF-8 text holding one JSON value.
std::expected<Json, std::string> diner_column_value(const SqlValue& value, std::string_view name,
                                                    std::size_t index);

// The object of one row, as described at the top. Fails only on a diner
// column under DinerText::refuse.
std::expected<Json, std::string> row_to_json_object(const Row& row, DinerText diner = DinerText::refuse);

// Runs `sql` with `params` on `conn` and converts every row; the first row
// that fails to convert fails the whole fetch.
std::expected<std::vector<Json>, std::string> query_json_objects(Connection& conn, std::string_view sql,
                                                                 const std::vector<SqlValue>& params = {},
                                                                 DinerText diner = DinerText::refuse);

// The `id` of each value that is an object with a text `id`, in order,
// duplicates kept; other values are skipped.
std::vector<std::string> collect_ids(const std::vector<Json>& values);

// The member `key` of `object`; null when it is absent or `object` is not
// an object. Bodies and converted rows are read this way: a missing key and
// a value of another type both take the reader's default.
const Json& json_member(const Json& object, std::string_view key);
// That member when it is a text; none otherwise.
std::optional<std::string> text_member(const Json& object, std::string_view key);

// The elements of `array` that are texts, in order; a value that is not an
// array gives none.
std::vector<std::string> collect_string_ids(const Json& array);

// The one bound value by which a statement takes a list of ids of any
// length: the JSON array of the texts, read in SQL as
// `IN (SELECT value FROM json_each(?))`. SQLite's limit on bound parameters
// never applies, and the statement text is the same however many ids.
SqlValue id_list_param(const std::vector<std::string>& ids);

// How many rows a statement taking `ids` through id_list_param matches when
// each id names one row: the ids without their repeats.
std::int64_t distinct_count(const std::vector<std::string>& ids);

// A text that may be missing, bound as NULL when it is.
SqlValue optional_text(const std::optional<std::string>& value);

// The integer in the first column of the first row of `sql` (a COUNT), 0 when
// it gives no row.
std::expected<std::int64_t, std::string> query_count(Connection& conn, std::string_view sql,
                                                     const std::vector<SqlValue>& params);

// The text of id_list_param written one id at a time, for ids read from rows
// rather than held in a vector.
class IdListText {
 public:
  void add(std::string_view id) {
    text_ += text_.empty() ? '[' : ',';
    append_json_string(text_, id);
  }
  // The list; "[]" when no id was added.
  std::string take() && {
    if (text_.empty()) return "[]";
    text_ += ']';
    return std::move(text_);
  }

 private:
  std::string text_;
};

// The same list as IdListText in SQLite's binary JSON (JSONB), bound as a
// blob: json_each walks it without parsing text, which for a tab of many
// items is a good part of reading its view. Each id is stored as raw text,
// byte for byte, so the statement compares exactly the ids it was given.
class IdListBlob {
 public:
  IdListBlob() { blob_.resize(kArrayHeader); }
  void add(std::string_view id);
  bool empty() const { return blob_.size() == kArrayHeader; }
  std::vector<std::uint8_t> take() &&;

 private:
  // The array's header is written last, once its size is known, into room
  // kept for the widest one.
  static constexpr std::size_t kArrayHeader = 9;
  std::vector<std::uint8_t> blob_;
};

// Removes every object element whose `id` is the text `id`; everything else
// keeps its place. A value that is not an array is left alone.
void remove_by_id(Json& array, std::string_view id);

// Parent id → that parent's children in query order.
using GroupMap = std::unordered_map<std::string, std::vector<Json>>;

// Appends each row to the group of its text `link_key`; a row whose link is
// missing or not a text is dropped.
void group_by(GroupMap& groups, std::vector<Json> rows, std::string_view link_key);

// The group of `parent`'s text `id` (the empty text when it has none), taken
// out of `groups`, so each group goes to one parent at most; empty when none.
std::vector<Json> take_group(GroupMap& groups, const Json& parent);

// For each parent in order, stores its taken group under `key` (an array,
// empty when none); a parent that is not an object is passed on unchanged.
std::vector<Json> attach_children(std::vector<Json> parents, GroupMap& groups, std::string_view key);

// Adds the `id` column (read as text) of each row. Fails with the row's
// typed-read text when an `id` is not text.
std::expected<void, std::string> collect_row_ids(const Rows& rows, std::set<std::string>& ids);

// The size rows whose `name` equals the item's text `sizeName` (the empty
// text when it has none), in order. Fails when a `name` is not text.
std::expected<Rows, std::string> filter_size_rows(const Rows& sizes, const Json& item);

// True for SQLite's "no such table" and "no such column": what an older
// database, made before a table or column existed, answers.
bool is_missing_schema_error(std::string_view error);

// query_json_objects for a statement a read route can answer without: a
// table or column an older database lacks gives no rows; any other failure
// (busy, I/O, corruption) is passed on, so a device never takes a passing
// error for an empty list.
std::expected<std::vector<Json>, std::string> query_json_objects_if_present(
    Connection& conn, std::string_view sql, const std::vector<SqlValue>& params = {});
// The same for rows read by their columns' types.
std::expected<Rows, std::string> query_rows_if_present(Connection& conn, std::string_view sql,
                                                       const std::vector<SqlValue>& params = {});

// Typed reads of one column for the row views that name their keys: NULL
// reads as the empty text, 0 or 0.0; none when the row has no such column or
// its value is of another storage class (TEXT that is not UTF-8 included).
// A REAL read takes REAL only.
std::optional<std::string> view_text(const Row& row, std::string_view column);
std::optional<std::int64_t> view_int(const Row& row, std::string_view column);
std::optional<double> view_real(const Row& row, std::string_view column);

}  // namespace tavolin::server
