#pragma once
// The one way a failure travels up: a function that gets a failed
// std::expected from a step it cannot go on without hands that failure to
// its own caller unchanged (its error type converts where the caller's
// differs). Name the result first; the macros read it twice.
//
//   auto rows = conn.query(sql, params);
//   RETURN_IF_ERROR(rows);
//
// A step whose error is a text starts its failure with `fail`:
//
//   if (size > limit) return fail("Camera package too large");
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavolin {

// A failure of a step whose error is a text.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace tavolin

#define RETURN_IF_ERROR(result)                                         \
  do {                                                                  \
    if (!(result)) return std::unexpected(std::move((result).error())); \
  } while (false)

// The same inside a coroutine.
#define CO_RETURN_IF_ERROR(result)                                         \
  do {                                                                     \
    if (!(result)) co_return std::unexpected(std::move((result).error())); \
  } while (false)
