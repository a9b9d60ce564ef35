/*
 * Decides whether a URL may be fetched for the web bundle, and splits URLs into parts, following
 * the URL Standard and comparing the result with libcurl's own reading. is_allowed_ota_url turns
 * the outcome of check into an error text: check cleans and splits the text, normalises the host,
 * requires libcurl to agree on scheme and host, and only then tries the allowed hosts. read_url
 * takes a similar path but returns the parts without judging them, and curl_reads_alike compares
 * such a reading with libcurl's, port included. Both paths share domain_host, and no state is kept
 * between calls.
 */
#include "ota_updater/ota_url.h"

#include "common/ascii.h"
#include "common/hex.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tavolin::ota {
namespace {

// Carries the kind of failure up from the helpers, so that is_allowed_ota_url can pick its message
// prefix and read_url can fail on one kind yet carry on after the other.
struct Refusal {
  bool invalid;  // true: the text does not parse; false: it parses but is refused
  std::string reason;
};

using Host = std::expected<std::string, Refusal>;

Refusal invalid(std::string reason) { return {true, std::move(reason)}; }
// The reason stays empty because is_allowed_ota_url prints the URL itself for this kind.
Refusal not_allowed() { return {false, {}}; }

// The caller must have checked the character with is_hex first; anything else gives a meaningless
// number. For example 'F' is lowered to 'f' and gives 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines
// anywhere, before the URL Standard reads a text.
std::string preprocessed(std::string_view url) {
  // The bytes are compared as unsigned: where plain char is signed, bytes from 0x80 up would be
  // negative and be trimmed as if they were controls.
  std::size_t begin = 0;
  std::size_t end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : url.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// A percent sign without two hexadecimal digits after it is kept as written. Decoding is a single
// pass, so "%2541" becomes "%41", and domain_host then rejects the percent sign that is left.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The URL Standard's IPv4 number: decimal, octal with a leading "0", or
// hexadecimal with "0x"; nullopt when it is none of them.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // "0x7f" gives 127 and "010" gives 8, while "08" gives nullopt because 8 is no octal digit. A
  // lone "0" stays decimal, and a bare "0x" has no digits left and reads as 0.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too big either way; no overflow
  }
  return value;
}

// Gives at least one part even for an empty host, so callers may use back() straight away. The
// parts are views into `host`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A host "ends in a number" when its last label (a final empty one aside) is
// all digits or a "0x" hexadecimal number; such a host must be an IPv4
// address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  if (last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x') {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

