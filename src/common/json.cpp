#include "common/json.h"

#include <algorithm>
#include <cmath>

namespace tavolin {

std::string write_json(const Json& value) {
  // nlohmann prints floats with the shortest round-trip digits and keeps ".0";
  // invalid UTF-8 is replaced rather than thrown so the writer cannot fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    // Escapes and the replacement of invalid UTF-8 exactly as the writer does.
    out += write_json(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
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
    default:
      return a == b;
  }
}

std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  return Json(value).dump();
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + write_json(value);
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace tavolin
