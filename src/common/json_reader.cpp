/*
 * Reads JSON text strictly in one forward pass: into free-form Json values, into scalars,
 * sequences and records whose shape the caller gives, or past values that are not wanted. The
 * inner steps move the shared cursor index_ and return false once they have stored a failure in
 * error_; the public read methods turn that false into a JsonError through take_error. After a
 * failure the reader is spent, since cursor, path and depth stay as the failure left them. Reading
 * a value leaves what follows it untouched, so a caller who wants the whole text checked ends with
 * read_end.
 */
#include "common/json_reader.h"

#include "common/propagate.h"
#include "common/utf8.h"

#include <array>
#include <charconv>
#include <limits>

namespace tavolin {
namespace {

// Which end-of-text wording is given depends on what was due: "[1" stops where a comma or bracket
// could follow and gives kEofList, while "[1," stops where a value must follow and gives
// kEofValue.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes a string can hold as they are: printable ASCII other than '"' and '\'.
// Everything else stops the fast scan.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  // The range takes in 0x7F, so DEL is copied like a letter. Bytes below 0x20 and from 0x80 up
  // stay false and are sorted out one by one in parse_string.
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The refusal of a key that names no field lists the fields by their first
// spelling, in declared order.
std::string unknown_field_message(std::string_view key, const RecordShape& shape) {
  // With fields a and b, the key x gives: unknown field `x`, expected one of `a`, `b`. A single
  // field is introduced by "expected" alone.
  std::string message = "unknown field `" + std::string(key) + "`, ";
  if (shape.fields.empty()) return message + "there are no fields";
  message += shape.fields.size() == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(shape.fields[i].key) + "`";
  }
  return message;
}

// Gives -1 for a byte that is no hexadecimal digit; decode_hex_escape tests for that sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decimal magnitude of the first significant digit of a number's text
// (`begin` past any sign): 0 for 1..9.99, -1 for 0.1..0.999 and so on, with
// the written exponent added.
std::int64_t decimal_magnitude(const char* begin, const char* end, std::int64_t exponent) {
  const char* p = begin;
  // Starts one below the exponent, then counts digits up or zeros down. "123e400" starts at 399
  // and gains three digits, giving 402; "0.05e-330" starts at -331 and loses one for the zero
  // after the point, giving -332.
  std::int64_t magnitude = exponent - 1;
  bool before_point = true;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      before_point = false;
      continue;
    }
    if (*p != '0') break;
    if (!before_point) --magnitude;
  }
  // Only digits left of the point raise the magnitude. When the loop stopped behind the point, the
  // zeros it met there have already been taken off.
  if (before_point)
    for (const char* q = p; q < end && is_digit(*q); ++q) ++magnitude;
  return magnitude;
}

// `kind` is a Number::Kind cast to int, so this relies on the order of that enumeration: 0 selects
// the unsigned value, 1 the signed one and anything else the double.
Json number_to_json(std::uint64_t u, std::int64_t i, double f, int kind) {
  switch (kind) {
    case 0: return Json(u);
    case 1: return Json(i);
    default: return Json(f);
  }
}

}  // namespace

std::string JsonError::describe() const {
  std::string text;
  if (!path.empty()) text.append(path).append(": ");
  text.append(message)
      .append(" at line ")
      .append(std::to_string(line))
      .append(" column ")
      .append(std::to_string(column));
  return text;
}

JsonReader::JsonReader(std::string_view text, Locations locations)
    : text_(text), keep_locations_(locations == Locations::kept) {
  if (keep_locations_) path_.reserve(128);
}

// ---- errors and locations -------------------------------------------------

void JsonReader::locate(JsonError& error, std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += before[i] == '\n';
  error.line = line;
  error.column = index - line_start;
}

// The path is rendered at once because path_ only points at key strings owned by the parsing
// frames, and those are gone by the time the failure reaches the caller.
bool JsonReader::fail_at(std::size_t index, std::string_view message) {
  JsonError error;
  error.kind = JsonErrorKind::syntax;
  error.message = std::string(message);
  error.path = render_path();
  locate(error, index);
  error_ = std::move(error);
  return false;
}

// The byte at index_ has been looked at but not consumed, so one is added to count it: in "[1 2]"
// the 2 at index 3 is reported as column 4. At the end of the text there is no such byte, hence
// the cap at the size.
bool JsonReader::fail_peek(std::string_view message) {
  return fail_at(std::min(text_.size(), index_ + 1), message);
}

// For a value that is well-formed but does not suit its place. The position is fixed now, unlike
// in fail_data, which leaves it open until the container has been closed.
bool JsonReader::fail_data_here(std::string message) {
  fail_here(message);
  error_->kind = JsonErrorKind::data;
  return false;
}

