/*
 * Turns SQL result rows into JSON objects with camel-case keys and joins parent and child rows
 * into nested JSON. A query's column names are worked out into conversion rules once, then each
 * row runs through them. Ids collected from the resulting objects can be bound as one list
 * parameter for a follow-up query, whose rows are grouped by their link key and then moved under
 * their parents. Grouping has to come before attaching, because attaching empties the group map as
 * it goes. Database and decoding failures travel back as error texts, while the small lookup
 * helpers answer absence with null, nullopt or an empty list.
 */
#include "server/routes/core/row_objects.h"

#include "common/json_reader.h"
#include "common/propagate.h"
#include "common/sql_params.h"
#include "common/utf8.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

namespace tavolin::server {
namespace {

// Upper case of the alphabets a column name may plausibly use (Latin, Greek,
// Cyrillic), with the one common mapping to two characters (ß → SS); other
// characters are kept. Column names of this system are ASCII.
void push_upper(char32_t c, std::string& out) {
  if (c >= 'a' && c <= 'z') return append_utf8(out, c - 0x20);
  if (c == 0xDF) return void(out.append("SS"));
  // The micro sign and ÿ have their capitals outside the Latin-1 block, so the subtraction of 0x20
  // below would give wrong characters for them.
  if (c == 0xB5) return append_utf8(out, 0x39C);
  if (c == 0xFF) return append_utf8(out, 0x178);
  if (c == 0x17F) return out.push_back('S');
  // 0xF7 is the division sign, which sits among the lower-case letters but has no case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return append_utf8(out, c - 0x20);
  if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149) {
    // In this block capital and small letters alternate, normally with the capital on the even
    // code. In these two stretches the capital is odd: 0x17A becomes 0x179, while 0x101 becomes
    // 0x100.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 0) : (c % 2 == 1)) return append_utf8(out, c - 1);
    return append_utf8(out, c);
  }
  // Final sigma shares its capital with the ordinary sigma; subtracting 0x20 would land on the
  // unassigned 0x3A2.
  if (c == 0x3C2) return append_utf8(out, 0x3A3);
  if (c >= 0x3B1 && c <= 0x3C9) return append_utf8(out, c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return append_utf8(out, c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return append_utf8(out, c - 0x50);
  append_utf8(out, c);
}

// Never fails: a blob, or a value that sql_value_to_json refuses, becomes JSON null, so one odd
// column does not cost the caller the whole row.
Json general_value(const SqlValue& value, std::string_view name, std::size_t index) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(value)) return Json(nullptr);
  auto json = sql_value_to_json(value, name, static_cast<int>(index));
  return json ? std::move(*json) : Json(nullptr);
}

}  // namespace

bool is_flag_column(std::string_view name) {
  return name.starts_with("is_") || name.starts_with("has_") ||
         std::find(kFlagColumns.begin(), kFlagColumns.end(), name) != kFlagColumns.end();
}

// Parses a column that holds JSON text. SQL NULL gives JSON null; another storage class, invalid
// UTF-8 and malformed JSON each give an error text naming the column. `index` serves only the
// UTF-8 message.
std::expected<Json, std::string> diner_column_value(const SqlValue& value, std::string_view name,
                                                    std::size_t index) {
  if (std::holds_alternative<std::monostate>(value)) return Json(nullptr);
  const auto* text = std::get_if<std::string>(&value);
  if (!text) {
    return std::unexpected(format_column_text(
        name, "TEXT", "mismatched types; the stored value is " + std::string(storage_class_name(value))));
  }
  if (auto error = utf8_error(*text)) {
    return std::unexpected(format_column_text(
        name, "TEXT", "error occurred while decoding column " + std::to_string(index) + ": " + *error));
  }
  JsonReader reader(*text);
  auto parsed = reader.read_value();
  // A complete value followed by further text is refused too, so `{} x` fails although its first
  // value parses.
  if (parsed) {
    if (auto end = reader.read_end(); !end) parsed = std::unexpected(std::move(end.error()));
  }
  if (!parsed) return std::unexpected(format_column_text(name, "JSON", parsed.error().describe()));
  return std::move(*parsed);
}

