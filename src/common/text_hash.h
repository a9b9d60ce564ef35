#pragma once
// The hash of text that lets a map keyed by std::string be searched with a
// std::string_view (with std::equal_to<>), so that a look-up makes no copy
// of its key.
#include <cstddef>
#include <functional>
#include <string_view>

namespace tavolin {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace tavolin
