/*
 * Keeps the till's camera host pairing on disk as a protected record and brings an older plain
 * JSON record over to that form. A load decrypts, parses and validates the protected file; without
 * one it reads the older file, turns its host URL into an address with port, and saves the result
 * before returning it. A save validates, encrypts, writes a temporary file, renames it into place,
 * then deletes the older file and empties the remembered endpoint. Loads and saves run under one
 * mutex, while the remembered endpoint has a lock of its own.
 */
#include "cctv/pairing.h"

#include "common/ascii.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/propagate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>

namespace tavolin::cctv {

// The slot current_pairing_store puts into every store it makes, so separate requests in this
// process share one remembered address. It lives in memory only.
EndpointSlot LAST_CAMERA_ENDPOINT;

namespace {

constexpr std::string_view kLogTarget = "tavolin_epos_lib::cctv";
constexpr std::string_view kInvalidPairing = "Invalid camera host endpoints or till credential";
constexpr std::string_view kProtectionFailed = "Windows could not protect or read the CCTV pairing";
constexpr std::string_view kInvalidOldUrl = "Invalid old host URL";

// Saves, clears and loads share the temporary file and the move of the older
// file; one at a time keeps two of them from interleaving.
std::mutex pairing_files_mutex;

// True for empty text as well. is_hex64 and is_uuid_text fix the length themselves, and
// ends_in_number relies on it to count a bare "0x" as a number.
bool all_hex(std::string_view text) { return std::ranges::all_of(text, is_hex); }
bool is_hex64(std::string_view text) { return text.size() == 64 && all_hex(text); }

// Accepts 1 to 65535, with leading zeros allowed, so "00443" is 443. Checking the range after each
// digit keeps the value from overflowing however long the text is.
bool is_port(std::string_view text) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value != 0;
}

// Appends as it goes, so a bad element leaves the earlier ones in `out`; read_pairing_from then
// returns the error and drops the half-filled record.
JsonReader::Result<void> read_text_list(JsonReader& r, std::vector<std::string>& out) {
  return r.read_sequence("a sequence", [&](JsonReader& element) -> JsonReader::Result<void> {
    auto text = element.read_string();
    RETURN_IF_ERROR(text);
    out.push_back(std::move(*text));
    return {};
  });
}

JsonReader::Result<void> read_text(JsonReader& r, std::string& out) {
  auto text = r.read_string();
  RETURN_IF_ERROR(text);
  out = std::move(*text);
  return {};
}

// ---- files -----------------------------------------------------------------

// A file exists when its metadata can be had; any failure reads as absent.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Every cause of failure gives the caller's text, so the two files can be told apart without
// revealing a path or a system message.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::string_view failure) {
  // The record is a few hundred bytes; a file far beyond that is not ours.
  constexpr std::size_t kMaxFile = 1 << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(failure);
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before the append, so text never holds more than 1 MiB. A file of exactly
    // that size is still read.
    if (n < 0 || text.size() + static_cast<std::size_t>(std::max<ssize_t>(n, 0)) > kMaxFile) {
      ::close(fd);
      return fail(failure);
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Leaves the bytes on disk, readable by the owner only, or returns false. O_NOFOLLOW makes the
// open fail if the last part of the path is a symbolic link, so the record is not written through
// it to another place.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // O_CREAT leaves the mode of a leftover file as it was.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    // A write may take only part of the bytes, so the loop continues from `done`. A result of zero
    // counts as failure, since repeating it might never end.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before save_locked renames the file; otherwise a power cut could
  // leave the final name on an incomplete record.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write, and its own error also makes the
  // save fail.
  return ::close(fd) == 0 && ok;
}

// A file that is already gone counts as removed, which covers one that disappears between the
// callers' file_exists test and this call.
bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// The temporary file lies in the same directory as the final one because rename can replace a file
// only within one file system.
struct PairingPaths {
  std::filesystem::path bin, tmp, json;
  explicit PairingPaths(const std::filesystem::path& dir)
      : bin(dir / "cctv-pairing.bin"), tmp(dir / "cctv-pairing.tmp"), json(dir / "cctv-pairing.json") {}
};

struct LegacyPairing {
  std::string host_url, certificate_sha256, device_id, till_key;
};

std::expected<LegacyPairing, JsonError> read_legacy(std::string_view text) {
  static constexpr std::array fields{FieldSpec{"hostUrl"}, FieldSpec{"certificateSha256"},
                                     FieldSpec{"deviceId"}, FieldSpec{"tillKey"}};
  LegacyPairing legacy;
  auto read_field = [&](std::size_t index, JsonReader& r) -> JsonReader::Result<void> {
    // The slots follow the order of `fields`, because the index is a position in that list.
    // Changing one order alone would put, say, the till key into the device id.
    std::string* slots[] = {&legacy.host_url, &legacy.certificate_sha256, &legacy.device_id,
                            &legacy.till_key};
    return read_text(r, *slots[index]);
  };
  JsonReader reader(text);
  auto read = reader.read_record({"LegacyPairing", fields}, read_field);
  RETURN_IF_ERROR(read);
  auto end = reader.read_end();
  RETURN_IF_ERROR(end);
  return legacy;
}

// ---- the older host URL ----------------------------------------------------
// What a WHATWG URL parser gives for the https URLs an older pairing holds,
// for the few parts the move needs: the host as the parser serialises it and
// the port. Forms the move refuses anyway (paths, queries, credentials) are
// refused here without being parsed further.

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // Follows the URL Standard's number forms: "0x1f" is 31, "010" is octal 8, and a bare "0x" is 0.
  // "08" is refused because 8 is no octal digit, and so is empty text, which makes "1..2" fail as
  // an address.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffffULL) return value;  // too large either way; stop growing
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a test.
// "10.0." gives "10", "0" and an empty last part.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. Only the last part counts, after one trailing
// dot is dropped: "10.0.0.5." and "cam.7" both say yes, and the second is then refused by
// parse_ipv4_host instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && all_hex(last.substr(2));
}

