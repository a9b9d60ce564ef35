#pragma once
// A window definition: what the shell needs to open a window. The fields, their
// keys and their defaults are listed once, in window_fields.def; a field left
// out of a definition takes its default there.
//
// The same record is what a page sends when it asks for a further window: a
// JSON object with the keys of the list, where a key of several words is also
// accepted in kebab-case (all but "windowClassname"), an optional field given
// as null is absent, and an unknown key, a key given twice (under any of its
// spellings) or a value of the wrong type refuses the whole definition.
#include "platform/web/web_address.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavolin::platform {

// The title of a window whose definition gives none.
inline constexpr std::string_view kDefaultWindowTitle = "Tavolin";

// The page of a window. Given as text, an absolute "http"/"https" address is
// external, another absolute address is under another scheme, and anything
// else is a path of the embedded assets (query and fragment included).
struct WindowUrl {
  enum class Kind { external, app, custom_protocol };
  Kind kind = Kind::app;
  std::string text;  // the address written back, or the asset path

  static WindowUrl app(std::string path) { return {Kind::app, std::move(path)}; }
  static WindowUrl classify(std::string_view text);
  bool operator==(const WindowUrl&) const = default;
};

struct OverflowMargin {
  double width = 0;
  double height = 0;
  bool operator==(const OverflowMargin&) const = default;
};

struct WindowPosition {
  double x = 0;
  double y = 0;
  bool operator==(const WindowPosition&) const = default;
};

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Color&) const = default;
};

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  bool operator==(const WindowEffects&) const = default;
};

enum class Theme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };
enum class ScrollBarStyle { standard, fluent_overlay };  // "default", "fluentOverlay"

using OptionalText = std::optional<std::string>;
using OptionalFloat = std::optional<double>;
using OptionalSwitch = std::optional<bool>;
using OptionalOverflow = std::optional<std::variant<bool, OverflowMargin>>;
using OptionalTheme = std::optional<Theme>;
using OptionalPosition = std::optional<WindowPosition>;
using OptionalEffects = std::optional<WindowEffects>;
using OptionalWebAddress = std::optional<WebAddress>;
using OptionalColor = std::optional<Color>;
using OptionalThrottling = std::optional<BackgroundThrottling>;
using OptionalPath = std::optional<std::filesystem::path>;
using OptionalDataStoreId = std::optional<std::array<std::uint8_t, 16>>;

struct WindowDefinition {
#define TAVOLIN_WINDOW_FIELD(member, key, kebab, spelling, type, fallback) type member = fallback;
#include "platform/desktop/window_fields.def"
#undef TAVOLIN_WINDOW_FIELD
  bool operator==(const WindowDefinition&) const = default;
};

struct WindowFieldSpelling {
  std::string_view key;
  std::string_view kebab;     // empty: none
  std::string_view spelling;  // empty: none
};

// The fields' keys and further spellings, in field order.
inline constexpr std::array kWindowFields = {
#define TAVOLIN_WINDOW_FIELD(member, key, kebab, spelling, type, fallback) \
  WindowFieldSpelling{key, kebab, spelling},
#include "platform/desktop/window_fields.def"
#undef TAVOLIN_WINDOW_FIELD
};
static_assert(kWindowFields.size() == 61, "a window definition has 61 fields");

// The keys of the fields in which `a` and `b` differ, in field order.
std::vector<std::string_view> differing_window_fields(const WindowDefinition& a, const WindowDefinition& b);

// Reads the JSON form a page sends; fails with the reader's error text.
std::expected<WindowDefinition, std::string> read_window_definition(std::string_view json);

}  // namespace tavolin::platform