Host parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(invalid("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::unexpected(invalid("invalid IPv4 address"));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(invalid("invalid IPv4 address"));
  }
  // The number of bytes the last number covers: four when it stands alone, one when there are four
  // parts. With two parts it is 3, so the last must be below 2^24; this keeps it from running into
  // the bytes of the earlier numbers when they are added.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (1ull << (8 * rest))) return std::unexpected(invalid("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool forbidden_domain_char(unsigned char c) {
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  return c <= 0x1F || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A host name or IPv4 address as the URL Standard writes it: percent-decoded,
// lower-cased, an IPv4 address as four decimal octets. A name that needs
// international-domain processing is refused as not allowed: it cannot be on
// any allow-list.
Host domain_host(std::string_view host) {
  std::string domain = percent_decoded(host);
  // The first offending byte decides the kind of refusal. The check runs on the decoded text, so
  // an encoded "%2F" is caught as a slash inside the host.
  for (unsigned char c : domain) {
    if (c >= 0x80) return std::unexpected(not_allowed());
    if (forbidden_domain_char(c)) return std::unexpected(invalid("invalid domain character"));
  }
  // Lower-casing must follow decoding, since "%4C" only becomes a letter, "L", once decoded.
  domain = to_ascii_lower(domain);
  if (domain.empty()) return std::unexpected(invalid("empty host"));
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The port of a special URL: digits only, at most 65535; nullopt when none
// is written.
std::expected<std::optional<std::uint16_t>, Refusal> read_port(std::string_view port) {
  // A colon with nothing after it, as in "host:", reads the same as no port at all.
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return std::unexpected(invalid("invalid port number"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value stays small enough that the next multiplication by ten
    // cannot overflow, however long the text.
    if (value > 65535) return std::unexpected(invalid("invalid port number"));
  }
  return static_cast<std::uint16_t>(value);
}

// The host of an http or https address as the URL Standard writes it: an
// IPv4 address as four decimal octets, a name lower-cased. Names that need
// international-domain processing and IPv6 literals are refused outright:
// neither can be on the allow-list.
Host standard_host(std::string_view after_scheme) {
  std::size_t i = 0;
  while (i < after_scheme.size() && (after_scheme[i] == '/' || after_scheme[i] == '\\')) ++i;
  std::string_view authority = after_scheme.substr(i);
  // A backslash ends the authority just as a slash does, as the URL Standard has it for http and
  // https.
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  // The last "@" ends the credentials, so "a@b@host" has the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Must come before the split at the colon, because an IPv6 literal holds colons of its own.
  if (host.starts_with('[')) return std::unexpected(not_allowed());
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(invalid("empty host"));
  // The port is only validated here and its value dropped; a malformed one makes the whole address
  // invalid.
  if (auto read = read_port(port); !read) return std::unexpected(read.error());
  return domain_host(host);
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The scheme and host libcurl will use for `url`, lower-cased.
std::expected<std::pair<std::string, std::string>, std::string> curl_reading(const std::string& url) {
  // The handle is released on each return path by the deleter.
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  std::pair<std::string, std::string> parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.first}, std::pair{CURLUPART_HOST, &parts.second}}) {
    // libcurl allocates this string, so it is copied out and then given back with curl_free.
    char* value = nullptr;
    if (CURLUcode rc = curl_url_get(handle.get(), part, &value, 0); rc != CURLUE_OK) {
      return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    *out = to_ascii_lower(value);
    curl_free(value);
  }
  return parts;
}

// Needs text that is_ipv4_text has accepted: std::stoi throws on an empty part or one without
// digits. The ranges are 10.x, 127.x, 172.16.x to 172.31.x and 192.168.x.
bool private_or_loopback(std::string_view dotted) {
  auto parts = split_dots(dotted);
  const int a = std::stoi(std::string(parts[0]));
  const int b = std::stoi(std::string(parts[1]));
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// Tests the shape only, not that each part is at most 255; in check, that range already holds
// because parse_ipv4 wrote the address.
bool is_ipv4_text(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
    }
  }
  return true;
}

// Agreement with libcurl is established before any host is matched, so an allowed name counts only
// if both readings arrive at it.
std::expected<void, Refusal> check(std::string_view url, std::string_view release_host) {
  const std::string text = preprocessed(url);
  if (text.empty() || !is_ascii_alpha(text[0]))
    return std::unexpected(invalid("relative URL without a base"));
  std::size_t colon = 0;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':')
    return std::unexpected(invalid("relative URL without a base"));
  const std::string scheme = to_ascii_lower(std::string_view(text).substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::unexpected(not_allowed());

  auto host = standard_host(std::string_view(text).substr(colon + 1));
  if (!host) return std::unexpected(host.error());

  // libcurl gets the URL as it came, not the cleaned text, so that a difference caused by the
  // cleaning also shows up in the comparison.
  auto curl = curl_reading(std::string(url));
  if (!curl) return std::unexpected(invalid(curl.error()));
  if (curl->first != scheme || curl->second != *host) return std::unexpected(not_allowed());

  if (*host == "localhost") return {};
  // The release host is accepted over https only, whereas localhost and the private addresses also
  // pass over http.
  if (scheme == "https" && *host == to_ascii_lower(release_host)) return {};
  if (is_ipv4_text(*host) && private_or_loopback(*host)) return {};
  return std::unexpected(not_allowed());
}

// Also serves as the test for the schemes whose authority read_url takes apart: nullopt means the
// scheme is not one of them.
std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

// Unlike check, this accepts IPv6 literals and other schemes.
std::expected<UrlReading, std::string> read_url(std::string_view url) {
  const std::string text = preprocessed(url);
  if (text.empty() || !is_ascii_alpha(text[0]))
    return std::unexpected(std::string("relative URL without a base"));
  std::size_t colon = 0;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':')
    return std::unexpected(std::string("relative URL without a base"));
  UrlReading reading;
  reading.scheme = to_ascii_lower(std::string_view(text).substr(0, colon));
  const std::string_view rest = std::string_view(text).substr(colon + 1);
  reading.has_fragment = rest.find('#') != std::string_view::npos;
  const auto default_port = special_default_port(reading.scheme);
  // For other schemes only the scheme and the fragment flag are filled in; the host stays unset,
  // which makes curl_reads_alike answer false.
  if (!default_port) return reading;

  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  std::string_view authority = rest.substr(i);
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    host = authority.substr(at + 1);
    // The first colon splits the credentials, so "u:p:q" gives "u" and "p:q". Without a colon the
    // whole text is the user name and the password is left untouched. Neither is percent-decoded.
    const auto split = credentials.find(':');
    reading.username = std::string(credentials.substr(0, split));
    if (split != std::string_view::npos) reading.password = std::string(credentials.substr(split + 1));
  }
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    // For "[::1]:8080" the literal is "::1" and the text after the bracket ":8080". The brackets
    // are put back on the stored host.
    const std::string literal(host.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1)
      return std::unexpected(std::string("invalid IPv6 address"));
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::unexpected(std::string("invalid IPv6 address"));
    if (!after.empty()) port = after.substr(1);
    reading.host = "[" + to_ascii_lower(literal) + "]";
  } else {
    if (auto split = host.find(':'); split != std::string_view::npos) {
      port = host.substr(split + 1);
      host = host.substr(0, split);
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    auto domain = domain_host(host);
    // Only an invalid host fails here. A refusal as not allowed means the name holds non-ASCII
    // bytes, and it is kept in decoded form instead.
    if (domain) {
      reading.host = std::move(*domain);
    } else if (domain.error().invalid) {
      return std::unexpected(std::move(domain.error().reason));
    } else {
      reading.host = to_ascii_lower(percent_decoded(host));  // a non-ASCII name
    }
  }
  auto port_value = read_port(port);
  if (!port_value) return std::unexpected(std::move(port_value.error().reason));
  if (*port_value != default_port) reading.port = *port_value;
  return reading;
}

// Any doubt answers false: no handle, a URL libcurl rejects, or a part missing on either side.
bool curl_reads_alike(std::string_view url, const UrlReading& reading) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out = to_ascii_lower(value);
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  // The flag makes libcurl supply the scheme's default port when none is written; without it the
  // lookup would fail and every URL without a port would count as different.
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto default_port = special_default_port(reading.scheme);
  if (!scheme || !host || !port || !reading.host || !default_port) return false;
  return *scheme == reading.scheme && *host == *reading.host &&
         *port == std::to_string(reading.port.value_or(*default_port));
}

std::expected<void, std::string> is_allowed_ota_url(std::string_view url, std::string_view release_host) {
  auto checked = check(url, release_host);
  if (checked) return {};
  if (checked.error().invalid) return std::unexpected("Invalid OTA URL: " + checked.error().reason);
  return std::unexpected("OTA URL not allowed: " + std::string(url));
}

}  // namespace tavolin::ota
