#pragma once
// How the interface's JSON values cross into SQLite and back, shared by the
// write transactions and the token-held transaction.
//
// In: null is NULL, true/false are INTEGER 1/0, an integer that fits a signed
// 64-bit value is INTEGER, a larger one (up to 2^64-1) and every number with a
// fraction or exponent is REAL, a string is TEXT unchanged, and an array or
// object is TEXT holding its compact JSON with keys in ascending order.
// Out: each column by the storage class of its value in the row: NULL, INTEGER,
// REAL (finite only), TEXT (valid UTF-8 only), BLOB as an array of bytes.
#include "common/db.h"
#include "common/json.h"
#include "common/statement_rules.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin {

SqlValue json_to_sql_value(const Json& value);

// Binds `params` to `stmt` by the rule above and the placeholder rule of
// `Statement::bind_all` (?, ?NNN and $NNN by number; missing values NULL,
// extra ones ignored). A refused placeholder form ($name, :name, @name) is
// reported here, just before the statement would run, so it fails the
// statement exactly as a failed execution does.
std::expected<void, std::string> bind_json_params(Statement& stmt, const std::vector<Json>& params);

// A value read out of a row, of the column `name` at `index` (from 0).
// Refusals: "Failed to decode {name} as finite REAL" for an infinite REAL,
// and "Failed to decode {name} as TEXT: error occurred while decoding column
// {index}: {reason}" for TEXT that is not UTF-8.
std::expected<Json, std::string> sql_value_to_json(const SqlValue& value, std::string_view name, int index);

// The most JSON text an answer of rows may come to: the length the command
// bridge takes for a request line. A larger one is refused as it is built,
// with `answer_too_large_text`, before it costs the memory it would.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

// "The answer is larger than 16777216 bytes of JSON, the most one answer may
// hold; select fewer rows, or large values in pieces (substr)".
std::string answer_too_large_text();

// Prepares `sql` on `conn`, binds `params` and runs it to its end, skipping
// any rows it yields. Gives the rows it inserted, updated or deleted (0 for a
// statement that writes nothing). A text that holds more than one statement
// is refused with `kMoreThanOneStatement` before any of it runs (both here
// and in `select_json_rows`). Both are the interface's statements: each is
// decided by the rules of its connection's kind (an InterfaceStatement,
// common/statement_rules.h) and runs under a StatementTimeLimit of `limit`;
// a failure says which of them, or the database, ended it (one stopped by
// its limit fails with `time_limit_error`).
std::expected<std::int64_t, StatementFailure> execute_json_statement(
    Connection& conn, std::string_view sql, const std::vector<Json>& params,
    std::chrono::milliseconds limit = statement_time_limit());

// Prepares, binds and reads every row, then makes one object per row keyed by
// column name (a later column of the same name wins). An answer whose JSON
// would pass kMaxAnswerBytes fails with `answer_too_large_text`.
std::expected<Json, StatementFailure> select_json_rows(
    Connection& conn, std::string_view sql, const std::vector<Json>& params,
    std::chrono::milliseconds limit = statement_time_limit());

// The same under `limit`, which the caller set on `conn` for this statement
// alone or for several together; a statement it stopped fails with the
// limit's error.
std::expected<std::int64_t, StatementFailure> execute_json_statement(Connection& conn, std::string_view sql,
                                                                     const std::vector<Json>& params,
                                                                     const StatementTimeLimit& limit);
std::expected<Json, StatementFailure> select_json_rows(Connection& conn, std::string_view sql,
                                                       const std::vector<Json>& params,
                                                       const StatementTimeLimit& limit);

// "Failed to decode {name} as {type}: {error}".

std::string format_column_text(std::string_view name, std::string_view type_name, std::string_view error);

// Where `text` stops being UTF-8, in the words of the decoder the interface's
// texts were written against ("invalid utf-8 sequence of 1 bytes from index
// 3", "incomplete utf-8 byte sequence from index 5"); none when it is valid.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace tavolin