bool JsonReader::fail_data(std::string message) {
  // Filled in by finish_container once the container's end has been read, as
  // the clients' reader reports these after the closing bracket.
  JsonError error;
  error.kind = JsonErrorKind::data;
  error.message = std::move(message);
  error.path = render_path();
  error_ = std::move(error);
  return false;
}

// An error that already has a line or a path, such as one from a nested read on this reader,
// passes through unchanged, so the innermost location is the one reported.
bool JsonReader::adopt(JsonError error) {
  // An error made by the caller's field reader is placed where it arose.
  if (error.line == 0 && error.path.empty()) error.path = render_path();
  error_ = std::move(error);
  return false;
}

// Requires a stored error: error_ is dereferenced without a test, so call this only after a step
// has returned false. An error still without a line is placed at the cursor.
JsonError JsonReader::take_error() {
  JsonError error = std::move(*error_);
  if (error.line == 0) locate(error, index_);
  error_ = error;  // the reader stays spent
  return error;
}

// Keys are joined by dots and indexes stand in brackets without one, as in "items[2].name".
std::string JsonReader::render_path() const {
  std::string text;
  for (const Segment& segment : path_) {
    if (segment.key) {
      if (!text.empty()) text.push_back('.');
      text.append(*segment.key);
    } else {
      text.append("[").append(std::to_string(segment.index)).append("]");
    }
  }
  return text;
}

// Called after the member's own segment was popped, so path_ leads to the object and the key is
// added as the last step. For {"a":[{"b":1,"b":2}]} the stored path is "a", "[0]", "b". Without
// kept locations only the flag is set.
void JsonReader::note_repeated_key(const std::string& key) {
  met_repeated_key_ = true;
  if (!keep_locations_) return;
  std::vector<std::string> where;
  for (const Segment& segment : path_)
    where.push_back(segment.key ? *segment.key : "[" + std::to_string(segment.index) + "]");
  where.push_back(key);
  repeated_keys_.push_back(std::move(where));
}

// Only the address of the key is stored. The string must stay alive and unchanged until
// pop_segment, which is why callers pop before they move the key away or read the next one into
// it.
void JsonReader::push_key(const std::string& key) {
  if (keep_locations_) path_.push_back({&key, 0});
}

void JsonReader::push_index(std::size_t index) {
  if (keep_locations_) path_.push_back({nullptr, index});
}

void JsonReader::pop_segment() {
  if (keep_locations_) path_.pop_back();
}

// ---- lexical pieces -------------------------------------------------------

std::optional<char> JsonReader::parse_whitespace() {
  // Leaves the cursor on the byte it returns, so callers can choose a branch before consuming
  // anything; an empty result means the text has ended.
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// The caller has consumed the first letter and passes the others. A wrong byte is consumed before
// it is refused, so the reported position counts it.
bool JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ == text_.size()) return fail_here(kEofValue);
    if (text_[index_++] != expected) return fail_here(kExpectedIdent);
  }
  return true;
}

