#pragma once
// Reading a command's arguments out of the JSON object the page sends.
//
// Every refusal reads "invalid args `{key}` for command `{command}`: {reason}".
// A missing key gives the reason "command {command} missing required key {key}";
// a value of the wrong kind gives the JSON reader's description, "invalid type:
// {found}, expected {what}" (or "invalid value: ..." for a number out of range),
// which the page's error reporting already knows. Null is a wrong kind unless
// the argument says otherwise, and so is a missing key unless its kind has
// `absent_is_null`, which reads it as null. Keys that no argument names are
// ignored.
#include "common/json.h"
#include "platform/desktop/command.h"
#include "shell/write_transaction.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tavolin::shell {

// One argument kind each: `key` is the JSON key, `read` converts a present
// value or gives the reason it cannot.
struct TextArg {
  using type = std::string;
  std::string_view key;
  std::expected<type, std::string> read(const Json& value) const;
};

struct I64Arg {
  using type = std::int64_t;
  std::string_view key;
  std::expected<type, std::string> read(const Json& value) const;
};

// A JSON array of any values.
struct SequenceArg {
  using type = std::vector<Json>;
  std::string_view key;
  std::expected<type, std::string> read(const Json& value) const;
};

// A JSON array of integers 0..255.
struct BytesArg {
  using type = std::vector<std::uint8_t>;
  std::string_view key;
  std::expected<type, std::string> read(const Json& value) const;
};

// Any JSON value, null included; only its absence is refused.
struct AnyArg {
  using type = Json;
  std::string_view key;
  std::expected<type, std::string> read(const Json& value) const;
};

// A record that its body reads later; here it must be a JSON object (or, with
// `sequence_form`, an array of its values), else the reason names it as
// "struct {record}".
struct RecordArg {
  using type = Json;
  std::string_view key;
  std::string_view record;
  bool sequence_form = false;
  std::expected<type, std::string> read(const Json& value) const;
};

// The same, or null or absent (nothing).
struct NullableRecordArg {
  using type = std::optional<Json>;
  static constexpr bool absent_is_null = true;
  std::string_view key;
  std::string_view record;
  bool sequence_form = false;
  std::expected<type, std::string> read(const Json& value) const;
};

// Any JSON value; null or absent is nothing.
struct NullableAnyArg {
  using type = std::optional<Json>;
  static constexpr bool absent_is_null = true;
  std::string_view key;
  std::expected<type, std::string> read(const Json& value) const;
};

// An array of write statements, each read by `tx_statement_from_json`.
struct StatementsArg {
  using type = std::vector<TxStatement>;
  std::string_view key;
  std::expected<type, std::string> read(const Json& value) const;
};

// Reads one argument of `command` from `args` (a non-object counts as empty).
template <class Arg>
std::expected<typename Arg::type, std::string> decode_arg(const Json& args, std::string_view command,
                                                          const Arg& arg);

std::string missing_key_error(std::string_view key, std::string_view command);
std::string invalid_arg_error(std::string_view key, std::string_view command, std::string_view reason);
const Json* find_arg(const Json& args, std::string_view key);

template <class Arg>
std::expected<typename Arg::type, std::string> decode_arg(const Json& args, std::string_view command,
                                                          const Arg& arg) {
  const Json* value = find_arg(args, arg.key);
  if (value == nullptr) {
    if constexpr (requires { Arg::absent_is_null; }) {
      static const Json null;
      value = &null;
    } else {
      return std::unexpected(missing_key_error(arg.key, command));
    }
  }
  auto read = arg.read(*value);
  if (!read) return std::unexpected(invalid_arg_error(arg.key, command, read.error()));
  return read;
}

// A record argument (one with a `record` name) in which the caller's text
// gave a key twice is unreadable: its parsed value has lost one of the two.
template <class Arg>
std::optional<std::string> repeated_key_error(const std::vector<platform::RepeatedKey>& repeated,
                                              std::string_view command, const Arg& arg) {
  if constexpr (requires(const Arg& a) { a.record; }) {
    for (const auto& r : repeated)
      if (r.argument == arg.key)
        return invalid_arg_error(arg.key, command, "duplicate field `" + r.key + "`");
  }
  return std::nullopt;
}

// Reads the arguments in the order given; the first refusal is the answer.
// `repeated` names the keys the caller's text gave twice (see
// platform::CommandCall).
template <class... Args>
std::expected<std::tuple<typename Args::type...>, std::string> decode_args(
    const Json& args, const std::vector<platform::RepeatedKey>& repeated, std::string_view command,
    const Args&... wanted) {
  std::string error;
  std::tuple<std::optional<typename Args::type>...> values;
  auto take = [&](const auto& arg, auto& slot) {
    if (!error.empty()) return;
    if (auto refused = repeated_key_error(repeated, command, arg)) {
      error = std::move(*refused);
      return;
    }
    auto read = decode_arg(args, command, arg);
    if (read) {
      slot = std::move(*read);
    } else {
      error = std::move(read.error());
    }
  };
  std::apply([&](auto&... slots) { (take(wanted, slots), ...); }, values);
  if (!error.empty()) return std::unexpected(std::move(error));
  return std::apply([](auto&... slots) { return std::tuple<typename Args::type...>(std::move(*slots)...); },
                    values);
}

template <class... Args>
std::expected<std::tuple<typename Args::type...>, std::string> decode_args(const Json& args,
                                                                           std::string_view command,
                                                                           const Args&... wanted) {
  return decode_args(args, std::vector<platform::RepeatedKey>{}, command, wanted...);
}

}  // namespace tavolin::shell
