#include "common/json.h"

#include "common/hex.h"
#include "common/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tavolin {

std::string write_json(const Json& value) {
  // nlohmann prints floats with the shortest round-trip digits and keeps ".0";
  // invalid UTF-8 is replaced rather than thrown so the writer cannot fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

char* write_json_text(char* out, std::string_view text) {
  // Eight bytes at a time while none is a quote, a backslash, a control
  // character or a byte of a multi-byte sequence.
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const auto plain = [&](std::uint64_t w) {
    return ((w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | has_zero(w ^ (kOnes * '"')) |
            has_zero(w ^ (kOnes * '\\'))) == 0;
  };
  const char* in = text.data();
  const char* const end = in + text.size();
  while (in < end) {
    if (end - in >= 8) {
      std::uint64_t w;
      std::memcpy(&w, in, sizeof w);
      if (plain(w)) {
        std::memcpy(out, &w, sizeof w);
        in += 8;
        out += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(*in);
    if (byte >= 0x80) {
      const auto sequence = read_utf8(std::string_view(in, static_cast<std::size_t>(end - in)));
      if (!sequence.valid) return nullptr;
      std::memcpy(out, in, sequence.length);
      in += sequence.length;
      out += sequence.length;
      continue;
    }
    ++in;
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      *out++ = static_cast<char>(byte);
      continue;
    }
    *out++ = '\\';
    switch (byte) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\f': *out++ = 'f'; break;
      case '\r': *out++ = 'r'; break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        out = hex_encode({&byte, 1}, out);
    }
  }
  return out;
}

bool append_json_string_if_utf8(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out += '"';
  // In pieces of at most kJsonTextPiece bytes that end before a sequence's
  // lead byte (a run of more than three continuation bytes is no UTF-8
  // wherever it is cut), so that each piece reads as it does in the whole.
  while (!text.empty()) {
    std::size_t size = std::min(text.size(), kJsonTextPiece);
    if (size < text.size()) {
      for (std::size_t back = 0; back < 3 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80;
           ++back) {
        --size;
      }
    }
    const std::string_view piece = text.substr(0, size);
    const std::size_t at = out.size();
    bool utf8 = true;
    out.resize_and_overwrite(at + 6 * piece.size(), [&](char* data, std::size_t) {
      char* written = write_json_text(data + at, piece);
      utf8 = written != nullptr;
      return utf8 ? static_cast<std::size_t>(written - data) : at;
    });
    if (!utf8) {
      out.resize(mark);
      return false;
    }
    text.remove_prefix(size);
  }
  out += '"';
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  // Invalid UTF-8 is replaced exactly as the writer replaces it.
  if (!append_json_string_if_utf8(out, text)) out += write_json(Json(std::string(text)));
}

void append_json_int(std::string& out, std::int64_t value) {
  char digits[kJsonNumberRoom];
  out.append(digits, static_cast<std::size_t>(write_json_int(digits, value) - digits));
}

void append_json_float(std::string& out, double value) {
  char digits[kJsonNumberRoom];
  out.append(digits, static_cast<std::size_t>(write_json_float(digits, value) - digits));
}

char* write_json_int(char* out, std::int64_t value) {
  return std::to_chars(out, out + kJsonNumberRoom, value).ptr;
}

char* write_json_float(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  // A whole number below 10^15 (most amounts) is printed by the writer as
  // its integer digits and ".0" ("20.0", "-0.0"), which these are without
  // its digit generation.
  if (value > -1e15 && value < 1e15 && value == std::trunc(value)) {
    if (std::signbit(value)) *out++ = '-';
    out = std::to_chars(out, out + kJsonNumberRoom - 3, static_cast<std::int64_t>(std::fabs(value))).ptr;
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  // The writer's own float printer, so that both texts are the same bytes.
  return nlohmann::detail::to_chars(out, out + kJsonNumberRoom, value);
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_json_int(out, value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr;
      out.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case Json::value_t::number_float: append_json_float(out, value.get<double>()); return;
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json(out, member);
      }
      out += '}';
      return;
    }
    default:
      // Binary and discarded values, which no event carries.
      out += write_json(value);
  }
}

bool json_identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_identical(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !json_identical(ia.value(), ib.value())) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  return Json(value).dump();
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + write_json(value);
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

void release_json(Json& value) noexcept {
  // Element by element from the back: each one is released before it goes,
  // so no destructor below meets a container that still holds anything.
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    while (!items.empty()) {
      release_json(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    while (!members.empty()) {
      auto first = members.begin();
      release_json(first->second);
      members.erase(first);
    }
  }
}

}  // namespace tavolin
