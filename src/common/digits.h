#pragma once

namespace tavolin {

// Writes `value` as exactly `width` decimal digits at `at` (leading zeros,
// higher digits dropped) and gives the end. For the dates and times written
// on every request, where printf was most of the cost.
inline char* put_digits(char* at, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace tavolin
