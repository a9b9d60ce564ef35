/*
 * Picks an encoding from a Content-Type value or label and converts a body to UTF-8, putting
 * U+FFFD where input is malformed. encoding_for_content_type extracts the charset and resolves it
 * through encoding_for_label to a canonical name, which the caller hands to decode_text. That
 * function lets a byte-order mark override the name, then branches to the UTF-8, UTF-16,
 * byte-table or iconv stream decoder. Canonical names are the link between the stages and are
 * compared exactly, so they must be spelled alike throughout. The only state kept between calls is
 * the static label table and a mutex-guarded cache of byte tables.
 */
#include "ota_updater/text_decoding.h"

#include "common/ascii.h"
#include "common/utf8.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tavolin::ota {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Encoding {
  std::string_view name;
  // The list does not own its strings' array; that array lives as long as the Encoding initialised
  // with it, here the static table. A copy of an Encoding must not outlive that table.
  std::initializer_list<std::string_view> labels;
};

// The encodings of the Encoding Standard with every label it gives them.
const std::array<Encoding, 40>& encodings() {
  // The array size is fixed at 40, so a new encoding needs a larger size here and in the return
  // type. Being static, the table also keeps the names valid that encoding_for_label returns as
  // views.
  static const std::array<Encoding, 40> table = {{
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
        "l2", "latin2"}},
      {"ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
        "l3", "latin3"}},
      {"ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
        "l4", "latin4"}},
      {"ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
        "iso_8859-6:1987"}},
      {"ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
        "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  }};
  return table;
}

// The system converter standing in for the legacy encodings; single-byte
// ones become a table, multi-byte ones are converted as a stream.
struct Legacy {
  // Must match a name in encodings() exactly; decode_text finds the row by it, and a name without
  // a row ends up in the UTF-8 decoder.
  std::string_view name;
  const char* iconv_name;
  // True only where one byte is one character by itself, since make_table converts each byte in
  // isolation.
  bool single_byte;
};

// UTF-8, both UTF-16 forms, "replacement" and "x-user-defined" have no row because decode_text
// handles them without iconv.
constexpr Legacy kLegacy[] = {
    {"IBM866", "IBM866", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true},
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "MACINTOSH", true},
    {"windows-874", "WINDOWS-874", true},
    {"windows-1250", "CP1250", true},
    {"windows-1251", "CP1251", true},
    {"windows-1252", "CP1252", true},
    {"windows-1253", "CP1253", true},
    {"windows-1254", "CP1254", true},
    {"windows-1255", "CP1255", true},
    {"windows-1256", "CP1256", true},
    {"windows-1257", "CP1257", true},
    {"windows-1258", "CP1258", true},
    {"x-mac-cyrillic", "MAC-CYRILLIC", true},
    // The standard's GBK decoder is its gb18030 decoder.
    {"GBK", "GB18030", false},
    {"gb18030", "GB18030", false},
    {"Big5", "BIG5-HKSCS", false},
    {"EUC-JP", "EUC-JP", false},
    {"ISO-2022-JP", "ISO-2022-JP", false},
    {"Shift_JIS", "CP932", false},
    {"EUC-KR", "CP949", false},
};

// The standard's UTF-8 decoder: each maximal invalid subpart becomes one
// U+FFFD.
void decode_utf8(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    const auto sequence = read_utf8(bytes);
    if (sequence.valid) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      append_utf8(out, kReplacement);
    }
    // Progress depends on read_utf8 reporting a length of at least 1 for invalid input too; a zero
    // length would loop forever.
    bytes.remove_prefix(sequence.length);
  }
}

