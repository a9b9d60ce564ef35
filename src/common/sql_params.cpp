#include "common/sql_params.h"

#include "common/propagate.h"
#include "common/statement_rules.h"
#include "common/utf8.h"

#include <fmt/format.h>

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
    for (std::uint8_t byte : *blob) bytes.push_back(byte);
    return bytes;
  }
  return Json(nullptr);
}

std::expected<std::int64_t, StatementFailure> execute_json_statement(Connection& conn, std::string_view sql,
                                                                     const std::vector<Json>& params,
                                                                     std::chrono::milliseconds limit) {
  const InterfaceStatement interface(conn);
  if (auto refused = interface.refused_before(sql)) return std::unexpected(std::move(*refused));
  auto stmt = conn.prepare_single(sql);
  if (!stmt) return std::unexpected(interface.failure(std::move(stmt.error())));
  auto bound = bind_json_params(*stmt, params);
  if (!bound) return std::unexpected(interface.failure(std::move(bound.error())));
  const std::int64_t total_before = conn.total_changes();
  const StatementTimeLimit time_limit(conn, limit);
  for (;;) {
    auto more = stmt->step();
    if (!more && time_limit.expired()) {
      return std::unexpected(StatementFailure{StatementFailureKind::time_limit, time_limit_error(limit)});
    }
    if (!more) return std::unexpected(interface.failure(std::move(more.error())));
    if (!*more) break;
  }
  return changes_since(conn, total_before);
}

std::expected<Json, StatementFailure> select_json_rows(Connection& conn, std::string_view sql,
                                                       const std::vector<Json>& params,
                                                       std::chrono::milliseconds limit) {
  const InterfaceStatement interface(conn);
  if (auto refused = interface.refused_before(sql)) return std::unexpected(std::move(*refused));
  auto stmt = conn.prepare_single(sql);
  if (!stmt) return std::unexpected(interface.failure(std::move(stmt.error())));
  auto bound = bind_json_params(*stmt, params);
  if (!bound) return std::unexpected(interface.failure(std::move(bound.error())));
  std::expected<Rows, std::string> rows;
  {
    const StatementTimeLimit time_limit(conn, limit);
    rows = stmt->collect();
    if (!rows && time_limit.expired()) {
      return std::unexpected(StatementFailure{StatementFailureKind::time_limit, time_limit_error(limit)});
    }
  }
  if (!rows) return std::unexpected(interface.failure(std::move(rows.error())));
  Json answer = Json::array();
  for (const Row& row : *rows) {
    Json object = Json::object();
    for (std::size_t i = 0; i < row.size(); ++i) {
      auto value = sql_value_to_json(row.values()[i], row.names()[i], static_cast<int>(i));
      if (!value)
        return std::unexpected(StatementFailure{StatementFailureKind::database, std::move(value.error())});
      object[row.names()[i]] = std::move(*value);
    }
    answer.push_back(std::move(object));
  }
  return answer;
}

}  // namespace tavolin
