#pragma once
// Identifiers and time stamps that the native side makes and hands out.
//
// Identifiers (device ids, transaction tokens) are version-4 UUIDs drawn from
// OpenSSL's CSPRNG (in blocks per thread, each byte used once), in 36-character
// hyphenated lower-case text. Wall-clock stamps are UTC RFC 3339 text with the offset
// "+00:00"; token times are whole seconds since the Unix epoch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavolin {

// `n` bytes from OpenSSL's CSPRNG. Callers rely on this never failing; should
// the secure source be unavailable the process aborts rather than hand out
// guessable secrets.
std::vector<unsigned char> secure_random_bytes(std::size_t n);

// A fresh version-4 UUID, e.g. "3b241101-e2bb-4255-8caf-4136c566a962".
std::string uuid_v4();

// "2026-12-15T05:27:23.123+00:00": the fraction has 3, 6 or 9 digits, the
// fewest that are exact, and is left out when the instant is a whole second.
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// Whole seconds since the Unix epoch, rounded towards the past.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at);

}  // namespace tavolin
