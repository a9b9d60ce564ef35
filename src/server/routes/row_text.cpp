/*
 * Writes query rows as JSON text in two stages: RowTextPlan works out keys, order and value kinds
 * once from the column names, then write walks that plan for each row. One write serves both a
 * live statement and a stored Row, so exactly one of its two pointers is set, and the value rules
 * exist in two forms that must agree. append_rows_json drives the plan over a whole result and
 * cuts the text back on failure. append_rows_json_if_present relies on that cut, since it then
 * appends its own empty array to the same text.
 */
#include "server/routes/row_text.h"

#include "common/utf8.h"

#include <sqlite3.h>

#include <map>
#include <utility>
#include <variant>

namespace tavolin::server {
namespace {

// The general rule for a value: its storage class, null for what the JSON
// conversion refuses (infinite REAL, TEXT that is not UTF-8) and for BLOBs.
void append_general(std::string& out, sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return append_json_int(out, sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: return append_json_float(out, sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // The byte count is asked for after sqlite3_column_text, so it is that of the UTF-8 form,
      // and using it keeps embedded zero bytes. The view is valid only until the statement moves
      // on, so it is copied into the output at once.
      const std::string_view view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      if (!is_utf8(view)) break;
      return append_json_string(out, view);
    }
    default: break;
  }
  out += "null";
}

// Counterpart of the statement form for stored rows; a change to one must be made in the other, or
// the same row would be written differently by the two append paths.
void append_general(std::string& out, const SqlValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return append_json_int(out, *integer);
  if (const auto* real = std::get_if<double>(&value)) return append_json_float(out, *real);
  if (const auto* text = std::get_if<std::string>(&value); text && is_utf8(*text)) {
    return append_json_string(out, *text);
  }
  out += "null";
}

}  // namespace

RowTextPlan::RowTextPlan(const std::vector<std::string>& column_names,
                         std::initializer_list<std::string_view> extra_keys)
    : column_count_(column_names.size()) {
  // Keyed as a Json object is, so the order and the replacements are its own.
  std::map<std::string, Member> by_key;
  for (std::size_t i = 0; i < column_names.size(); ++i) {
    const std::string& name = column_names[i];
    if (name == "diner_json" || name == "diners_json") {
      // The index is the position in diners_, not the column, so it is taken before the push_back.
      // An entry stays in diners_ even if a later column or extra key replaces its member, so it
      // is still parsed and can still refuse the row.
      by_key[name == "diner_json" ? "diner" : "diners"] = {{}, Kind::diner, diners_.size()};
      diners_.push_back({i, name});
      continue;
    }
    // When two columns give the same key, the assignment keeps the later one.
    by_key[camel_case_key(name)] = {{}, is_flag_column(name) ? Kind::flag : Kind::general, i};
  }
  std::size_t extra = 0;
  // Runs after the columns, which is what lets an extra key replace one. Numbers follow the order
  // of the list, not the sorted output: with {"subTotal", "extras"}, subTotal is 0 although extras
  // is written first.
  for (std::string_view key : extra_keys) by_key[std::string(key)] = {{}, Kind::extra, extra++};
  members_.reserve(by_key.size());
  for (auto& [key, member] : by_key) {
    // The key is escaped once here, so write only copies the prefix for each row.
    append_json_string(member.prefix, key);
    member.prefix += ':';
    members_.push_back(std::move(member));
  }
}

RowTextPlan::RowTextPlan(const Statement& stmt, std::initializer_list<std::string_view> extra_keys)
    : RowTextPlan(
          [&stmt] {
            std::vector<std::string> names;
            names.reserve(static_cast<std::size_t>(stmt.column_count()));
            for (int i = 0; i < stmt.column_count(); ++i) names.push_back(stmt.column_name(i));
            return names;
          }(),
          extra_keys) {}

std::expected<void, std::string> RowTextPlan::write(std::string& out, const Statement* stmt,
                                                    const Row* row, DinerText diner,
                                                    const ExtraWriter& extra) const {
  const auto value_at = [&](std::size_t column) {
    return stmt ? stmt->column(static_cast<int>(column)) : row->values()[column];
  };
  // Diner columns first and in column order, so that a refused row fails
  // with the first of them and before anything is written.
  std::vector<Json> diners;
  if (!diners_.empty()) {
    diners.reserve(diners_.size());
    for (const DinerColumn& column : diners_) {
      auto parsed = diner_column_value(value_at(column.column), column.name, column.column);
      if (!parsed && diner == DinerText::refuse) return std::unexpected(std::move(parsed.error()));
      // A tolerated failure still takes its slot as null; skipping it would shift the later
      // entries away from their member indexes.
      diners.push_back(parsed ? std::move(*parsed) : Json(nullptr));
    }
  }
  out += '{';
  bool first = true;
  for (const Member& member : members_) {
    if (!first) out += ',';
    first = false;
    out += member.prefix;
    switch (member.kind) {
      case Kind::extra:
        extra.call(extra.target, member.index, out);
        break;
      case Kind::diner:
        out += write_json(diners[member.index]);
        break;
      case Kind::flag:
        if (stmt) {
          const int type = sqlite3_column_type(stmt->handle(), static_cast<int>(member.index));
          // NULL needs no branch of its own, since sqlite3_column_int64 returns 0 for it and the
          // flag is written as false.
          if (type == SQLITE_NULL || type == SQLITE_INTEGER) {
            out += sqlite3_column_int64(stmt->handle(), static_cast<int>(member.index)) != 0 ? "true"
                                                                                             : "false";
            break;
          }
        } else {
          const SqlValue& value = row->values()[member.index];
          if (std::holds_alternative<std::monostate>(value)) {
            out += "false";
            break;
          }
          if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            out += *integer != 0 ? "true" : "false";
            break;
          }
        }
        // Flags of another type are written by their own value: one stored as the text yes comes
        // out as a JSON string, not a boolean.
        [[fallthrough]];
      case Kind::general:
        if (stmt) {
          append_general(out, stmt->handle(), static_cast<int>(member.index));
        } else {
          append_general(out, row->values()[member.index]);
        }
        break;
    }
  }
  out += '}';
  return {};
}

std::expected<void, std::string> append_rows_json(std::string& out, Connection& conn,
                                                  std::string_view sql,
                                                  const std::vector<SqlValue>& params,
                                                  DinerText diner) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(std::move(bound.error()));
  // Column names are known before the first step, so one plan serves every row, and a result
  // without rows still gives an empty array.
  const RowTextPlan plan(*stmt);
  // The output may already hold the caller's text; going back to this length removes the bracket
  // and any rows written since, and nothing before them.
  const std::size_t mark = out.size();
  out += '[';
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    // An error and the end of the rows both land here, but only the end leaves the loop to close
    // the bracket.
    if (!more || !*more) {
      if (more) break;
      out.resize(mark);
      return std::unexpected(std::move(more.error()));
    }
    if (!first) out += ',';
    if (auto written = plan.append(out, *stmt, diner); !written) {
      out.resize(mark);
      return written;
    }
  }
  out += ']';
  return {};
}

std::expected<void, std::string> append_rows_json_if_present(std::string& out, Connection& conn,
                                                             std::string_view sql,
                                                             const std::vector<SqlValue>& params,
                                                             DinerText diner) {
  auto written = append_rows_json(out, conn, sql, params, diner);
  if (!written && is_missing_schema_error(written.error())) {
    out += "[]";
    return {};
  }
  return written;
}

}  // namespace tavolin::server