// Joins bytes into 16-bit units and holds a high surrogate in `lead` until the next unit shows
// whether it forms a pair.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::optional<char16_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    const char16_t unit = big_endian ? static_cast<char16_t>(a << 8 | b) : static_cast<char16_t>(b << 8 | a);
    if (lead) {
      const char16_t first = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The lead had no partner. The current unit is not consumed with it but falls through to be
      // read by itself, so D83D 0041 gives U+FFFD and "A", and a second lead can still start a
      // pair.
      append_utf8(out, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A pending lead, an odd last byte, or both together give a single U+FFFD: the little-endian
  // bytes 41 00 42 become "A" and U+FFFD.
  if (lead || i < bytes.size()) append_utf8(out, kReplacement);
  return out;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// iconv_open reports failure as -1, not null. Mapping it to a null handle lets callers test it
// plainly and keeps the deleter from closing an invalid descriptor.
IconvHandle open_iconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvHandle(cd);
}

using ByteTable = std::array<char32_t, 256>;

// Bytes below 0x80 map to themselves without asking iconv. If the converter can't be opened, the
// upper half stays U+FFFD, apart from the Windows control range filled in below.
ByteTable make_table(const Legacy& legacy) {
  ByteTable table{};
  for (int b = 0; b < 0x80; ++b) table[b] = static_cast<char32_t>(b);
  IconvHandle cd = open_iconv("UTF-32LE", legacy.iconv_name);
  for (int b = 0x80; b < 0x100; ++b) {
    table[b] = kReplacement;
    if (!cd) continue;
    char in = static_cast<char>(b);
    unsigned char result[8] = {};
    char* in_ptr = &in;
    std::size_t in_left = 1;
    char* out_ptr = reinterpret_cast<char*>(result);
    std::size_t out_left = sizeof result;
    // Resets the converter so that a failed byte leaves no state behind for the next one.
    iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
    // Accepts only a result of exactly four bytes, which is one code point. UTF-32LE names its
    // byte order, so no mark is written first. Byte 0x80 of windows-1252 yields AC 20 00 00,
    // assembled below to U+20AC.
    if (iconv(static_cast<iconv_t>(cd.get()), &in_ptr, &in_left, &out_ptr, &out_left) !=
            static_cast<std::size_t>(-1) &&
        out_left == sizeof result - 4) {
      table[b] = static_cast<char32_t>(result[0] | result[1] << 8 | result[2] << 16 | result[3] << 24);
    }
  }
  // The Windows code pages decode their unassigned bytes of 0x80..0x9F as
  // the control characters of the same value.
  if (legacy.name.starts_with("windows-125")) {
    for (int b = 0x80; b < 0xA0; ++b) {
      if (table[b] == kReplacement) table[b] = static_cast<char32_t>(b);
    }
  }
  return table;
}

// Builds each table on first use while holding the lock, so concurrent first callers wait instead
// of building twice. The reference stays usable after unlocking because map nodes do not move and
// entries are never changed or removed.
const ByteTable& table_for(const Legacy& legacy) {
  static std::mutex mutex;
  static std::map<std::string_view, ByteTable> tables;
  std::lock_guard lock(mutex);
  auto it = tables.find(legacy.name);
  if (it == tables.end()) it = tables.emplace(legacy.name, make_table(legacy)).first;
  return it->second;
}

// Converts through a 4096-byte buffer, with iconv advancing the input pointer and count itself, so
// each round resumes where the last one stopped.
std::string decode_stream(std::string_view bytes, const Legacy& legacy) {
  std::string out;
  IconvHandle cd = open_iconv("UTF-8", legacy.iconv_name);
  // Without a converter the bytes are read as UTF-8. decode_text has already ruled out a leading
  // mark here, so its second check finds none.
  if (!cd) return decode_text(bytes, "UTF-8");
  char buffer[4096];
  // iconv takes a non-const pointer by signature but does not write to the input.
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    std::size_t rc = iconv(static_cast<iconv_t>(cd.get()), &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // Only the buffer was full; its content is already appended, so the next round carries on with
    // the remaining input.
    if (errno == E2BIG) continue;
    append_utf8(out, kReplacement);
    if (errno == EINVAL) break;  // cut short at the end
    ++in_ptr;                    // EILSEQ: skip the offending byte
    --in_left;
    // Returns to the initial state after the skipped byte. In ISO-2022-JP, what follows is
    // therefore read as ASCII until the next escape sequence.
    iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
  }
  // A call without input makes the converter write out whatever it still holds back; leaving it
  // out could lose the last character.
  char* out_ptr = buffer;
  std::size_t out_left = sizeof buffer;
  iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &out_ptr, &out_left);
  out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) );
