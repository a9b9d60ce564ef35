#include "common/sql_params.h"

#include "common/propagate.h"
#include "common/statement_rules.h"
#include "common/utf8.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavolin {

SqlValue json_to_sql_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return std::int64_t{value.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(number);
      }
      return static_cast<double>(number);
    }
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return write_json(value);
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return std::monostate{};
}

std::expected<void, std::string> bind_json_params(Statement& stmt, const std::vector<Json>& params) {
  std::vector<SqlValue> values;
  values.reserve(params.size());
  for (const Json& param : params) values.push_back(json_to_sql_value(param));
  return stmt.bind_all(values);
}

std::string format_column_text(std::string_view name, std::string_view type_name, std::string_view error) {
  return fmt::format("Failed to decode {} as {}: {}", name, type_name, error);
}

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = read_utf8(text.substr(i));
    if (sequence.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    // The reported length counts the lead byte and the continuation bytes
    // that were still acceptable before the one that broke the sequence.
    if (!sequence.valid) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", sequence.length, i);
    }
    i += sequence.length;
  }
  return std::nullopt;
}

std::expected<Json, std::string> sql_value_to_json(const SqlValue& value, std::string_view name, int index) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return Json(*integer);
  if (const auto* real = std::get_if<double>(&value)) {
    if (std::isinf(*real)) {
      return std::unexpected(fmt::format("Failed to decode {} as finite REAL", name));
    }
    return Json(*real);
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (auto error = utf8_error(*text)) {
      return std::unexpected(format_column_text(
          name, "TEXT", fmt::format("error occurred while decoding column {}: {}", index, *error)));
    }
    return Json(*text);
  }
  if (const auto* blob = std::get_if<std::vector<std::uint8_t>>(&value)) {
    Json bytes = Json::array();
    try {
      bytes.get_ref<Json::array_t&>().reserve(blob->size());
      for (std::uint8_t byte : *blob) bytes.push_back(byte);
    } catch (...) {
      release_json(bytes);  // as large as the answer; its own destructor would need as much again
      throw;
    }
    return bytes;
  }
  return Json(nullptr);
}

std::string answer_too_large_text() {
  return fmt::format(
      "The answer is larger than {} bytes of JSON, the most one answer may hold; select fewer rows, or "
      "large values in pieces (substr)",
      kMaxAnswerBytes);
}

namespace {

// The bytes a column's value of the current row takes as JSON, read from
// SQLite before the value is copied out: a large BLOB costs as much as its
// JSON before anything of it is made. Texts count without their escapes,
// which the bridge's own bound on a line still catches.
std::size_t encoded_size(const Statement& stmt, int index) {
  sqlite3_stmt* handle = stmt.handle();
  // The type first: a size read of a number would turn it into text.
  const int type = sqlite3_column_type(handle, index);
  const auto bytes = [&] { return static_cast<std::size_t>(sqlite3_column_bytes(handle, index)); };
  switch (type) {
    case SQLITE_INTEGER: {
      const std::int64_t value = sqlite3_column_int64(handle, index);
      std::size_t digits = value < 0 ? 2 : 1;
      for (std::uint64_t rest = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value; rest >= 10;
           rest /= 10)
        ++digits;
      return digits;
    }
    case SQLITE_FLOAT: return 24;  // the longest shortest form of a double
    case SQLITE_TEXT: return bytes() + 2;
    case SQLITE_BLOB: return bytes() * 2 + 2;  // at least a digit and a comma each
    default: return 4;
  }
}

// `sql` prepared on `conn` as the interface's statement, `params` bound.
std::expected<Statement, StatementFailure> prepare_bound(const InterfaceStatement& interface,
                                                         Connection& conn, std::string_view sql,
                                                         const std::vector<Json>& params) {
  if (auto refused = interface.refused_before(sql)) return std::unexpected(std::move(*refused));
  auto stmt = conn.prepare_single(sql);
  if (!stmt) return std::unexpected(interface.failure(std::move(stmt.error())));
  auto bound = bind_json_params(*stmt, params);
  if (!bound) return std::unexpected(interface.failure(std::move(bound.error())));
  return std::move(*stmt);
}

// What a failed step of the interface's statement answers: the limit's text
// when the limit stopped it.
StatementFailure step_failure(const InterfaceStatement& interface, const StatementTimeLimit& limit,
                              std::string error) {
  if (limit.expired()) return StatementFailure{StatementFailureKind::time_limit, limit.error()};
  return interface.failure(std::move(error));
}

}  // namespace

std::expected<std::int64_t, StatementFailure> execute_json_statement(Connection& conn, std::string_view sql,
                                                                     const std::vector<Json>& params,
                                                                     const StatementTimeLimit& limit) {
  const InterfaceStatement interface(conn);
  auto stmt = prepare_bound(interface, conn, sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::int64_t total_before = conn.total_changes();
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(step_failure(interface, limit, std::move(more.error())));
    if (!*more) break;
  }
  return changes_since(conn, total_before);
}

std::expected<Json, StatementFailure> select_json_rows(Connection& conn, std::string_view sql,
                                                       const std::vector<Json>& params,
                                                       const StatementTimeLimit& limit) {
  const InterfaceStatement interface(conn);
  auto stmt = prepare_bound(interface, conn, sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Row by row, each turned into JSON as it comes, so neither the rows nor
  // their answer are held twice, and the answer is measured while it grows.
  // What is built is released without allocating however this ends (a
  // failed allocation included); the answer given back is moved out first.
  Json answer = Json::array();
  const JsonRelease release_answer(answer);
  std::size_t size = 2;  // []
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(step_failure(interface, limit, std::move(more.error())));
    if (!*more) break;
    // The names are read after a step: a statement compiled before a schema
    // change is compiled again there, and may have other columns.
    const int count = stmt->column_count();
    size += 3;  // {}, and the comma before the next
    for (int i = 0; i < count; ++i) {
      const std::string_view name = stmt->column_name(i);
      size += name.size() + 4 + encoded_size(*stmt, i);  // "name": and a comma
    }
    if (size > kMaxAnswerBytes) {
      return std::unexpected(StatementFailure{StatementFailureKind::database, answer_too_large_text()});
    }
    Json object = Json::object();
    const JsonRelease release_object(object);
    for (int i = 0; i < count; ++i) {
      const std::string_view name = stmt->column_name(i);
      auto value = sql_value_to_json(stmt->column(i), name, i);
      if (!value)
        return std::unexpected(StatementFailure{StatementFailureKind::database, std::move(value.error())});
      const JsonRelease release_value(*value);
      object[std::string(name)] = std::move(*value);
    }
    answer.push_back(std::move(object));
  }
  return answer;
}

std::expected<std::int64_t, StatementFailure> execute_json_statement(Connection& conn, std::string_view sql,
                                                                     const std::vector<Json>& params,
                                                                     std::chrono::milliseconds limit) {
  const StatementTimeLimit time_limit(conn, limit);
  return execute_json_statement(conn, sql, params, time_limit);
}

std::expected<Json, StatementFailure> select_json_rows(Connection& conn, std::string_view sql,
                                                       const std::vector<Json>& params,
                                                       std::chrono::milliseconds limit) {
  const StatementTimeLimit time_limit(conn, limit);
  return select_json_rows(conn, sql, params, time_limit);
}

}  // namespace tavolin
