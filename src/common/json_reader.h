#pragma once
// The one strict JSON reader of the system.
//
// It reads a value in a single pass over the bytes and can shape it into a
// record or a list while it reads, the way the device clients' own reader
// behaves, so a refusal carries the same text the clients were built against:
//
//   [{location}: ]{message} at line {line} column {column}
//
// Lines count from 1; the column is the number of bytes of that line before
// the point where reading stopped. The location, kept only when asked for,
// names the member or element in which the error arose: keys joined by ".",
// indexes in brackets ("allocations[0].staffIds"). Errors about a container as
// a whole (its framing, a key, a missing or repeated field) carry the location
// of the container itself.
//
// Accepted JSON: strict RFC 8259 with UTF-8 validated strings, paired
// surrogate escapes only, arrays and objects nested at most 127 deep. In free
// form, non-negative integers up to 2^64-1 become unsigned, negative ones down
// to -2^63 signed, everything else a double ("-0" included); a number beyond
// the double range is refused. A key given twice keeps its last value.
#include "common/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavolin {

enum class JsonErrorKind {
  syntax,  // not well-formed JSON, or the text ends early
  data,    // well-formed JSON of the wrong shape for what was asked
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::syntax;
  std::string path;  // empty at the top level or when locations are not kept
  std::string message;
  std::size_t line = 0;  // 0 only while the position is still to be filled in
  std::size_t column = 0;

  // "{path}: {message} at line {line} column {column}", without "{path}: "
  // when the path is empty.
  std::string describe() const;
};

// One field of a record, as the reader needs to know it.
struct FieldSpec {
  enum class Presence {
    required,   // absent → "missing field"; also needed in the array form
    optional,   // absent from an object → no value; needed in the array form
    defaulted,  // absent from an object or at the end of the array → default
  };
  std::string_view key;
  Presence presence = Presence::required;
  // Further spellings of the same field; empty ones are unused. A field given
  // under two spellings is a duplicate like one given twice.
  std::array<std::string_view, 2> aliases{};

  bool accepts(std::string_view name) const {
    return name == key || (!aliases[0].empty() && name == aliases[0]) ||
           (!aliases[1].empty() && name == aliases[1]);
  }
};

struct RecordShape {
  std::string_view name;              // e.g. "CreateTabRequest"; messages say "struct {name}"
  std::span<const FieldSpec> fields;  // declared order, at most 64
  // Refuse a key that names no field ("unknown field `k`, expected one of
  // `a`, `b`") instead of skipping it.
  bool deny_unknown = false;
};

// A borrowed callable, so the shaping loops can live out of line.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Reads JSON from the front of `text`. Each read_* call reads one value from
// where the previous one stopped; after a failure the reader is spent and must
// not be used again. Bytes after the values read are not looked at unless
// read_end() is called.
class JsonReader {
 public:
  template <class T>
  using Result = std::expected<T, JsonError>;

  enum class Locations { dropped, kept };

  explicit JsonReader(std::string_view text, Locations locations = Locations::dropped);

  // Any value, in free form.
  Result<Json> read_value();
  // Any well-formed value, thrown away. Bounded by the nesting limit like a
  // value that is read; strings in it are not checked for valid UTF-8.
  Result<void> skip_value();
  // A JSON text; anything else is an "invalid type" expecting "a string".
  Result<std::string> read_string();
  // An integer within i64; fractions, exponents and larger integers are refused.
  Result<std::int64_t> read_i64();
  // A non-negative integer up to 2^64-1; fractions and negatives are refused.
  Result<std::uint64_t> read_u64();
  // Any number, as a double (integers converted).
  Result<double> read_f64();
  Result<bool> read_bool();
  // Consumes a null and answers true; otherwise consumes nothing and answers
  // false, so the caller reads the value that is there.
  Result<bool> read_null();
  // Only whitespace may follow what has been read ("trailing characters").
  Result<void> read_end();

  // An array whose elements `read_element` reads one by one; anything else is
  // an "invalid type" expecting `expected` (e.g. "a sequence").
  Result<void> read_sequence(std::string_view expected, FunctionRef<Result<void>(JsonReader&)> read_element);

  // A record: an object whose members `read_field` reads by field index (other
  // keys are skipped, a key met twice is refused), or an array of the field
  // values in declared order.
  Result<void> read_record(const RecordShape& shape,
                           FunctionRef<Result<void>(std::size_t, JsonReader&)> read_field);