// `start` is the index of the sign or first digit, while index_ is already past any sign. The
// three scans check the syntax and settle whether the number is an integer; a floating value is
// then converted from the text itself, because the significand holds no fraction digits.
bool JsonReader::parse_number(bool positive, std::size_t start, Number& out) {
  if (index_ == text_.size()) return fail_here(kEofValue);
  NumberScan scan;
  if (!parse_integer_digits(scan) || !parse_fraction(scan) || !parse_exponent(scan)) return false;
  if (scan.vanishes) {
    out.kind = Number::Kind::floating;
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  if (!scan.is_float && take_integer(positive, scan.significand, out)) return true;
  return convert_floating(positive, start, scan.exponent, out);
}

bool JsonReader::parse_integer_digits(NumberScan& scan) {
  const std::size_t n = text_.size();
  const char first = text_[index_++];
  // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" is refused.
  if (first == '0') {
    if (index_ < n && is_digit(text_[index_])) return fail_peek(kInvalidNumber);
    return true;
  }
  if (first < '1' || first > '9') return fail_here(kInvalidNumber);
  scan.significand = static_cast<std::uint64_t>(first - '0');
  scan.all_zero = false;
  while (index_ < n && is_digit(text_[index_])) {
    const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
    // Tests before multiplying, so the sum cannot wrap. At 1844674407370955161 a further 5 still
    // fits and gives the largest 64-bit value; a further 6 makes the limit 1844674407370955160,
    // and the number becomes a floating one.
    if (scan.significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Too long for an integer: the rest of the digits only scale it.
      scan.is_float = true;
      while (index_ < n && is_digit(text_[index_])) ++index_;
      return true;
    }
    scan.significand = scan.significand * 10 + digit;
    ++index_;
  }
  return true;
}

bool JsonReader::parse_fraction(NumberScan& scan) {
  const std::size_t n = text_.size();
  if (index_ >= n || text_[index_] != '.') return true;
  ++index_;
  const std::size_t digits = index_;
  while (index_ < n && is_digit(text_[index_])) {
    // Together with the integer digits this tells whether the number is zero whatever its
    // exponent, which parse_exponent needs when the exponent is huge.
    scan.all_zero = scan.all_zero && text_[index_] == '0';
    ++index_;
  }
  // At least one digit must follow the point: "1.x" is an invalid number, while "1." at the end of
  // the text is reported as cut off.
  if (index_ == digits) return fail_peek(index_ < n ? kInvalidNumber : kEofValue);
  scan.is_float = true;
  return true;
}

bool JsonReader::parse_exponent(NumberScan& scan) {
  const std::size_t n = text_.size();
  if (index_ >= n || (text_[index_] != 'e' && text_[index_] != 'E')) return true;
  ++index_;
  bool positive_exponent = true;
  if (index_ < n && (text_[index_] == '+' || text_[index_] == '-')) {
    positive_exponent = text_[index_] == '+';
    ++index_;
  }
  if (index_ == n) return fail_here(kEofValue);
  const char digit0 = text_[index_++];
  if (!is_digit(digit0)) return fail_here(kInvalidNumber);
  std::int32_t value = digit0 - '0';
  while (index_ < n && is_digit(text_[index_])) {
    const int digit = text_[index_++] - '0';
    if (value > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
      // An exponent too large for 32 bits needs no conversion. "1e99999999999" is out of range,
      // but "1e-99999999999" and "0e99999999999" are zero; for those the remaining digits are
      // consumed and parse_number gives a zero with the sign of the text.
      if (!scan.all_zero && positive_exponent) return fail_here(kNumberOutOfRange);
      while (index_ < n && is_digit(text_[index_])) ++index_;
      scan.vanishes = true;
      return true;
    }
    value = value * 10 + digit;
  }
  scan.exponent = positive_exponent ? value : -static_cast<std::int64_t>(value);
  scan.is_float = true;
  return true;
}

bool JsonReader::take_integer(bool positive, std::uint64_t significand, Number& out) {
  // The sign alone picks the kind: 5 is stored as unsigned and -5 as signed, so the typed readers
  // must handle both.
  if (positive) {
    out.kind = Number::Kind::unsigned_integer;
    out.u = significand;
    return true;
  }
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (significand != 0 && significand <= kMinMagnitude) {
    out.kind = Number::Kind::signed_integer;
    // 2^63 has no positive counterpart in int64_t, so negating it would overflow; the minimum is
    // therefore given directly.
    out.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(significand);
    return true;
  }
  // "-0" and integers below -2^63 are floating point values.
  return false;
}

bool JsonReader::convert_floating(bool positive, std::size_t start, std::int64_t exponent, Number& out) {
  out.kind = Number::Kind::floating;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + index_;
  // Converts from the sign onwards, so digits that no longer fitted the significand still count
  // towards rounding. A result out of range leaves out.f unset, and both branches below deal with
  // that.
  const auto [ptr, ec] = std::from_chars(begin, end, out.f);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the first
    // significant digit.
    if (decimal_magnitude(begin + (positive ? 0 : 1), end, exponent) >= 0)
      return fail_here(kNumberOutOfRange);
    // The number was too small for a double, which is accepted as zero with its sign kept:
    // "-1e-400" reads as -0.0.
    out.f = positive ? 0.0 : -0.0;
  }
  return true;
}

bool JsonReader::decode_hex_escape(std::uint16_t& out) {
  // Four bytes are required before any is examined. With fewer left the text is treated as ending
  // inside the string, even if a closing quote is among them.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here(kEofString);
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_digit(text_[index_ + k]);
    valid = valid && digit >= 0;
    // The mask turns the -1 of a bad digit into 15 so that value stays within 16 bits; the result
    // is then discarded. All four digits are consumed before the refusal, so its position lies
    // behind the escape.
    value = value * 16 + (digit & 0xF);
  }
  index_ += 4;
  if (!valid) return fail_here(kInvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

// The backslash has been consumed. A null `out` means the string is being skipped: the escape is
// checked for its form and nothing is stored.
bool JsonReader::parse_escape(std::string* out) {
  if (index_ == text_.size()) return fail_here(kEofString);
  const char c = text_[index_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint16_t unit = 0;
      if (!decode_hex_escape(unit)) return false;
      if (!out) return true;  // skipped strings are not checked for pairing
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kLoneSurrogate);
      if (unit < 0xD800 || unit > 0xDBFF) {
        append_utf8(*out, unit);
        return true;
      }
      // A leading surrogate must be followed at once by a trailing one.
      for (const char expected : {'\\', 'u'}) {
        if (index_ == text_.size()) return fail_here(kEofString);
        if (text_[index_++] != expected) return fail_here(kUnexpectedEndOfHexEscape);
      }
      std::uint16_t trail = 0;
      if (!decode_hex_escape(trail)) return false;
      if (trail < 0xDC00 || trail > 0xDFFF) return fail_here(kLoneSurrogate);
      // Each surrogate carries ten bits. For D83D and DE00 the parts are 3D shifted left by ten,
      // which is F400, and 200; with 10000 added that is 1F600, all in hexadecimal.
      append_utf8(*out, 0x10000 + ((std::uint32_t{unit} - 0xD800) << 10) + (trail - 0xDC00u));
      return true;
    }
    default: return fail_here(kInvalidEscape);
  }
  if (out) out->push_back(plain);
  return true;
}