// Drops each underscore and raises the character after it: `opened_at` gives `openedAt`, `a__b`
// gives `aB`, a leading underscore raises the first letter, and a trailing one just disappears.
std::string camel_case_key(std::string_view column) {
  std::string key;
  key.reserve(column.size());
  bool upper_next = false;
  for (std::size_t i = 0; i < column.size();) {
    const auto sequence = read_utf8(column.substr(i));
    // A byte that is not valid UTF-8 is copied as it stands and uses up a pending capital;
    // advancing by one byte lets decoding pick up again at the next.
    if (!sequence.valid) {
      key.push_back(column[i]);
      upper_next = false;
      ++i;
      continue;
    }
    const char32_t c = sequence.code_point;
    i += sequence.length;
    if (c == '_') {
      upper_next = true;
      continue;
    }
    if (upper_next) {
      push_upper(c, key);
    } else {
      append_utf8(key, c);
    }
    upper_next = false;
  }
  return key;
}

namespace {

// How each column of a result converts, worked out once per statement rather
// than once per row.
struct ColumnRule {
  enum class Kind { general, flag, diner } kind = Kind::general;
  std::string key;
};

std::vector<ColumnRule> column_rules(const std::vector<std::string>& names) {
  std::vector<ColumnRule> rules;
  rules.reserve(names.size());
  for (const std::string& name : names) {
    // These two get fixed keys, since the general rule would give `dinerJson` and `dinersJson`.
    if (name == "diner_json" || name == "diners_json") {
      rules.push_back({ColumnRule::Kind::diner, name == "diner_json" ? "diner" : "diners"});
    } else {
      rules.push_back(
          {is_flag_column(name) ? ColumnRule::Kind::flag : ColumnRule::Kind::general, camel_case_key(name)});
    }
  }
  return rules;
}

// `rules` must come from this row's own column names, in the same order, as both are read by the
// same index. If two columns yield the same key, the later one overwrites the earlier.
std::expected<Json, std::string> convert_row(const Row& row, const std::vector<ColumnRule>& rules,
                                             DinerText diner) {
  Json object = Json::object();
  const auto& names = row.names();
  const auto& values = row.values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const SqlValue& value = values[i];
    const ColumnRule& rule = rules[i];
    if (rule.kind == ColumnRule::Kind::diner) {
      auto parsed = diner_column_value(value, names[i], i);
      // Under `refuse` an unreadable diner fails the row; otherwise it is shown as null and the
      // other columns survive.
      if (!parsed && diner == DinerText::refuse) return std::unexpected(std::move(parsed.error()));
      object[rule.key] = parsed ? std::move(*parsed) : Json(nullptr);
      continue;
    }
    // NULL counts as false and an integer as true unless zero. A flag column holding text, a real
    // or a blob falls through to the general conversion and does not become a boolean.
    if (rule.kind == ColumnRule::Kind::flag) {
      if (std::holds_alternative<std::monostate>(value)) {
        object[rule.key] = false;
        continue;
      }
      if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        object[rule.key] = *integer != 0;
        continue;
      }
    }
    object[rule.key] = general_value(value, names[i], i);
  }
  return object;
}

}  // namespace

std::expected<Json, std::string> row_to_json_object(const Row& row, DinerText diner) {
  return convert_row(row, column_rules(row.names()), diner);
}

// All or nothing: the first row that fails to convert discards the objects already built and
// returns its error.
std::expected<std::vector<Json>, std::string> query_json_objects(Connection& conn, std::string_view sql,
                                                                 const std::vector<SqlValue>& params,
                                                                 DinerText diner) {
  auto rows = conn.query(sql, params);
  RETURN_IF_ERROR(rows);
  const auto rules = column_rules(rows->columns());
  std::vector<Json> objects;
  objects.reserve(rows->size());
  for (const Row& row : *rows) {
    auto object = convert_row(row, rules, diner);
    RETURN_IF_ERROR(object);
    objects.push_back(std::move(*object));
  }
  return objects;
}

