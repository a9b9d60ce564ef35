#include "server/body_reader.h"
#include "common/ascii.h"
#include "common/propagate.h"

#include <optional>
#include <string_view>
#include <utility>

namespace tavolin::server {
namespace {

bool is_token(unsigned char c) {
  return is_ascii_alnum(static_cast<char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Where the reading of the parameters stands: `start` is where the part
// being read began, `i` the next byte to look at.
struct ParameterCursor {
  std::string_view s;
  std::size_t start;
  std::size_t i;
};

enum class NameEnd { blank, equals, malformed };

// A parameter's name up to its '='. A blank where a name would start is
// stepped over on its own; the parameter starts again after it.
NameEnd read_parameter_name(ParameterCursor& at) {
  const std::size_t n = at.s.size();
  while (true) {
    if (at.i == n) return NameEnd::malformed;
    const auto c = static_cast<unsigned char>(at.s[at.i]);
    if (c == ' ' && at.i == at.start) {
      at.start = ++at.i;
      return NameEnd::blank;
    }
    if (is_token(c)) {
      ++at.i;
      continue;
    }
    if (c == '=' && at.i > at.start) {
      at.start = ++at.i;
      return NameEnd::equals;
    }
    return NameEnd::malformed;
  }
}

// A quoted value from after its opening quote through its closing one; the
// empty one ("") is a value like any other.
bool read_quoted_value(ParameterCursor& at) {
  const std::size_t n = at.s.size();
  while (true) {
    if (at.i == n) return false;
    const auto c = static_cast<unsigned char>(at.s[at.i]);
    if (c == '"') {
      ++at.i;
      return true;
    }
    if (c == '\t' || (c > 31 && c != 127)) {
      ++at.i;
      continue;
    }
    return false;
  }
}

// The blanks after a quoted value, up to the ';' before the next parameter or
// the end.
bool skip_blanks_after_quoted(ParameterCursor& at) {
  const std::size_t n = at.s.size();
  while (true) {
    if (at.i == n) {
      at.start = n;
      return true;
    }
    if (at.s[at.i] == ';') {
      at.start = ++at.i;
      return true;
    }
    if (at.s[at.i] != ' ') return false;
    ++at.i;
  }
}

// A value, a token up to the next ';' or the end, or a quoted string.
bool read_parameter_value(ParameterCursor& at) {
  const std::size_t n = at.s.size();
  while (true) {
    if (at.i == n) {
      at.start = n;
      return true;
    }
    const auto c = static_cast<unsigned char>(at.s[at.i]);
    if (c == '"' && at.i == at.start) {
      at.start = ++at.i;
      return read_quoted_value(at) && skip_blanks_after_quoted(at);
    }
    if (is_token(c)) {
      ++at.i;
      continue;
    }
    if (c == ';' && at.i > at.start) {
      at.start = ++at.i;
      return true;
    }
    return false;
  }
}

// Parameters after the subtype: `name=token` or `name="quoted"`, separated by
// ';' with blanks allowed only before a name and after a quoted value.
bool parameters_well_formed(std::string_view s, std::size_t semicolon) {
  ParameterCursor at{s, semicolon + 1, semicolon + 1};
  while (at.start < s.size()) {
    const NameEnd name = read_parameter_name(at);
    if (name == NameEnd::malformed) return false;
    if (name == NameEnd::blank) continue;
    if (!read_parameter_value(at)) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  const std::size_t n = s.size();
  std::size_t slash = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == n) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '/' && i > 0) {
      slash = i;
      break;
    }
    if (!is_token(c)) return false;
  }
  const std::size_t start = slash + 1;
  std::size_t plus = 0;  // 0: no suffix
  std::size_t end = n;
  for (std::size_t i = start; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '+' && i > start) {
      plus = i;  // the last '+' starts the suffix
    } else if (c == ';' && i > start) {
      end = i;
      if (!parameters_well_formed(s, i)) return false;
      break;
    } else if (!is_token(c)) {
      return false;
    }
  }
  const std::string_view type = s.substr(0, slash);
  const std::string_view subtype = s.substr(start, (plus ? plus : end) - start);
  const bool json_suffix = plus && iequals_ascii(s.substr(plus + 1, end - plus - 1), "json");
  return iequals_ascii(type, "application") && (iequals_ascii(subtype, "json") || json_suffix);
}

namespace body_detail {

Step read_into(JsonReader& reader, std::string& out) {
  auto text = reader.read_string();
  RETURN_IF_ERROR(text);
  out = std::move(*text);
  return {};
}

Step read_into(JsonReader& reader, std::int64_t& out) {
  auto number = reader.read_i64();
  RETURN_IF_ERROR(number);
  out = *number;
  return {};
}

Step read_into(JsonReader& reader, bool& out) {
  auto flag = reader.read_bool();
  RETURN_IF_ERROR(flag);
  out = *flag;
  return {};
}

Step read_into(JsonReader& reader, Json& out) {
  auto value = reader.read_value();
  RETURN_IF_ERROR(value);
  out = std::move(*value);
  return {};
}

Step read_into(JsonReader& reader, std::vector<std::string>& out) {
  out.clear();
  return reader.read_sequence(
      "a sequence", [&](JsonReader& element) -> Step { return read_into(element, out.emplace_back()); });
}

Response refusal_text(const JsonError& error);

std::optional<Response> check_framing(const Request& request) {
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type))
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  if (request.body_state == BodyState::too_large || request.body.size() > kMaxRequestBodyBytes)
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  if (request.body_state == BodyState::failed)
    return Response::text(400, "Failed to buffer the request body: " + request.body_error);
  return std::nullopt;
}

Response refusal(std::string_view body, const JsonError& shaping) {
  const JsonError* error = &shaping;
  std::optional<JsonError> syntax;
  if (shaping.kind == JsonErrorKind::data) {
    // Shaping stops at the first wrong field, before the rest of the value
    // is seen; a value that does not even parse is a syntax error first.
    JsonReader whole(body, JsonReader::Locations::kept);
    if (auto parsed = whole.read_value(); !parsed && parsed.error().kind == JsonErrorKind::syntax) {
      syntax = std::move(parsed.error());
      error = &*syntax;
    }
  }
  return refusal_text(*error);
}

Response refusal_text(const JsonError& error) {
  if (error.kind == JsonErrorKind::syntax)
    return Response::text(400, "Failed to parse the request body as JSON: " + error.describe());
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.describe());
}

}  // namespace body_detail

}  // namespace tavolin::server