bool JsonReader::parse_string(std::string* out) {
  // index_ is just past the opening quote. Invalid UTF-8 is reported only at
  // the closing quote, so an earlier malformation elsewhere in the string wins.
  const std::size_t n = text_.size();
  // Read as unsigned so that bytes from 0x80 up index the table at 128 to 255 rather than at
  // negative places.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  // `chunk` marks the first byte not yet copied. Runs are appended whole when a quote or an escape
  // ends them, rather than byte by byte.
  std::size_t chunk = index_;
  std::size_t i = index_;
  bool invalid_utf8 = false;
  while (true) {
    while (i < n && kPlainStringByte[bytes[i]]) ++i;
    if (i == n) {
      index_ = n;
      return fail_here(kEofString);
    }
    const unsigned char c = bytes[i];
    if (c == '"') {
      if (out) out->append(text_.data() + chunk, i - chunk);
      index_ = i + 1;
      if (invalid_utf8) return fail_here(kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      if (out) out->append(text_.data() + chunk, i - chunk);
      index_ = i + 1;
      if (!parse_escape(out)) return false;
      i = chunk = index_;
      continue;
    }
    if (c < 0x20) {
      index_ = i + 1;
      return fail_here(kControlCharacter);
    }
    // A skipped string is not checked for UTF-8, so its bytes above ASCII are simply stepped over.
    if (!out) {
      ++i;
      continue;
    }
    const auto sequence = read_utf8(text_.substr(i));
    if (!sequence.valid) {
      // Stepping on by one byte keeps the scan going to the closing quote. The bad bytes do reach
      // `out`, but the call then fails.
      invalid_utf8 = true;
      ++i;
    } else {
      i += sequence.length;
    }
  }
}

bool JsonReader::parse_colon() {
  const auto c = parse_whitespace();
  if (!c) return fail_peek(kEofObject);
  if (*c != ':') return fail_peek(kExpectedColon);
  ++index_;
  return true;
}

// ---- containers -----------------------------------------------------------

bool JsonReader::enter_nested() {
  // The count is lowered before the test, so a starting value of n admits n - 1 open containers.
  // This bounds the recursion of parse_any. Each success must be matched by a raise in
  // end_container or close_skipped.
  if (--remaining_depth_ == 0) return fail_peek(kRecursionLimit);
  ++index_;
  return true;
}

// Stops in front of the next element, or in front of the closing bracket with `more` false; the
// bracket is left for end_container. `first` starts true and lets the first element come without a
// comma. In "[,1]" the comma is taken for that element and then refused as a value.
bool JsonReader::next_element(bool& first, bool& more) {
  auto c = parse_whitespace();
  if (!c) return fail_peek(kEofList);
  if (*c == ']') {
    more = false;
    return true;
  }
  if (*c == ',' && !first) {
    ++index_;
    c = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return fail_peek(kExpectedListCommaOrEnd);
  }
  if (!c) return fail_peek(kEofValue);
  // Reached only after a comma or before the first element, and an empty list has already returned
  // above, so a bracket here follows a comma, as in "[1,]".
  if (*c == ']') return fail_peek(kTrailingComma);
  more = true;
  return true;
}

// Follows next_element's protocol for objects. On success with `more` true the key has been read
// into `key`, replacing its old content, and the cursor stands before the colon, which the caller
// must take with parse_colon.
bool JsonReader::next_key(bool& first, bool& more, std::string& key) {
  auto c = parse_whitespace();
  if (!c) return fail_peek(kEofObject);
  if (*c == '}') {
    more = false;
    return true;
  }
  if (*c == ',' && !first) {
    ++index_;
    c = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return fail_peek(kExpectedObjectCommaOrEnd);
  }
  if (!c) return fail_peek(kEofValue);
  if (*c == '"') {
    ++index_;
    key.clear();
    if (!parse_string(&key)) return false;
    more = true;
    return true;
  }
  if (*c == '}') return fail_peek(kTrailingComma);
  return fail_peek(kKeyMustBeString);
}

bool JsonReader::end_container(Container container) {
  // Gives back the level taken by enter_nested, whether or not the closing bracket is then found.
  ++remaining_depth_;
  const auto c = parse_whitespace();
  if (container == Container::sequence) {
    if (!c) return fail_peek(kEofList);
    if (*c == ']') {
      ++index_;
      return true;
    }
    // Elements can still be left when a record was read from a list longer than its fields.
    // Looking past the comma separates "[1,]", a trailing comma, from "[1,2]", trailing
    // characters.
    if (*c == ',') {
      ++index_;
      const auto next = parse_whitespace();
      return fail_peek(next == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return fail_peek(kTrailingCharacters);
  }
  if (!c) return fail_peek(kEofObject);
  if (*c == '}') {
    ++index_;
    return true;
  }
  return fail_peek(*c == ',' ? kTrailingComma : kTrailingCharacters);
}

bool JsonReader::finish_container(Container container, bool ok, std::size_t path_depth) {
  if (ok) return end_container(container);
  // The container's end is still read when its content was refused; a shaping
  // error without a position takes the position reached there. Whatever that
  // read finds is dropped, so the locations of the content (whose keys may be
  // gone by now) are dropped first.
  JsonError error = std::move(*error_);
  if (path_.size() > path_depth) path_.resize(path_depth);
  end_container(container);
  if (error.line == 0) locate(error, index_);
  error_ = std::move(error);
  return false;
}

// ---- free-form values -----------------------------------------------------

bool JsonReader::parse_any(Json& out) {
  const auto c = parse_whitespace();
  if (!c) return fail_peek(kEofValue);
  switch (*c) {
    case 'n':
      ++index_;
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++index_;
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++index_;
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      ++index_;
      std::string text;
      if (!parse_string(&text)) return false;
      out = std::move(text);
      return true;
    }
    case '[': return parse_any_array(out);
    case '{': return parse_any_object(out);
    default: {
      if (*c != '-' && !is_digit(*c)) return fail_peek(kExpectedValue);
      const std::size_t start = index_;
      const bool positive = *c != '-';
      if (!positive) ++index_;
      Number number{};
      if (!parse_number(positive, start, number)) return false;
      out = number_to_json(number.u, number.i, number.f, static_cast<int>(number.kind));
      return true;
    }
  }
}

bool JsonReader::parse_any_array(Json& out) {
  if (!enter_nested()) return false;
  out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (!next_element(first, more)) return false;
    if (!more) break;
    push_index(i);
    // The element is built in place. The reference stays valid during the nested read because that
    // read changes only the element, not the vector holding it.
    Json& item = items.emplace_back();
    if (!parse_any(item)) return false;
    pop_segment();
  }
  return end_container(Container::sequence);
}

bool JsonReader::parse_any_object(Json& out) {
  if (!enter_nested()) return false;
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  bool first = true;
  std::string key;
  while (true) {
    bool more = false;
    if (!next_key(first, more, key)) return false;
    if (!more) break;
    push_key(key);
    Json value;
    if (!parse_colon() || !parse_any(value)) return false;
    // The segment must go before the key is moved on the next line, since it points at that
    // string.
    pop_segment();
    // A repeated key keeps its last value: {"a":1,"a":2} gives 2. The repeat is noted from the
    // map's own copy of the key, as the local one may have been moved from.
    const auto [member, inserted] = members.insert_or_assign(std::move(key), std::move(value));
    if (!inserted) note_repeated_key(member->first);
    key = std::string();
  }
  return end_container(Container::map);
}

// ---- skipping -------------------------------------------------------------

bool JsonReader::skip_number() {
  // A skipped number is only checked for its syntax, never for its range.
  const std::size_t n = text_.size();
  // The end of the text reads as a zero byte, which is no digit, so a lone "-" is refused as an
  // invalid number.
  const char first = index_ < n ? text_[index_] : '\0';
  if (index_ < n) ++index_;
  if (first == '0') {
    if (index_ < n && is_digit(text_[index_])) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (index_ < n && is_digit(text_[index_])) ++index_;
  } else {
    return fail_here(kInvalidNumber);
  }
  if (index_ < n && text_[index_] == '.') {
    ++index_;
    const std::size_t digits = index_;
    while (index_ < n && is_digit(text_[index_])) ++index_;
    if (index_ == digits) return fail_peek(kInvalidNumber);
  }
  if (index_ < n && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < n && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    const char digit0 = index_ < n ? text_[index_] : '\0';
    if (index_ < n) ++index_;
    if (!is_digit(digit0)) return fail_here(kInvalidNumber);
    while (index_ < n && is_digit(text_[index_])) ++index_;
  }
  return true;
}

// One round skips a scalar or opens a bracket, then lets close_skipped take commas and closing
// brackets. For {"a":[1,2]} the rounds handle the brace and key a, the bracket, the 1 with its
// comma, and the 2, after which both brackets close together.
bool JsonReader::skip_any() {
  // Iterative with an explicit stack of open brackets, so the call stack
  // stays flat; the nesting limit holds for skipped values as for read ones.
  std::vector<char> open;
  while (true) {
    const auto c = parse_whitespace();
    if (!c) return fail_peek(kEofValue);
    bool opened = false;
    switch (*c) {
      case 'n':
        ++index_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++index_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++index_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++index_;
        if (!parse_string(nullptr)) return false;
        break;
      case '[':
      case '{':
        if (!enter_nested()) return false;
        open.push_back(*c);
        opened = true;
        break;
      default:
        if (*c != '-' && !is_digit(*c)) return fail_peek(kExpectedValue);
        if (*c == '-') ++index_;
        if (!skip_number()) return false;
    }
    // With no bracket open, the scalar just passed was the whole value.
    if (open.empty()) return true;
    bool closed_all = false;
    if (!close_skipped(open, !opened, closed_all)) return false;
    if (closed_all) return true;
    if (open.back() == '{' && !skip_key()) return false;
  }
}

// `open` must not be empty. `accept_comma` is false straight after an opening bracket, where only
// a first entry or the closing bracket may stand. On success the cursor is at the next entry, or
// behind the whole value when closed_all is set.
bool JsonReader::close_skipped(std::vector<char>& open, bool accept_comma, bool& closed_all) {
  while (true) {
    const auto next = parse_whitespace();
    const char frame = open.back();
    if (!next) return fail_peek(frame == '[' ? kEofList : kEofObject);
    if (*next == ',' && accept_comma) {
      ++index_;
      return true;
    }
    if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
      ++index_;
      ++remaining_depth_;
      open.pop_back();
      if (open.empty()) {
        closed_all = true;
        return true;
      }
      // The container just closed was itself an entry of the one around it, so a comma may now
      // follow.
      accept_comma = true;
      continue;
    }
    if (accept_comma) return fail_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
    // Directly after an opening bracket any other byte is left for skip_key or the next round of
    // skip_any to judge.
    return true;
  }
}

