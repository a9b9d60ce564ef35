/*
 * Reads a window definition from JSON straight into its typed record, and compares two such
 * records field by field. One `read_into` overload per member type does the reading, and overload
 * resolution on the member picks it. The field list is expanded by macro in several places, and
 * the position of a field in that list is the index that links the reader's specification to the
 * member it fills. Composite readers call the simpler ones, and the first error ends the whole
 * read.
 */
#include "platform/desktop/window_definition.h"

#include "common/ascii.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "common/propagate.h"

#include <algorithm>

namespace tavolin::platform {
namespace {

using Step = JsonReader::Result<void>;

// For values that are well-formed JSON but not acceptable for their field.
JsonError data_error(std::string message) {
  JsonError error;
  error.kind = JsonErrorKind::data;
  error.message = std::move(message);
  return error;  // positioned by the reader where it stopped
}

// Moves the value out only on success; on an error `out` keeps what it held.
template <class T>
Step take(JsonReader::Result<T> read, T& out) {
  RETURN_IF_ERROR(read);
  out = std::move(*read);
  return {};
}

Step read_into(JsonReader& r, std::string& out) { return take(r.read_string(), out); }
Step read_into(JsonReader& r, bool& out) { return take(r.read_bool(), out); }
Step read_into(JsonReader& r, double& out) { return take(r.read_f64(), out); }

// Reads a wide integer first so that the range can be checked and the offending number quoted. A
// direct cast would turn 256 into 0 and -1 into 255.
Step read_into(JsonReader& r, std::uint8_t& out) {
  auto number = r.read_i64();
  RETURN_IF_ERROR(number);
  if (*number < 0 || *number > 255) {
    return std::unexpected(
        data_error("invalid value: integer `" + std::to_string(*number) + "`, expected u8"));
  }
  out = static_cast<std::uint8_t>(*number);
  return {};
}

// Once the value is a string this cannot fail, since `classify` takes text that is no web address
// as an asset path.
Step read_into(JsonReader& r, WindowUrl& out) {
  std::string text;
  if (auto read = read_into(r, text); !read) return read;
  out = WindowUrl::classify(text);
  return {};
}

Step read_into(JsonReader& r, WebAddress& out) {
  std::string text;
  if (auto read = read_into(r, text); !read) return read;
  auto address = parse_web_address(text);
  if (!address)
    return std::unexpected(data_error("invalid value: string \"" + text + "\", expected " + address.error()));
  out = std::move(*address);
  return {};
}

Step read_into(JsonReader& r, std::filesystem::path& out) {
  std::string text;
  if (auto read = read_into(r, text); !read) return read;
  out = text;
  return {};
}

// Lenient by design of the comparison: "Dark" and "DARK" count as dark, and every other string
// becomes light without an error.
Step read_into(JsonReader& r, Theme& out) {
  std::string text;
  if (auto read = read_into(r, text); !read) return read;
  out = to_ascii_lower(text) == "dark" ? Theme::dark : Theme::light;
  return {};
}

// Case is ignored, and an unknown style falls back to visible instead of being refused.
Step read_into(JsonReader& r, TitleBarStyle& out) {
  std::string text;
  if (auto read = read_into(r, text); !read) return read;
  text = to_ascii_lower(text);
  out = text == "transparent" ? TitleBarStyle::transparent
        : text == "overlay"   ? TitleBarStyle::overlay
                              : TitleBarStyle::visible;
  return {};
}

// Unlike the theme and the title bar style, the spelling must match exactly and an unknown one is
// an error. The same holds for background throttling below.
Step read_into(JsonReader& r, ScrollBarStyle& out) {
  std::string text;
  if (auto read = read_into(r, text); !read) return read;
  if (text == "default") {
    out = ScrollBarStyle::standard;
  } else if (text == "fluentOverlay") {
    out = ScrollBarStyle::fluent_overlay;
  } else {
    return std::unexpected(
        data_error("unknown variant `" + text + "`, expected `default` or `fluentOverlay`"));
  }
  return {};
}

Step read_into(JsonReader& r, BackgroundThrottling& out) {
  std::string text;
  if (auto read = read_into(r, text); !read) return read;
  if (text == "disabled") {
    out = BackgroundThrottling::disabled;
  } else if (text == "suspend") {
    out = BackgroundThrottling::suspend;
  } else if (text == "throttle") {
    out = BackgroundThrottling::throttle;
  } else {
    return std::unexpected(
        data_error("unknown variant `" + text + "`, expected one of `disabled`, `suspend`, `throttle`"));
  }
  return {};
}

// Declared ahead of its definition because the reader of `WindowEffects` calls it for its optional
// members.
template <class T>
Step read_into(JsonReader& r, std::optional<T>& out);

Step read_into(JsonReader& r, std::vector<std::string>& out) {
  return r.read_sequence("a sequence",
                         [&](JsonReader& element) -> Step { return read_into(element, out.emplace_back()); });
}

// The index handed to the callback is the position in `fields`, so the order of that array and the
// choice of member must change together. `OverflowMargin` works the same way.
Step read_into(JsonReader& r, WindowPosition& out) {
  static constexpr std::array fields{FieldSpec{"x"}, FieldSpec{"y"}};
  return r.read_record({"LogicalPosition", fields, true}, [&](std::size_t index, JsonReader& field) {
    return read_into(field, index == 0 ? out.x : out.y);
  });
}

Step read_into(JsonReader& r, OverflowMargin& out) {
  static constexpr std::array fields{FieldSpec{"width"}, FieldSpec{"height"}};
  return r.read_record({"PreventOverflowMargin", fields, true}, [&](std::size_t index, JsonReader& field) {
    return read_into(field, index == 0 ? out.width : out.height);
  });
}

// A switch, or a margin given as an object.
Step read_into(JsonReader& r, std::variant<bool, OverflowMargin>& out) {
  // The type is not known beforehand, so the whole value is taken as a tree and then inspected.
  auto value = r.read_value();
  RETURN_IF_ERROR(value);
  if (value->is_boolean()) {
    out = value->get<bool>();
    return {};
  }
  if (value->is_object()) {
    // Written back to text so that the ordinary margin reader, with its field checks, can be
    // reused.
    const std::string text = value->dump();
    JsonReader inner(text);
    OverflowMargin margin;
    // Only the message is carried over: a position found by `inner` would refer to the dumped text
    // and not to the document being read.
    if (auto read = read_into(inner, margin); !read) return std::unexpected(data_error(read.error().message));
    out = margin;
    return {};
  }
  return std::unexpected(data_error("invalid type: " + describe_unexpected(*value) +
                                    ", expected a boolean or a margin of width and height"));
}

// "#rrggbb" or "#rrggbbaa", or an array of three or four bytes.
Step read_into(JsonReader& r, Color& out) {
  auto value = r.read_value();
  RETURN_IF_ERROR(value);
  if (value->is_string()) {
    const auto text = value->get<std::string>();
    // The length test comes first, which keeps `text[0]` valid on an empty string. Because all
    // digits are known to be hexadecimal, `std::stoul` below cannot throw.
    const bool shape_ok = (text.size() == 7 || text.size() == 9) && text[0] == '#' &&
                          std::all_of(text.begin() + 1, text.end(), is_hex);
    if (!shape_ok)
      return std::unexpected(data_error("invalid value: string \"" + text + "\", expected a colour"));
    auto byte = [&](std::size_t at) {
      return static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16));
    };
    // Offsets skip the '#': "#ff8000" reads ff, 80 and 00 at 1, 3 and 5, giving 255, 128, 0 with
    // alpha 255. "#ff800080" also reads 80 at 7, giving alpha 128.
    out = {byte(1), byte(3), byte(5), text.size() == 9 ? byte(7) : std::uint8_t{255}};
    return {};
  }
  if (value->is_array() && (value->size() == 3 || value->size() == 4)) {
    // The last element starts at 255, so an array of three bytes yields an opaque colour.
    std::array<std::uint8_t, 4> bytes{0, 0, 0, 255};
    for (std::size_t i = 0; i < value->size(); ++i) {
      const auto& part = (*value)[i];
      // The unsigned test refuses negative numbers, fractions and non-numbers before `get` is
      // called, so the range check sees a true unsigned value.
      if (!part.is_number_unsigned() || part.get<std::uint64_t>() > 255) {
        return std::unexpected(data_error("invalid value: " + describe_unexpected(part) + ", expected u8"));
      }
      bytes[i] = static_cast<std::uint8_t>(part.get<std::uint64_t>());
    }
    out = {bytes[0], bytes[1], bytes[2], bytes[3]};
    return {};
  }
  return std::unexpected(data_error("invalid type: " + describe_unexpected(*value) + ", expected a colour"));
}