// Accepts one to four parts and writes them back as four decimal ones. Every part but the last
// stands for a single byte, and the last fills all the bytes that remain.
std::optional<std::string> parse_ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // "192.168.257" has three parts, so the last may use 5 - 3 = 2 bytes and must be below 65536.
  // 257 is 1 * 256 + 1, which gives 192.168.1.1. A single part may use all four bytes.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The URL Standard's IPv6 serialisation: lower-case pieces without leading
// zeros, the first longest run of two or more zero pieces as "::".
std::optional<std::string> parse_ipv6_host(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // Starting at length 1 leaves a lone zero piece uncompressed, and the strict comparison below
  // keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // The piece before the run has already written one colon, so a single one completes "::"; only
    // a run at the very start needs both. 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

// Expects a character that is_hex has accepted; anything else would give a meaningless number.
int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Returns the host in the form used in an endpoint: an IPv6 address in brackets, an IPv4 address
// in four decimal parts, or a lower-case name. Each step works on the result of the one before, so
// their order matters.
std::optional<std::string> parse_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    return parse_ipv6_host(host.substr(1, host.size() - 2));
  }
  std::string decoded;
  // Decoding comes before the character check, so an escaped separator such as "%2F" is caught as
  // "/". A percent sign without two hexadecimal digits is kept and refused by the same check.
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && is_hex(host[i + 1]) && is_hex(host[i + 2])) {
      decoded += static_cast<char>(from_hex(host[i + 1]) * 16 + from_hex(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  std::string domain;
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    // Names beyond ASCII would need IDNA; no endpoint can hold one anyway.
    if (byte >= 0x80) return std::nullopt;
    if (byte <= 0x20 || byte == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::nullopt;
    domain += ascii_lower(c);
  }
  // Tested on the decoded text, so "%3127.1" is read as 127.1 and becomes 127.0.0.1.
  if (ends_in_number(domain)) return parse_ipv4_host(domain);
  return domain;
}

}  // namespace

// ---- the record ------------------------------------------------------------

namespace {

std::expected<Pairing, JsonError> read_pairing_from(JsonReader& reader) {
  static constexpr std::array fields{FieldSpec{"endpoints"}, FieldSpec{"certificateSha256"},
                                     FieldSpec{"deviceId"}, FieldSpec{"tillKey"},
                                     FieldSpec{"isHost", FieldSpec::Presence::defaulted}};
  Pairing pairing;
  auto read_field = [&](std::size_t index, JsonReader& r) -> JsonReader::Result<void> {
    // The case numbers are positions in `fields`, so the two must change together; the default arm
    // is the fifth field, isHost.
    switch (index) {
      case 0: return read_text_list(r, pairing.endpoints);
      case 1: return read_text(r, pairing.certificate_sha256);
      case 2: return read_text(r, pairing.device_id);
      case 3: return read_text(r, pairing.till_key);
      default: {
        auto flag = r.read_bool();
        RETURN_IF_ERROR(flag);
        pairing.is_host = *flag;
        return {};
      }
    }
  };
  auto read = reader.read_record({"Pairing", fields}, read_field);
  RETURN_IF_ERROR(read);
  auto end = reader.read_end();
  RETURN_IF_ERROR(end);
  return pairing;
}

}  // namespace

std::expected<Pairing, JsonError> read_pairing(std::string_view text) {
  JsonReader reader(text);
  return read_pairing_from(reader);
}

std::expected<Pairing, JsonError> pairing_from_json(const Json& value) {
  // One reader for both the file and the argument, so both refuse alike.
  const std::string text = write_json(value);
  JsonReader reader(text, JsonReader::Locations::kept);
  return read_pairing_from(reader);
}

// Uses the same key names as read_pairing_from; renaming a key on one side only would make saved
// pairings unreadable.
OrderedJson pairing_to_json(const Pairing& pairing) {
  OrderedJson out = OrderedJson::object();
  out["endpoints"] = pairing.endpoints;
  out["certificateSha256"] = pairing.certificate_sha256;
  out["deviceId"] = pairing.device_id;
  out["tillKey"] = pairing.till_key;
  out["isHost"] = pairing.is_host;
  return out;
}

std::string write_pairing(const Pairing& pairing) { return write_json(pairing_to_json(pairing)); }

bool is_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return false;
  std::string_view host = text.substr(0, colon);
  std::array<unsigned char, 16> bytes{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inside(host.substr(1, host.size() - 2));
    return ::inet_pton(AF_INET6, inside.c_str(), bytes.data()) == 1;
  }
  // inet_pton takes exactly four decimal parts, 0..255, no leading zeros.
  std::string address(host);
  return ::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1;
}