// Takes the key and its colon, leaving the cursor before the member's value.
bool JsonReader::skip_key() {
  const auto quote = parse_whitespace();
  if (!quote) return fail_peek(kEofObject);
  if (*quote != '"') return fail_peek(kKeyMustBeString);
  ++index_;
  if (!parse_string(nullptr)) return false;
  const auto colon = parse_whitespace();
  if (!colon) return fail_peek(kEofObject);
  if (*colon != ':') return fail_peek(kExpectedColon);
  ++index_;
  return true;
}

// ---- typed values ---------------------------------------------------------

bool JsonReader::fail_invalid_type(std::string_view expected) {
  // Reads the offending value (scalars only) so the message can describe it
  // and the position lands just after it.
  const char c = index_ < text_.size() ? text_[index_] : '\0';
  // Starts out as null, so the branch for null needs no assignment. A malformed scalar returns its
  // own syntax error, which takes precedence over the type mismatch.
  Json found;
  std::string description;
  switch (c) {
    case 'n':
      ++index_;
      if (!parse_ident("ull")) return false;
      break;
    case 't':
      ++index_;
      if (!parse_ident("rue")) return false;
      found = true;
      break;
    case 'f':
      ++index_;
      if (!parse_ident("alse")) return false;
      found = false;
      break;
    case '"': {
      ++index_;
      std::string text;
      if (!parse_string(&text)) return false;
      found = std::move(text);
      break;
    }
    // Containers are not read: an empty one is enough for the words "sequence" or "map", and the
    // position stays at the opening bracket.
    case '[': found = Json::array(); break;
    case '{': found = Json::object(); break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek(kExpectedValue);
      const std::size_t start = index_;
      if (c == '-') ++index_;
      Number number{};
      if (!parse_number(c != '-', start, number)) return false;
      found = number_to_json(number.u, number.i, number.f, static_cast<int>(number.kind));
    }
  }
  std::string message = "invalid type: ";
  message.append(describe_unexpected(found)).append(", expected ").append(expected);
  return fail_data_here(std::move(message));
}