Step read_into(JsonReader& r, WindowEffects& out) {
  static constexpr std::array fields{FieldSpec{"effects", FieldSpec::Presence::defaulted},
                                     FieldSpec{"state", FieldSpec::Presence::defaulted},
                                     FieldSpec{"radius", FieldSpec::Presence::defaulted},
                                     FieldSpec{"color", FieldSpec::Presence::defaulted}};
  return r.read_record({"WindowEffectsConfig", fields, true},
                       [&](std::size_t index, JsonReader& field) -> Step {
                         // Case numbers follow the order of `fields` above; a field inserted there
                         // shifts those after it.
                         switch (index) {
                           case 0: return read_into(field, out.effects);
                           case 1: return read_into(field, out.state);
                           case 2: return read_into(field, out.radius);
                           default: return read_into(field, out.color);
                         }
                       });
}

Step read_into(JsonReader& r, std::array<std::uint8_t, 16>& out) {
  std::size_t count = 0;
  auto read = r.read_sequence("an array of 16 bytes", [&](JsonReader& element) -> Step {
    std::uint8_t byte = 0;
    if (auto one = read_into(element, byte); !one) return one;
    // Bytes beyond the sixteenth are read but not stored, while `count` goes on. An array of 18
    // therefore stays within bounds and is reported as "invalid length 18"; one that is too short
    // is caught by the same comparison.
    if (count < out.size()) out[count] = byte;
    ++count;
    return {};
  });
  if (!read) return read;
  if (count != out.size()) {
    return std::unexpected(
        data_error("invalid length " + std::to_string(count) + ", expected an array of 16 bytes"));
  }
  return {};
}