// Takes four spellings, told apart by length: 32 bare digits, 36 with hyphens, 38 with braces
// around those 36, and 45 with the 9-character "urn:uuid:" in front. The prefix must be in lower
// case, the digits may be in either.
bool is_uuid_text(std::string_view text) {
  auto hyphenated = [](std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
    }
    return true;
  };
  switch (text.size()) {
    case 32: return all_hex(text);
    case 36: return hyphenated(text);
    case 38: return text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
    case 45: return text.starts_with("urn:uuid:") && hyphenated(text.substr(9));
    default: return false;
  }
}

// Runs before a record is written and after one is read, so neither path lets an incomplete
// pairing through. A host till may list no endpoints because ordered_endpoints adds the local one;
// any other till would have nothing to try.
std::expected<void, std::string> validate_pairing(const Pairing& pairing) {
  const bool ok =
      pairing.endpoints.size() <= MAX_PAIRING_ENDPOINTS && (pairing.is_host || !pairing.endpoints.empty()) &&
      std::ranges::all_of(pairing.endpoints, is_socket_address) && is_hex64(pairing.certificate_sha256) &&
      is_hex64(pairing.till_key) && is_uuid_text(pairing.device_id);
  if (!ok) return fail(kInvalidPairing);
  return {};
}

namespace {

// Leading and trailing C0 controls and spaces go; tabs and newlines inside
// are dropped, as the URL Standard does.
std::string without_blanks(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  return text;
}

// A well-formed scheme that reads "https" in any case.
bool is_https_scheme(std::string_view written) { return iequals_ascii(written, "https"); }

struct Authority {
  std::string_view host;
  std::string_view port;  // empty without one
  bool port_colon = false;
};

// The host and port of an authority; only an empty user name and no
// password may stand before the host.
std::optional<Authority> split_authority(std::string_view authority) {
  // The last "@" ends the user information, so an earlier one belongs to it and makes the URL
  // fail.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  Authority parts{authority, {}, false};
  // A bracketed host is cut at its closing bracket first, since its own colons would otherwise be
  // taken for the start of the port. "[::1]:9443" gives "[::1]" and "9443"; anything but a colon
  // after the bracket is refused.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      parts.port_colon = true;
      parts.port = tail.substr(1);
    }
  } else if (const std::size_t port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    parts.host = authority.substr(0, port_colon);
    parts.port = authority.substr(port_colon + 1);
    parts.port_colon = true;
  }
  return parts;
}

