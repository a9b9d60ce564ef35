/*
 * Converts JSON argument values into C++ values, or gives the reason they cannot be converted.
 * Each `read` returns the bare reason without key or command; `decode_arg` finds the value through
 * `find_arg` and wraps a reason with `invalid_arg_error`. The readers keep no state and stop at
 * the first bad element, so a caller gets a whole value or none.
 */
#include "shell/command_args.h"
#include "common/propagate.h"

#include <fmt/format.h>

#include <limits>

namespace tavolin::shell {
namespace {

std::string invalid_type(const Json& value, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), what);
}

// For a value of the right kind but out of range: as a byte, 300 is an invalid value, while the
// text "300" is an invalid type.
std::string invalid_value(const Json& value, std::string_view what) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), what);
}

}  // namespace

// Null means the key is absent; a key holding JSON null gives a pointer to that null, and
// `decode_arg` relies on the difference. The pointer leads into `args` and must not outlive it.
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The command is named twice: key `port` of `scale_open` gives "invalid args `port` for command
// `scale_open`: command scale_open missing required key port".
std::string missing_key_error(std::string_view key, std::string_view command) {
  return invalid_arg_error(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<std::string, std::string> TextArg::read(const Json& value) const {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::int64_t, std::string> I64Arg::read(const Json& value) const {
  // Unsigned comes first because `is_number_integer` is true for unsigned numbers too. Without the
  // bound, 9223372036854775808 would turn negative in the cast.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(value, "i64"));
    return std::int64_t(value.get<std::uint64_t>());
  }
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "i64"));
  return value.get<std::int64_t>();
}

std::expected<std::vector<Json>, std::string> SequenceArg::read(const Json& value) const {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  return value.get<std::vector<Json>>();
}

std::expected<std::vector<std::uint8_t>, std::string> BytesArg::read(const Json& value) const {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Json& element : value) {
    if (element.is_number_unsigned()) {
      if (element.get<std::uint64_t>() > 255) return std::unexpected(invalid_value(element, "u8"));
      bytes.push_back(std::uint8_t(element.get<std::uint64_t>()));
    } else if (element.is_number_integer()) {
      // Negative numbers are held as signed, and so may be small positive ones built in C++, hence
      // both ends are checked: -1 is refused, 7 passes.
      const std::int64_t n = element.get<std::int64_t>();
      if (n < 0 || n > 255) return std::unexpected(invalid_value(element, "u8"));
      bytes.push_back(std::uint8_t(n));
    } else {
      return std::unexpected(invalid_type(element, "u8"));
    }
  }
  return bytes;
}

std::expected<Json, std::string> AnyArg::read(const Json& value) const { return value; }

std::expected<Json, std::string> RecordArg::read(const Json& value) const {
  // Only the outer shape is checked here; fields are left to whoever reads the record.
  if (!value.is_object() && !(sequence_form && value.is_array()))
    return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
  return value;
}

std::expected<std::optional<Json>, std::string> NullableRecordArg::read(const Json& value) const {
  // Null is settled before delegating, since `RecordArg` would refuse it; other values get the
  // same refusal text as a required record.
  if (value.is_null()) return std::optional<Json>();
  return RecordArg{key, record, sequence_form}.read(value);
}

std::expected<std::optional<Json>, std::string> NullableAnyArg::read(const Json& value) const {
  if (value.is_null()) return std::optional<Json>();
  // False, 0 and empty text count as given values; only null is nothing.
  return std::optional<Json>(value);
}

std::expected<std::vector<TxStatement>, std::string> StatementsArg::read(const Json& value) const {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<TxStatement> statements;
  statements.reserve(value.size());
  for (const Json& element : value) {
    auto statement = tx_statement_from_json(element);
    RETURN_IF_ERROR(statement);
    statements.push_back(std::move(*statement));
  }
  return statements;
}

}  // namespace tavolin::shell