// A null leaves the optional empty; otherwise a fresh value is created in place and filled by the
// overload for `T`. If that read fails, the optional still holds the unfinished value, so the
// caller has to drop the result. It stands after the other overloads so that the call inside can
// find them.
template <class T>
Step read_into(JsonReader& r, std::optional<T>& out) {
  auto null = r.read_null();
  RETURN_IF_ERROR(null);
  if (*null) {
    out.reset();
    return {};
  }
  return read_into(r, out.emplace());
}

// Built at compile time in the order of `kWindowFields`, so index i here is the i-th entry of the
// field list. Each field is marked defaulted, which lets a page leave out whichever it likes.
constexpr auto kFieldSpecs = [] {
  std::array<FieldSpec, kWindowFields.size()> specs{};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i] = FieldSpec{kWindowFields[i].key,
                         FieldSpec::Presence::defaulted,
                         {kWindowFields[i].kebab, kWindowFields[i].spelling}};
  }
  return specs;
}();

}  // namespace

// A failed parse is no error here; it is what marks the text as an asset path, which is kept
// exactly as given. For a parsed address the stored text is the one written back by the parser and
// may differ from the input.
WindowUrl WindowUrl::classify(std::string_view text) {
  auto address = parse_web_address(text);
  if (!address) return app(std::string(text));
  const bool web = address->scheme == "http" || address->scheme == "https";
  return {web ? Kind::external : Kind::custom_protocol, address->text()};
}

std::vector<std::string_view> differing_window_fields(const WindowDefinition& a, const WindowDefinition& b) {
  std::vector<std::string_view> keys;
// Expands to one comparison per listed field, so a field added to the list is compared without a
// change here.
#define TAVOLIN_WINDOW_FIELD(member, key, kebab, spelling, type, fallback) \
  if (!(a.member == b.member)) keys.push_back(key);
#include "platform/desktop/window_fields.def"
#undef TAVOLIN_WINDOW_FIELD
  return keys;
}

std::expected<WindowDefinition, std::string> read_window_definition(std::string_view json) {
  // Starts with the defaults of the field list, and fields missing from the JSON keep them. Being
  // local, a half-filled record is lost when a read fails.
  WindowDefinition definition;
  auto read_field = [&](std::size_t index, JsonReader& r) -> Step {
    std::size_t at = 0;
// Expands to a chain of tests that counts fields until `at` reaches `index`: for index 2 the tests
// against 0 and 1 fail and the third field is read. This relies on `kFieldSpecs` having the same
// order.
#define TAVOLIN_WINDOW_FIELD(member, key, kebab, spelling, type, fallback) \
  if (at++ == index) return read_into(r, definition.member);
#include "platform/desktop/window_fields.def"
#undef TAVOLIN_WINDOW_FIELD
    return {};
  };
  JsonReader reader(json, JsonReader::Locations::kept);
  if (auto read = reader.read_record({"WindowConfig", kFieldSpecs, true}, read_field); !read) {
    return std::unexpected(read.error().describe());
  }
  // Refuses text left after the closing brace, such as a second object.
  if (auto end = reader.read_end(); !end) return std::unexpected(end.error().describe());
  return definition;
}

}  // namespace tavolin::platform
