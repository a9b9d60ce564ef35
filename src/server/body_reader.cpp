#include "server/body_reader.h"
#include "common/propagate.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

namespace tavolin::server {
namespace {

bool is_token(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// Parameters after the subtype: `name=token` or `name="quoted"`, separated by
// ';' with blanks allowed only before a name and after a quoted value.
bool parameters_well_formed(std::string_view s, std::size_t semicolon) {
  const std::size_t n = s.size();
  std::size_t start = semicolon + 1;
  std::size_t i = start;
  while (start < n) {
    bool blank_skipped = false;
    while (true) {  // name
      if (i == n) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == ' ' && i == start) {
        start = ++i;
        blank_skipped = true;
        break;
      }
      if (is_token(c)) {
        ++i;
        continue;
      }
      if (c == '=' && i > start) {
        start = ++i;
        break;
      }
      return false;
    }
    if (blank_skipped) continue;
    bool quoted = false;
    while (true) {  // value
      if (quoted) {
        if (i == n) return false;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' && i > start) {
          ++i;
          break;
        }
        if (c == '\t' || (c > 31 && c != 127)) {
          ++i;
          continue;
        }
        return false;
      }
      if (i == n) {
        start = n;
        break;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' && i == start) {
        quoted = true;
        start = ++i;
        continue;
      }
      if (is_token(c)) {
        ++i;
        continue;
      }
      if (c == ';' && i > start) {
        start = ++i;
        break;
      }
      return false;
    }
    if (quoted) {
      while (true) {
        if (i == n) {
          start = n;
          break;
        }
        if (s[i] == ';') {
          start = ++i;
          break;
        }
        if (s[i] != ' ') return false;
        ++i;
      }
    }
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
  const bool json_suffix = plus && iequals(s.substr(plus + 1, end - plus - 1), "json");
  return iequals(type, "application") && (iequals(subtype, "json") || json_suffix);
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
  return reader.read_sequence("a sequence", [&](JsonReader& element) -> Step {
    return read_into(element, out.emplace_back());
  });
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
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                 error.describe());
}

}  // namespace body_detail

}  // namespace tavolin::server