// The port an https URL names, 443 when it names none.
std::optional<std::uint32_t> https_port(const Authority& authority) {
  // A colon with nothing after it also means 443. Port 0 passes here, but is_port refuses it when
  // the moved pairing is validated.
  std::uint32_t port = 443;
  if (authority.port_colon && !authority.port.empty()) {
    port = 0;
    for (char c : authority.port) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
  }
  return port;
}

}  // namespace

std::expected<std::string, std::string> endpoint_from_host_url(std::string_view url) {
  const std::string text = without_blanks(url);
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return fail(kInvalidOldUrl);
  if (!is_https_scheme(std::string_view(text).substr(0, colon))) return fail(kInvalidOldUrl);

  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  const auto authority = split_authority(rest.substr(0, authority_end));
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (!authority) return fail(kInvalidOldUrl);
  if (authority->host.empty()) return fail(kInvalidOldUrl);  // a special URL needs a host
  const auto port = https_port(*authority);
  if (!port) return fail(kInvalidOldUrl);

  // The path must be "/" (or absent, which reads as "/"); no query, no fragment.
  if (!(after.empty() || after == "/" || after == "\\")) return fail(kInvalidOldUrl);

  auto host = parse_host(authority->host);
  if (!host) return fail(kInvalidOldUrl);
  if (host->empty()) return fail("Missing old host address");
  return *host + ":" + std::to_string(*port);
}

// ---- the remembered endpoint -----------------------------------------------

std::expected<std::optional<std::string>, std::string> EndpointSlot::get() const {
  // The lock covers the copy as well, so a reader cannot see a value that set is replacing.
  std::lock_guard lock(mutex_);
  if (broken_) return fail("Pairing lock failed");
  try {
    // Copying the string can throw when memory runs out. The slot is then marked broken, and later
    // reads and writes fail, since none of its methods here clears the flag.
    return value_;
  } catch (...) {
    const_cast<EndpointSlot*>(this)->broken_ = true;
    return fail("Pairing lock failed");
  }
}

// An empty optional forgets the address, which is how a save clears it.
std::expected<void, std::string> EndpointSlot::set(std::optional<std::string> endpoint) {
  std::lock_guard lock(mutex_);
  if (broken_) return fail("Pairing lock failed");
  value_ = std::move(endpoint);
  return {};
}

// Puts the slot into the same failed state as a copy that threw.
void EndpointSlot::mark_broken() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

// ---- protection and files --------------------------------------------------

std::expected<std::string, std::string> protect_pairing_blob(
    const std::expected<platform::DataProtection, std::string>& protection, std::string_view bytes,
    ProtectDirection direction) {
  // The size is tested before the key, so an oversized record gets its own text even when no key
  // is available.
  if (bytes.size() >= (std::uint64_t{1} << 32)) return fail("Pairing too large");
  // The store carries the outcome of obtaining the key, and a failure shows up only here, when it
  // is first needed. The cause goes to the log and the caller gets the fixed text.
  if (!protection) {
    log_at(LogLevel::warn, kLogTarget, "no data protection key: {}", protection.error());
    return fail(kProtectionFailed);
  }
  auto done =
      direction == ProtectDirection::protect ? protection->protect(bytes) : protection->unprotect(bytes);
  if (!done) {
    log_at(LogLevel::warn, kLogTarget, "camera pairing protection failed: {}", done.error());
    return fail(kProtectionFailed);
  }
  return done;
}

