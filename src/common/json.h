#pragma once
// The JSON value type of the whole system and the one writer that prints it.
//
// `Json` keeps object members in ascending byte order of their keys, as every
// value the routes build is written. `OrderedJson` keeps insertion order and is
// used for records whose fields have a declared order.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavolin {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text: no whitespace between tokens, integers and floats kept apart, a
// float always with a fraction or an exponent in its shortest round-trip form
// (4.0, -0.0, 0.30000000000000004), non-finite floats as null, non-ASCII text
// as UTF-8 bytes and control characters as \u00xx with lower-case hex digits.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

// Appends `text` as a JSON string, quotes included, byte for byte as
// write_json writes it; for writers that put a known record's text together
// themselves.
void append_json_string(std::string& out, std::string_view text);

// The same for a writer that shows text that is not UTF-8 otherwise: when
// `text` is not UTF-8, appends nothing and gives false.
bool append_json_string_if_utf8(std::string& out, std::string_view text);

// Appends the integer as write_json writes it.
void append_json_int(std::string& out, std::int64_t value);

// Appends the float as write_json writes it: format_float's text, "null" for
// non-finite values.
void append_json_float(std::string& out, double value);

// The writers above into room the caller provides, for writers that fill a
// buffer of their own: each writes at `out` and gives the end of what it
// wrote.
//
// The inside of a JSON string (no quotes) for at most kJsonTextPiece bytes
// of text, with room for 6 bytes per byte of text; null when `text` is not
// UTF-8 (what was written then means nothing).
inline constexpr std::size_t kJsonTextPiece = 4096;
char* write_json_text(char* out, std::string_view text);
// A number, with room for kJsonNumberRoom bytes.
inline constexpr std::size_t kJsonNumberRoom = 64;
char* write_json_int(char* out, std::int64_t value);
char* write_json_float(char* out, double value);

// Appends `value` as write_json writes it, without a text of its own for the
// value: for writers that put a small value into a text they are building.
void append_json(std::string& out, const Json& value);

// Equality that tells 1 from 1.0 (nlohmann's operator== does not), used where
// stored answers are compared with replays.
bool json_identical(const Json& a, const Json& b);

// Empties `value` (an array or object) without allocating, leaving it empty
// of its kind. nlohmann's own destructor of an array or object first moves
// its elements into a vector as long as itself: for a large answer (a BLOB
// is an array of one value per byte) that costs as much memory again, and
// when the memory is not there its bad_alloc leaves a destructor, which ends
// the process. Each nested level costs a frame of the stack, so it is for
// values no deeper than the strict reader's limit.
void release_json(Json& value) noexcept;

// Releases the value it watches as it goes out of scope, also while an
// exception (a failed allocation) passes.
class JsonRelease {
 public:
  explicit JsonRelease(Json& value) : value_(value) {}
  ~JsonRelease() { release_json(value_); }
  JsonRelease(const JsonRelease&) = delete;
  JsonRelease& operator=(const JsonRelease&) = delete;

 private:
  Json& value_;
};

// How the readers of this system describe a value they did not expect, as in
// "invalid type: {}, expected {}": "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

// The shortest decimal text that reads back to `value`, always with a fraction
// or an exponent ("4.0", "1e+100"); "null" for non-finite values.
std::string format_float(double value);

}  // namespace tavolin