// Keeps order and duplicates; values that are not objects, or whose id is not a string, are
// skipped silently, so the result can be shorter than the input.
std::vector<std::string> collect_ids(const std::vector<Json>& values) {
  std::vector<std::string> ids;
  ids.reserve(values.size());
  for (const Json& value : values) {
    if (!value.is_object()) continue;
    auto id = value.find("id");
    if (id != value.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// Returns a reference into `object`, or to a shared static null, so the caller must keep `object`
// alive while using it. A missing key and a stored null look the same.
const Json& json_member(const Json& object, std::string_view key) {
  static const Json absent;
  if (!object.is_object()) return absent;
  auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::vector<std::string> collect_string_ids(const Json& array) {
  std::vector<std::string> ids;
  if (!array.is_array()) return ids;
  for (const Json& element : array) {
    if (element.is_string()) ids.push_back(element.get<std::string>());
  }
  return ids;
}

// The text write_json gives for the array of the ids, without building it.
SqlValue id_list_param(const std::vector<std::string>& ids) {
  IdListText list;
  for (const std::string& id : ids) list.add(id);
  return std::move(list).take();
}

// The set holds views into `ids`, so no text is copied: `a`, `b`, `a` gives 2. Comparing this with
// a count of rows found is unaffected by repeated ids.
std::int64_t distinct_count(const std::vector<std::string>& ids) {
  return std::ssize(std::set<std::string_view>(ids.begin(), ids.end()));
}

// An absent value binds as SQL NULL, which stays distinct from an empty text.
SqlValue optional_text(const std::optional<std::string>& value) {
  if (!value) return std::monostate{};
  return *value;
}

// Reads the first column of the first row; a query that returns no row counts as 0, not as a
// failure.
std::expected<std::int64_t, std::string> query_count(Connection& conn, std::string_view sql,
                                                     const std::vector<SqlValue>& params) {
  auto row = conn.query_optional(sql, params);
  RETURN_IF_ERROR(row);
  if (!*row) return 0;
  return (*row)->get_int(0);
}

namespace {

// JSONB element types (the low four bits of a header's first byte).
constexpr std::uint8_t kJsonbTextRaw = 10;
constexpr std::uint8_t kJsonbArray = 11;

// The header of an element of `type` with `size` bytes of payload, written
// at `out`: the size in the first byte's upper four bits up to 11, else in
// 1, 2, 4 or 8 big-endian bytes after it (codes 12 to 15). Its length.
std::size_t write_jsonb_header(std::uint8_t* out, std::uint8_t type, std::uint64_t size) {
  if (size <= 11) {
    out[0] = static_cast<std::uint8_t>(type | (size << 4));
    return 1;
  }
  int bytes = 8;
  std::uint8_t code = 15;
  if (size <= 0xff) {
    bytes = 1, code = 12;
  } else if (size <= 0xffff) {
    bytes = 2, code = 13;
  } else if (size <= 0xffffffff) {
    bytes = 4, code = 14;
  }
  out[0] = static_cast<std::uint8_t>(type | (code << 4));
  for (int i = 0; i < bytes; ++i) out[1 + i] = static_cast<std::uint8_t>(size >> (8 * (bytes - 1 - i)));
  return 1 + static_cast<std::size_t>(bytes);
}

}  // namespace

// Appends the id as a raw text element, a form that needs no escaping, so its bytes are copied
// unchanged after the header.
void IdListBlob::add(std::string_view id) {
  std::uint8_t header[9];
  const std::size_t length = write_jsonb_header(header, kJsonbTextRaw, id.size());
  blob_.insert(blob_.end(), header, header + length);
  blob_.insert(blob_.end(), id.begin(), id.end());
}

// The array header depends on the total payload size, known only now. `blob_` starts with
// kArrayHeader reserved bytes; the header is written right up against the first element and the
// unused bytes before it are erased. With 5 bytes of elements the header is the one byte 0x5B. The
// object is used up afterwards.
std::vector<std::uint8_t> IdListBlob::take() && {
  std::uint8_t header[9];
  const std::size_t length = write_jsonb_header(header, kJsonbArray, blob_.size() - kArrayHeader);
  const std::size_t start = kArrayHeader - length;
  std::copy(header, header + length, blob_.begin() + static_cast<std::ptrdiff_t>(start));
  blob_.erase(blob_.begin(), blob_.begin() + static_cast<std::ptrdiff_t>(start));
  return std::move(blob_);
}

// Removes every object whose string id equals `id`, not just the first, and keeps the order of the
// rest. Elements without a string id stay, and a value that is not an array is left untouched.
void remove_by_id(Json& array, std::string_view id) {
  if (!array.is_array()) return;
  Json kept = Json::array();
  for (Json& element : array) {
    if (element.is_object()) {
      auto own = element.find("id");
      if (own != element.end() && own->is_string() && own->get_ref<const std::string&>() == id) {
        continue;
      }
    }
    kept.push_back(std::move(element));
  }
  array = std::move(kept);
}

// Appends to groups that may already exist, keeping row order within each group. Rows that are not
// objects or lack a string link are dropped.
void group_by(GroupMap& groups, std::vector<Json> rows, std::string_view link_key) {
  for (Json& row : rows) {
    if (!row.is_object()) continue;
    auto link = row.find(link_key);
    if (link == row.end() || !link->is_string()) continue;
    // The key is copied out first because the row that owns it is moved away on the next line.
    std::string key = link->get<std::string>();
    groups[std::move(key)].push_back(std::move(row));
  }
}

// Hands over the group and erases it, so a second parent with the same id receives an empty list.
std::vector<Json> take_group(GroupMap& groups, const Json& parent) {
  static const std::string kNoId;
  const std::string* key = &kNoId;
  if (parent.is_object()) {
    auto id = parent.find("id");
    if (id != parent.end() && id->is_string()) key = &id->get_ref<const std::string&>();
  }
  auto found = groups.find(*key);
  if (found == groups.end()) return {};
  std::vector<Json> children = std::move(found->second);
  groups.erase(found);
  return children;
}

std::vector<Json> attach_children(std::vector<Json> parents, GroupMap& groups, std::string_view key) {
  for (Json& parent : parents) {
    auto children = take_group(groups, parent);
    // A parent without children still gets the key, with an empty array, so readers need not
    // handle its absence. An existing member under that key is replaced.
    if (parent.is_object()) parent[key] = Json(std::move(children));
  }
  return parents;
}

// Adds to whatever `ids` already holds, so several results can be merged. On failure the ids
// inserted before the bad row remain.
std::expected<void, std::string> collect_row_ids(const Rows& rows, std::set<std::string>& ids) {
  for (const Row& row : rows) {
    auto id = row.get_text("id");
    RETURN_IF_ERROR(id);
    ids.insert(std::move(*id));
  }
  return {};
}

// Keeps the rows whose name equals the item's `sizeName` exactly, under the same columns. Without
// a string `sizeName` the comparison is with an empty name. One unreadable name fails the whole
// call, even if another row matched.
std::expected<Rows, std::string> filter_size_rows(const Rows& sizes, const Json& item) {
  std::string wanted;
  if (item.is_object()) {
    auto size = item.find("sizeName");
    if (size != item.end() && size->is_string()) wanted = size->get<std::string>();
  }
  Rows kept(std::make_shared<const std::vector<std::string>>(sizes.columns()));
  for (const Row& row : sizes) {
    auto name = row.get_text("name");
    RETURN_IF_ERROR(name);
    if (*name == wanted) kept.push_back(row.values());
  }
  return kept;
}

// Recognises SQLite's message texts by substring, since the error arrives as plain text without a
// code.
bool is_missing_schema_error(std::string_view error) {
  return error.find("no such table: ") != std::string_view::npos ||
         error.find("no such column: ") != std::string_view::npos;
}

// Lets a query on a table or column the database does not have answer as an empty list; other
// errors pass through unchanged.
std::expected<std::vector<Json>, std::string> query_json_objects_if_present(
    Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  auto rows = query_json_objects(conn, sql, params);
  if (!rows && is_missing_schema_error(rows.error())) return std::vector<Json>{};
  return rows;
}

std::expected<Rows, std::string> query_rows_if_present(Connection& conn, std::string_view sql,
                                                       const std::vector<SqlValue>& params) {
  auto rows = conn.query(sql, params);
  if (!rows && is_missing_schema_error(rows.error())) return Rows{};
  return rows;
}

// NULL reads as an empty text, whereas nullopt means the column is absent, is not text or is not
// valid UTF-8. Callers can thus tell an empty value from an unusable one.
std::optional<std::string> view_text(const Row& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (!value) return std::nullopt;
  if (std::holds_alternative<std::monostate>(*value)) return std::string();
  const auto* text = std::get_if<std::string>(value);
  if (!text || utf8_error(*text)) return std::nullopt;
  return *text;
}

// Follows the same convention with 0 for NULL; a real or a numeric text is not converted and gives
// nullopt.
std::optional<std::int64_t> view_int(const Row& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (!value) return std::nullopt;
  if (std::holds_alternative<std::monostate>(*value)) return 0;
  if (const auto* number = std::get_if<std::int64_t>(value)) return *number;
  return std::nullopt;
}

// Accepts only a value stored as a real: an integer 3 gives nullopt, while NULL gives 0.0.
std::optional<double> view_real(const Row& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (!value) return std::nullopt;
  if (std::holds_alternative<std::monostate>(*value)) return 0.0;
  if (const auto* number = std::get_if<double>(value)) return *number;
  return std::nullopt;
}

}  // namespace tavolin::server