namespace {

// The caller must hold pairing_files_mutex. An empty `pairing` removes both files, so an older
// record cannot bring the pairing back at the next load.
std::expected<void, std::string> save_locked(const PairingStore& store,
                                             const std::optional<Pairing>& pairing) {
  if (!store.dir) return fail("Cannot locate app data");
  std::error_code ec;
  std::filesystem::create_directories(*store.dir, ec);
  if (ec) return fail("Cannot create pairing directory");
  const PairingPaths paths(*store.dir);

  if (pairing) {
    if (auto valid = validate_pairing(*pairing); !valid) return valid;
    std::string plain;
    try {
      plain = write_pairing(*pairing);
    } catch (...) {
      return fail("Invalid pairing");  // text that is not UTF-8
    }
    auto blob = protect_pairing_blob(store.protection, plain, ProtectDirection::protect);
    std::fill(plain.begin(), plain.end(), '\0');
    if (!blob) return std::unexpected(blob.error());
    // The existing record stays untouched until the rename, which replaces it in one step. If
    // anything fails before that, the former pairing still loads.
    if (!write_private_file(paths.tmp, *blob)) return fail("Cannot save pairing");
    if (::rename(paths.tmp.c_str(), paths.bin.c_str()) != 0) return fail("Cannot replace pairing");
  } else if (file_exists(paths.bin) && !remove_file(paths.bin)) {
    return fail("Cannot remove pairing");
  }
  // Comes after the new record is in place, so a stop in between leaves both files rather than
  // none; the next successful load then removes the older one.
  if (file_exists(paths.json) && !remove_file(paths.json)) return fail("Cannot remove old pairing");
  // The remembered address may belong to the former host, so it is dropped on each save and on
  // each removal.
  if (store.remembered != nullptr) {
    if (auto emptied = store.remembered->set(std::nullopt); !emptied) return emptied;
  }
  return {};
}

}  // namespace

// Must not be called with pairing_files_mutex held: a std::mutex cannot be locked twice by one
// thread. That is why load_pairing, which holds it, calls save_locked.
std::expected<void, std::string> save_pairing(const PairingStore& store,
                                              const std::optional<Pairing>& pairing) {
  std::lock_guard lock(pairing_files_mutex);
  return save_locked(store, pairing);
}

// An empty optional means the till is not paired, which is a success. A first load after an
// upgrade can also write, because it moves the older record.
std::expected<std::optional<Pairing>, std::string> load_pairing(const PairingStore& store) {
  std::lock_guard lock(pairing_files_mutex);
  if (!store.dir) return fail("Cannot locate pairing");
  const PairingPaths paths(*store.dir);

  // The protected file has precedence. If it cannot be read, decrypted or validated, the load
  // fails and does not fall back to the older file.
  if (file_exists(paths.bin)) {
    auto blob = read_file(paths.bin, "Cannot read pairing");
    if (!blob) return std::unexpected(blob.error());
    auto plain = protect_pairing_blob(store.protection, *blob, ProtectDirection::unprotect);
    if (!plain) return std::unexpected(plain.error());
    auto pairing = read_pairing(*plain);
    std::fill(plain->begin(), plain->end(), '\0');
    if (!pairing) return fail("Invalid pairing");
    if (auto valid = validate_pairing(*pairing); !valid) return std::unexpected(valid.error());
    // Reached only once the protected record has proved valid, so the older file is not deleted
    // while it might be the only usable copy.
    if (file_exists(paths.json) && !remove_file(paths.json)) return fail("Cannot remove old pairing");
    return std::optional<Pairing>(std::move(*pairing));
  }

  if (!file_exists(paths.json)) return std::optional<Pairing>();
  auto text = read_file(paths.json, "Cannot read old pairing");
  if (!text) return std::unexpected(text.error());
  auto legacy = read_legacy(*text);
  if (!legacy) return fail("Invalid old pairing");
  // The older record holds one URL, which becomes the only endpoint; it has no host flag, so the
  // moved pairing is never that of a host till.
  auto endpoint = endpoint_from_host_url(legacy->host_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  Pairing moved{{*endpoint}, legacy->certificate_sha256, legacy->device_id, legacy->till_key, false};
  // The save validates the record, and removes the older file once the protected one is in place.
  if (auto saved = save_locked(store, moved); !saved) return std::unexpected(saved.error());
  return std::optional<Pairing>(std::move(moved));
}

// Failures to find the directory or the key are stored, not returned: loads and saves report them
// when they need either. The pointer refers to a global, so the store may be moved freely.
PairingStore current_pairing_store(std::expected<std::filesystem::path, std::string> app_data_dir) {
  return PairingStore{std::move(app_data_dir), platform::DataProtection::for_current_user(),
                      &LAST_CAMERA_ENDPOINT};
}

}  // namespace tavolin::cctv