// parse_string appends, so the old content is cleared first; a failed read can therefore leave
// part of the text in `out`.
bool JsonReader::read_string_into(std::string& out) {
  const auto c = parse_whitespace();
  if (!c) return fail_peek(kEofValue);
  if (*c != '"') return fail_invalid_type("a string");
  ++index_;
  out.clear();
  return parse_string(&out);
}

JsonReader::Result<Json> JsonReader::read_value() {
  Json value;
  if (!parse_any(value)) return std::unexpected(take_error());
  return value;
}

JsonReader::Result<void> JsonReader::skip_value() {
  if (!skip_any()) return std::unexpected(take_error());
  return {};
}

JsonReader::Result<std::string> JsonReader::read_string() {
  std::string text;
  if (!read_string_into(text)) return std::unexpected(take_error());
  return text;
}

// Accepts a number of any kind and leaves its range to the caller; `expected` only names the
// wanted type in the refusal of something that is no number.
bool JsonReader::read_number_here(std::string_view expected, Number& number) {
  const auto c = parse_whitespace();
  if (!c) return fail_peek(kEofValue);
  if (*c != '-' && !is_digit(*c)) return fail_invalid_type(expected);
  const std::size_t start = index_;
  const bool positive = *c != '-';
  if (!positive) ++index_;
  return parse_number(positive, start, number);
}