// gives the charset parameter's value, "" when there is none, nullopt when
// the value is not a media type.
std::optional<std::string> charset_parameter(std::string_view value) {
  std::size_t i = 0;
  const std::size_t n = value.size();
  auto skip_space = [&] {
    while (i < n && is_space(value[i])) ++i;
  };
  // Gives an empty view and leaves `i` in place when no token character is there, which the
  // callers treat as a syntax error.
  auto token = [&] {
    std::size_t start = i;
    while (i < n && is_token_char(value[i])) ++i;
    return value.substr(start, i - start);
  };
  skip_space();
  if (token().empty() || i >= n || value[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::string charset;
  for (;;) {
    skip_space();
    if (i >= n) return charset;
    if (value[i] != ';') return std::nullopt;
    ++i;
    skip_space();
    // A trailing semicolon is tolerated: "text/html;" parses as having no further parameters.
    if (i >= n) return charset;
    std::string_view name = token();
    // No space is allowed before "=", so "charset =utf-8" makes the whole value invalid, even if
    // an earlier charset was read.
    if (name.empty() || i >= n || value[i] != '=') return std::nullopt;
    ++i;
    std::string param;
    if (i < n && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (c == '\\' && i < n) c = value[i++];
        param += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::string_view plain = token();
      if (plain.empty()) return std::nullopt;
      param = plain;
    }
    // The first non-empty charset wins; later ones are still checked for syntax but ignored. An
    // empty quoted value does not count as one.
    if (iequals_ascii(name, "charset") && charset.empty()) charset = std::move(param);
  }
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && (is_space(label.front()) || label.front() == '\n' || label.front() == '\r' ||
                            label.front() == '\f')) {
    label.remove_prefix(1);
  }
  while (!label.empty() &&
         (is_space(label.back()) || label.back() == '\n' || label.back() == '\r' || label.back() == '\f')) {
    label.remove_suffix(1);
  }
  for (const Encoding& encoding : encodings()) {
    for (std::string_view known : encoding.labels) {
      // The result views the static table, not `label`, so it may outlive the argument. An empty
      // label matches nothing.
      if (iequals_ascii(known, label)) return encoding.name;
    }
  }
  return std::nullopt;
}

std::string_view encoding_for_content_type(std::optional<std::string_view> content_type) {
  constexpr std::string_view kDefault = "UTF-8";
  if (!content_type) return kDefault;
  for (char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return kDefault;
  }
  auto charset = charset_parameter(*content_type);
  if (!charset || charset->empty()) return kDefault;
  // "text/html; charset=ISO-8859-1" yields "windows-1252" here.
  return encoding_for_label(*charset).value_or(kDefault);
}

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  // The mark is removed as well as obeyed, so it never shows up as U+FEFF at the start of the
  // text.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    encoding = "UTF-8";
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    encoding = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    encoding = "UTF-16BE";
  }
  std::string out;
  if (encoding == "UTF-16LE" || encoding == "UTF-16BE") return decode_utf16(bytes, encoding == "UTF-16BE");
  if (encoding == "replacement") {
    // The whole body becomes one U+FFFD, whatever its length; an empty body stays empty.
    if (!bytes.empty()) append_utf8(out, kReplacement);
    return out;
  }
  if (encoding == "x-user-defined") {
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      // The upper half goes to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
      append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    }
    return out;
  }
  for (const Legacy& legacy : kLegacy) {
    if (legacy.name != encoding) continue;
    if (!legacy.single_byte) return decode_stream(bytes, legacy);
    const ByteTable& table = table_for(legacy);
    for (char c : bytes) append_utf8(out, table[static_cast<unsigned char>(c)]);
    return out;
  }
  // Reached for "UTF-8" and for any name that matched nothing above.
  decode_utf8(bytes, out);
  return out;
}

}  // namespace tavolin::ota