  // Whether a value read in free form had a key twice in one object (the
  // value keeps the last). With locations kept, each such key as the keys
  // and indexes ("[0]") of the objects around it, then the key itself.
  bool met_repeated_key() const { return met_repeated_key_; }
  const std::vector<std::vector<std::string>>& repeated_keys() const { return repeated_keys_; }

 private:
  enum class Container { sequence, map };
  struct Number {
    enum class Kind { unsigned_integer, signed_integer, floating } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // What parse_number has read of a number so far.
  struct NumberScan {
    std::uint64_t significand = 0;  // of an integer that fits
    std::int64_t exponent = 0;      // as written
    bool is_float = false;          // a fraction, an exponent or too many digits
    bool all_zero = true;           // every digit so far is 0
    bool vanishes = false;          // an exponent past i32 made it ±0
  };
  struct Segment {
    const std::string* key;  // null for an array index
    std::size_t index;
  };

  // Every parse_* / fail* function answers false once error_ is set.
  std::optional<char> parse_whitespace();
  bool parse_any(Json& out);
  // The rest of an array or object whose opening bracket is next.
  bool parse_any_array(Json& out);
  bool parse_any_object(Json& out);
  bool parse_ident(std::string_view rest);
  bool parse_number(bool positive, std::size_t start, Number& out);
  // The steps of parse_number, in order; each reads nothing when its part is
  // absent.
  bool parse_integer_digits(NumberScan& scan);
  bool parse_fraction(NumberScan& scan);
  bool parse_exponent(NumberScan& scan);
  // An integer that fits its kind, into `out`; false (nothing set) for one that
  // must be read as floating point ("-0", below -2^63).
  static bool take_integer(bool positive, std::uint64_t significand, Number& out);
  // The number from `start` to here as a double; out of range only when too
  // large (too small reads as a signed zero).
  bool convert_floating(bool positive, std::size_t start, std::int64_t exponent, Number& out);
  // A number where a value starts, refused as "invalid type: …, expected
  // {expected}" when something else starts there.
  bool read_number_here(std::string_view expected, Number& out);
  bool parse_string(std::string* out);  // null: skip without checking UTF-8
  bool parse_escape(std::string* out);
  bool decode_hex_escape(std::uint16_t& out);
  bool parse_colon();
  bool skip_number();
  bool skip_any();
  // After a skipped value: closes the brackets that end here, then steps over
  // the comma before the next value (none is wanted right after an opening
  // bracket). `closed_all` when the outermost one closed.
  bool close_skipped(std::vector<char>& open, bool accept_comma, bool& closed_all);
  // An object's key and its colon.
  bool skip_key();
  bool read_string_into(std::string& out);
  bool next_element(bool& first, bool& more);
  bool next_key(bool& first, bool& more, std::string& key);
  bool end_container(Container container);
  bool finish_container(Container container, bool ok, std::size_t path_depth);
  bool record_from_sequence(const RecordShape& shape,
                            FunctionRef<Result<void>(std::size_t, JsonReader&)> read_field);
  bool record_from_map(const RecordShape& shape,
                       FunctionRef<Result<void>(std::size_t, JsonReader&)> read_field);
  bool enter_nested();

  void locate(JsonError& error, std::size_t index) const;
  bool fail_at(std::size_t index, std::string_view message);
  bool fail_here(std::string_view message) { return fail_at(index_, message); }
  bool fail_peek(std::string_view message);
  bool fail_invalid_type(std::string_view expected);
  bool fail_data(std::string message);       // positioned where the container ends
  bool fail_data_here(std::string message);  // positioned at the current byte
  bool adopt(JsonError error);
  JsonError take_error();
  std::string render_path() const;
  void note_repeated_key(const std::string& key);
  void push_key(const std::string& key);
  void push_index(std::size_t index);
  void pop_segment();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  bool keep_locations_;
  std::vector<Segment> path_;
  std::optional<JsonError> error_;
  bool met_repeated_key_ = false;
  std::vector<std::vector<std::string>> repeated_keys_;
};

// The whole of `text` as one free-form value; only whitespace may follow it.
std::expected<Json, JsonError> parse_json(std::string_view text);
// The same, and where a key was given twice (see JsonReader::repeated_keys),
// for a reader that must refuse a record whose value lost a key that way.
// Costs a second reading only when a key repeats.
std::expected<Json, JsonError> parse_json(std::string_view text,
                                          std::vector<std::vector<std::string>>& repeated_keys);

}  // namespace tavolin