// Numbers without a minus sign arrive as unsigned and must fit: 9223372036854775808 is an invalid
// value. A floating number is an invalid type even when whole, so 5.0 is refused, and so is -0,
// which is read as a double.
JsonReader::Result<std::int64_t> JsonReader::read_i64() {
  Number number{};
  if (!read_number_here("i64", number)) return std::unexpected(take_error());
  switch (number.kind) {
    case Number::Kind::signed_integer: return number.i;
    case Number::Kind::unsigned_integer:
      if (number.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(number.u);
      fail_data_here("invalid value: integer `" + std::to_string(number.u) + "`, expected i64");
      break;
    case Number::Kind::floating:
      fail_data_here("invalid type: " + describe_unexpected(Json(number.f)) + ", expected i64");
      break;
  }
  return std::unexpected(take_error());
}

// A signed number is always below zero here, because take_integer gives that kind only to negative
// values other than zero; it can thus be refused without a comparison.
JsonReader::Result<std::uint64_t> JsonReader::read_u64() {
  Number number{};
  if (!read_number_here("u64", number)) return std::unexpected(take_error());
  switch (number.kind) {
    case Number::Kind::unsigned_integer: return number.u;
    case Number::Kind::signed_integer:
      fail_data_here("invalid value: integer `" + std::to_string(number.i) + "`, expected u64");
      break;
    case Number::Kind::floating:
      fail_data_here("invalid type: " + describe_unexpected(Json(number.f)) + ", expected u64");
      break;
  }
  return std::unexpected(take_error());
}

// Integers are accepted and converted, so those beyond 2^53 may be rounded.
JsonReader::Result<double> JsonReader::read_f64() {
  Number number{};
  if (!read_number_here("f64", number)) return std::unexpected(take_error());
  switch (number.kind) {
    case Number::Kind::signed_integer: return static_cast<double>(number.i);
    case Number::Kind::unsigned_integer: return static_cast<double>(number.u);
    case Number::Kind::floating: break;
  }
  return number.f;
}

JsonReader::Result<bool> JsonReader::read_bool() {
  const auto c = parse_whitespace();
  bool ok = false;
  bool value = false;
  if (!c) {
    fail_peek(kEofValue);
  } else if (*c == 't' || *c == 'f') {
    ++index_;
    value = *c == 't';
    ok = parse_ident(value ? "rue" : "alse");
  } else {
    fail_invalid_type("a boolean");
  }
  if (!ok) return std::unexpected(take_error());
  return value;
}

// Tests for an optional value. False means that no null is next and only whitespace was passed, so
// the caller can go on to read the real value; at the end of the text it is false too, and that
// next read reports the end.
JsonReader::Result<bool> JsonReader::read_null() {
  if (parse_whitespace() != 'n') return false;
  ++index_;
  if (!parse_ident("ull")) return std::unexpected(take_error());
  return true;
}

// Whitespace may follow the value; any other byte is refused.
JsonReader::Result<void> JsonReader::read_end() {
  if (parse_whitespace()) {
    fail_peek(kTrailingCharacters);
    return std::unexpected(take_error());
  }
  return {};
}

// `read_element` must consume exactly one value from the reader it is given, because next_element
// then expects a comma or the closing bracket.
JsonReader::Result<void> JsonReader::read_sequence(std::string_view expected,
                                                   FunctionRef<Result<void>(JsonReader&)> read_element) {
  const auto c = parse_whitespace();
  bool ok = false;
  if (!c) {
    fail_peek(kEofValue);
  } else if (*c != '[') {
    fail_invalid_type(expected);
  } else if (enter_nested()) {
    const std::size_t depth = path_.size();
    ok = true;
    bool first = true;
    for (std::size_t i = 0; ok; ++i) {
      bool more = false;
      if (!next_element(first, more)) ok = false;
      if (!ok || !more) break;
      push_index(i);
      // Adopted before the segment is popped, so that an error without a location gets a path that
      // includes this index.
      if (auto read = read_element(*this); !read) ok = adopt(std::move(read.error()));
      pop_segment();
    }
    ok = finish_container(Container::sequence, ok, depth);
  }
  if (!ok) return std::unexpected(take_error());
  return {};
}

// Reads a record written as a list, its values in declared field order. Elements beyond the last
// field are left unread and refused when finish_container looks for the bracket.
bool JsonReader::record_from_sequence(const RecordShape& shape,
                                      FunctionRef<Result<void>(std::size_t, JsonReader&)> read_field) {
  bool first = true;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    bool more = false;
    if (!next_element(first, more)) return false;
    if (!more) {
      // The closing bracket stays unread, so each later field finds it again. A defaulted field is
      // passed over without calling read_field, leaving the caller's own value in place; any other
      // gives, for two elements of three, "invalid length 2".
      if (shape.fields[i].presence == FieldSpec::Presence::defaulted) continue;
      const std::size_t n = shape.fields.size();
      return fail_data("invalid length " + std::to_string(i) + ", expected struct " +
                       std::string(shape.name) + " with " + std::to_string(n) +
                       (n == 1 ? " element" : " elements"));
    }
    push_index(i);
    auto read = read_field(i, *this);
    pop_segment();
    if (!read) return adopt(std::move(read.error()));
  }
  return true;
}

bool JsonReader::record_from_map(const RecordShape& shape,
                                 FunctionRef<Result<void>(std::size_t, JsonReader&)> read_field) {
  // One bit for each field, by its place in the shape, so a shape may have at most 64 fields.
  // Different spellings accepted for one field share its bit and count as duplicates.
  std::uint64_t seen = 0;
  std::string key;
  bool first = true;
  while (true) {
    bool more = false;
    if (!next_key(first, more, key)) return false;
    if (!more) break;
    std::size_t field = 0;
    while (field < shape.fields.size() && !shape.fields[field].accepts(key)) ++field;
    const bool known = field < shape.fields.size();
    // The position is fixed right behind the key, before its value is looked at. The key is not on
    // the path yet, so the path names the record.
    if (!known && shape.deny_unknown) return fail_data_here(unknown_field_message(key, shape));
    if (known) {
      if (seen >> field & 1)
        return fail_data("duplicate field `" + std::string(shape.fields[field].key) + "`");
      seen |= std::uint64_t{1} << field;
    }
    // From here on errors carry the key in their path; `key` must not change until the segment is
    // popped below.
    push_key(key);
    if (!parse_colon()) return false;
    if (known) {
      if (auto read = read_field(field, *this); !read) return adopt(std::move(read.error()));
    } else if (!skip_any()) {
      return false;
    }
    pop_segment();
  }
  // Runs only once the closing brace is in sight, and names the first missing field in declared
  // order. Only required fields are refused here, whereas the list form lets none but defaulted
  // ones be absent.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].presence == FieldSpec::Presence::required && !(seen >> i & 1))
      return fail_data("missing field `" + std::string(shape.fields[i].key) + "`");
  }
  return true;
}

// Accepts both forms of a record, an object with named fields or a list in declared order.
// `read_field` is given the field's place in the shape and must consume exactly its value.
JsonReader::Result<void> JsonReader::read_record(
    const RecordShape& shape, FunctionRef<Result<void>(std::size_t, JsonReader&)> read_field) {
  const auto c = parse_whitespace();
  bool ok = false;
  if (!c) {
    fail_peek(kEofValue);
  } else if (*c != '[' && *c != '{') {
    fail_invalid_type("struct " + std::string(shape.name));
  } else if (enter_nested()) {
    // Taken before any member is pushed, so finish_container can cut the path back to this record
    // after a failure.
    const std::size_t depth = path_.size();
    const auto container = *c == '[' ? Container::sequence : Container::map;
    ok = container == Container::sequence ? record_from_sequence(shape, read_field)
                                          : record_from_map(shape, read_field);
    ok = finish_container(container, ok, depth);
  }
  if (!ok) return std::unexpected(take_error());
  return {};
}

// Allows exactly one value with whitespace around it. A repeated key is no error, and its last
// value stands.
std::expected<Json, JsonError> parse_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  auto end = reader.read_end();
  RETURN_IF_ERROR(end);
  return value;
}

// Gives the same value as the overload above and also the path of each repeated key.
// `repeated_keys` is assigned only when there are repeats; otherwise it keeps what the caller had
// in it.
std::expected<Json, JsonError> parse_json(std::string_view text,
                                          std::vector<std::vector<std::string>>& repeated_keys) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  auto end = reader.read_end();
  RETURN_IF_ERROR(end);
  if (reader.met_repeated_key()) {
    // Rare: only now is the path of each repeat worth keeping.
    JsonReader located(text, JsonReader::Locations::kept);
    // The second pass reads the same text only for its paths; the value returned is the one from
    // the first pass.
    if (located.read_value()) repeated_keys = located.repeated_keys();
  }
  return value;
}

}  // namespace tavolin
