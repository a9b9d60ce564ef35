// Window definitions: the list of fields, the defaults, the window "main" and
// the reader of the definitions a page sends.
#include "platform/desktop/window_definition.h"
#include "context.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace tavolin::platform {
namespace {

// Turns a camelCase key into its kebab spelling: each capital becomes a dash and its lower-case
// letter, so "minWidth" gives "min-width". A key without capitals comes back unchanged, and the
// field test below relies on that to tell one-word keys from longer ones.
std::string kebab(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    // The casts matter because isupper and tolower are undefined for a negative value, which a
    // plain char outside ASCII can be.
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += '-';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Compares the table entry by entry, so moving a field fails here just as adding, dropping or
// renaming one does. A new field needs its key at the same place in this list.
TEST(WindowFields, SixtyOneKeysInOrderWithTheirKebabSpellings) {
  const std::vector<std::string_view> expected = {"label",
                                                  "create",
                                                  "url",
                                                  "userAgent",
                                                  "dragDropEnabled",
                                                  "center",
                                                  "x",
                                                  "y",
                                                  "width",
                                                  "height",
                                                  "minWidth",
                                                  "minHeight",
                                                  "maxWidth",
                                                  "maxHeight",
                                                  "preventOverflow",
                                                  "resizable",
                                                  "maximizable",
                                                  "minimizable",
                                                  "closable",
                                                  "title",
                                                  "fullscreen",
                                                  "focus",
                                                  "focusable",
                                                  "transparent",
                                                  "maximized",
                                                  "visible",
                                                  "decorations",
                                                  "alwaysOnBottom",
                                                  "alwaysOnTop",
                                                  "visibleOnAllWorkspaces",
                                                  "contentProtected",
                                                  "skipTaskbar",
                                                  "windowClassname",
                                                  "theme",
                                                  "titleBarStyle",
                                                  "trafficLightPosition",
                                                  "hiddenTitle",
                                                  "acceptFirstMouse",
                                                  "tabbingIdentifier",
                                                  "additionalBrowserArgs",
                                                  "shadow",
                                                  "windowEffects",
                                                  "incognito",
                                                  "parent",
                                                  "proxyUrl",
                                                  "zoomHotkeysEnabled",
                                                  "browserExtensionsEnabled",
                                                  "useHttpsScheme",
                                                  "devtools",
                                                  "backgroundColor",
                                                  "backgroundThrottling",
                                                  "javascriptDisabled",
                                                  "allowLinkPreview",
                                                  "disableInputAccessoryView",
                                                  "dataDirectory",
                                                  "dataStoreIdentifier",
                                                  "scrollBarStyle",
                                                  "activityName",
                                                  "createdByActivityName",
                                                  "requestedBySceneIdentifier",
                                                  "generalAutofillEnabled"};
  // Fatal on purpose: the loop indexes kWindowFields by positions of the expected list, and a
  // shorter table would be read past its end.
  ASSERT_EQ(kWindowFields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& field = kWindowFields[i];
    EXPECT_EQ(field.key, expected[i]) << i;
    // "label" passes through kebab() unchanged and counts as one word, while "userAgent" becomes
    // "user-agent" and counts as several.
    const bool several_words = kebab(field.key) != field.key;
    // "windowClassname" has several words but no kebab spelling in the table, and the reader
    // refuses "window-classname" as an unknown field in a test further down.
    const bool has_kebab = several_words && field.key != "windowClassname";
    // A field without a kebab spelling holds an empty string: "userAgent" must carry "user-agent",
    // while "title" and "windowClassname" must carry nothing.
    EXPECT_EQ(field.kebab, has_kebab ? kebab(field.key) : "") << field.key;
    // A second further spelling exists for a single field, in snake case; for the others this
    // column is empty.
    EXPECT_EQ(field.spelling, field.key == "disableInputAccessoryView" ? "disable_input_accessory_view" : "")
        << field.key;
  }
}

// Checks a value-by-value list against a definition nobody has touched. The reader starts from the
// same values for keys a page leaves out, so changing a default here also changes what a short
// definition from a page means.
TEST(WindowDefinition, DefaultsOfAFieldLeftOut) {
  const WindowDefinition d;
  EXPECT_EQ(d.label, "main");
  EXPECT_TRUE(d.create);
  EXPECT_EQ(d.url, WindowUrl::app("index.html"));
  EXPECT_TRUE(d.drag_drop_enabled);
  EXPECT_FALSE(d.center);
  EXPECT_FALSE(d.x || d.y || d.min_width || d.min_height || d.max_width || d.max_height);
  EXPECT_EQ(d.width, 800.0);
  EXPECT_EQ(d.height, 600.0);
  EXPECT_FALSE(d.prevent_overflow);
  // The flags are joined in one expression, so a failure tells that one of them is wrong but not
  // which.
  EXPECT_TRUE(d.resizable && d.maximizable && d.minimizable && d.closable);
  EXPECT_EQ(d.title, kDefaultWindowTitle);
  EXPECT_FALSE(d.fullscreen || d.transparent || d.maximized || d.always_on_bottom || d.always_on_top ||
               d.visible_on_all_workspaces || d.content_protected || d.skip_taskbar || d.hidden_title ||
               d.accept_first_mouse || d.incognito || d.zoom_hotkeys_enabled ||
               d.browser_extensions_enabled || d.use_https_scheme || d.javascript_disabled ||
               d.disable_input_accessory_view);
  EXPECT_TRUE(d.focus && d.focusable && d.visible && d.decorations && d.shadow && d.allow_link_preview &&
              d.general_autofill_enabled);
  EXPECT_EQ(d.title_bar_style, TitleBarStyle::visible);
  EXPECT_EQ(d.scroll_bar_style, ScrollBarStyle::standard);
  // Optional fields are tested for presence and not for their value: a user agent set to an empty
  // string would count as set and fail here.
  EXPECT_FALSE(d.user_agent || d.window_classname || d.theme || d.traffic_light_position ||
               d.tabbing_identifier || d.additional_browser_args || d.window_effects || d.parent ||
               d.proxy_url || d.devtools || d.background_color || d.background_throttling ||
               d.data_directory || d.data_store_identifier || d.activity_name || d.created_by_activity_name ||
               d.requested_by_scene_identifier);
}

// Holds the main window to a known distance from the defaults. The list of differing keys proves
// that the remaining fields are equal, and the checks after it pin the values of those that
// differ.
TEST(MainWindow, DiffersFromTheDefaultsInFourFieldsOnly) {
  const auto main = config::main_window_definition();
  const WindowDefinition defaults;
  // The result is compared as an ordered list; these four keys stand in the order they have in
  // kWindowFields.
  EXPECT_EQ(differing_window_fields(main, defaults),
            (std::vector<std::string_view>{"dragDropEnabled", "width", "height", "title"}));
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url.kind, WindowUrl::Kind::app);
  EXPECT_EQ(main.url.text, "index.html");
  EXPECT_EQ(main.title, "Tavolin EPOS");
  EXPECT_EQ(main.width, 1280.0);
  EXPECT_EQ(main.height, 800.0);
  EXPECT_FALSE(main.drag_drop_enabled);
  // The full-screen, undecorated look is set up after the window exists.
  EXPECT_FALSE(main.fullscreen);
  EXPECT_TRUE(main.decorations);
  EXPECT_FALSE(main.center);
  EXPECT_FALSE(main.x || main.y);

  // Follows the same definition through the application context, so a window list that is
  // assembled differently there does not go unnoticed.
  const auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context);
  // Must be fatal, since the next line takes the first element, and a second configured window
  // would also be a change to notice.
  ASSERT_EQ(context->settings.windows.size(), 1u);
  EXPECT_EQ(context->settings.windows[0], main);
}

TEST(WindowDefinitionReader, ALabelAloneGivesTheDefaults) {
  auto read = read_window_definition(R"({"label":"customer-display"})");
  ASSERT_TRUE(read) << read.error();
  // Built from the defaults with one assignment, so the comparison covers the whole definition and
  // would show a field the reader had altered without being asked.
  WindowDefinition expected;
  expected.label = "customer-display";
  EXPECT_EQ(*read, expected);
  // These two checks use fixed values. The comparison above takes its defaults from
  // WindowDefinition itself and would still pass if one of them changed.
  EXPECT_EQ(read->width, 800.0);
  EXPECT_TRUE(read->drag_drop_enabled);

  // No key is required, not even the label: an empty object gives a window labelled "main".
  auto empty = read_window_definition("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, WindowDefinition{});
}

// Mixes the accepted spellings in one object: camelCase as in "preventOverflow", kebab as in
// "user-agent" and snake case in "disable_input_accessory_view". The line breaks inside the raw
// string are ordinary JSON white space.
TEST(WindowDefinitionReader, ReadsEveryKindOfField) {
  auto read = read_window_definition(R"({
    "label": "customer-display", "url": "index.html?window=customer-display", "user-agent": "ua",
    "drag-drop-enabled": false, "x": 10, "y": 20.5, "width": 1024, "height": 768.0, "preventOverflow": true,
    "title": "Customer", "fullscreen": true, "theme": "DARK", "titleBarStyle": "Overlay",
    "trafficLightPosition": {"x": 1, "y": 2}, "windowEffects": {"effects": ["mica"], "radius": 4},
    "proxyUrl": "http://proxy.local:3128", "devtools": null, "backgroundColor": "#3b82f6",
    "backgroundThrottling": "suspend", "disable_input_accessory_view": true, "dataDirectory": "cd",
    "dataStoreIdentifier": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255], "scrollBarStyle": "fluentOverlay",
    "windowClassname": "till"})");
  ASSERT_TRUE(read) << read.error();
  const auto& d = *read;
  EXPECT_EQ(d.url, (WindowUrl{WindowUrl::Kind::app, "index.html?window=customer-display"}));
  EXPECT_EQ(d.user_agent, "ua");
  EXPECT_FALSE(d.drag_drop_enabled);
  // The JSON has the integer 10 here and the fraction 20.5 for y; number fields take both forms.
  EXPECT_EQ(d.x, 10.0);
  EXPECT_EQ(d.y, 20.5);
  EXPECT_EQ(d.width, 1024.0);
  // This field takes either a boolean, as here, or an object with a width and a height, which the
  // test of the small enumerations covers.
  EXPECT_EQ(d.prevent_overflow, (OptionalOverflow{true}));
  // Theme names are matched without regard to case: the input was "DARK".
  EXPECT_EQ(d.theme, Theme::dark);
  EXPECT_EQ(d.title_bar_style, TitleBarStyle::overlay);
  EXPECT_EQ(d.traffic_light_position, (WindowPosition{1, 2}));
  ASSERT_TRUE(d.window_effects);
  EXPECT_EQ(d.window_effects->effects, std::vector<std::string>{"mica"});
  EXPECT_EQ(d.window_effects->radius, 4.0);
  ASSERT_TRUE(d.proxy_url);
  // The address is taken apart while reading, so the port is available as a number and a malformed
  // proxy address is refused at once.
  EXPECT_EQ(d.proxy_url->port, 3128);
  // null is accepted for this field and reads like a key left out, whereas a plain boolean such as
  // "resizable" refuses null.
  EXPECT_FALSE(d.devtools);
  // Six hexadecimal digits give red, green and blue, here 3b, 82 and f6; the alpha part that is
  // not written becomes ff, fully opaque.
  EXPECT_EQ(d.background_color, (Color{0x3b, 0x82, 0xf6, 0xff}));
  EXPECT_EQ(d.background_throttling, BackgroundThrottling::suspend);
  EXPECT_TRUE(d.disable_input_accessory_view);
  EXPECT_EQ(d.data_directory, std::filesystem::path("cd"));
  ASSERT_TRUE(d.data_store_identifier);
  // Index 15 is the last of the sixteen entries and 255 the largest a byte can hold, so this
  // covers the upper end of both ranges.
  EXPECT_EQ((*d.data_store_identifier)[15], 255);
  EXPECT_EQ(d.scroll_bar_style, ScrollBarStyle::fluent_overlay);
  EXPECT_EQ(d.window_classname, "till");
}

TEST(WindowDefinitionReader, ClassifiesPageAddresses) {
  struct Case {
    std::string url;
    WindowUrl::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"index.html", WindowUrl::Kind::app, "index.html"},
      {"index.html?window=customer-display", WindowUrl::Kind::app, "index.html?window=customer-display"},
      {"/display", WindowUrl::Kind::app, "/display"},
      {"https://tavolin.example/x", WindowUrl::Kind::external, "https://tavolin.example/x"},
      {"HTTP://Tavolin.Example", WindowUrl::Kind::external, "http://tavolin.example/"},
      {"asset://localhost/x", WindowUrl::Kind::custom_protocol, "asset://localhost/x"},
      {"mailto:till@tavolin.example", WindowUrl::Kind::custom_protocol, "mailto:till@tavolin.example"},
  };
  for (const auto& c : cases) {
    // The address is pasted into the JSON text without escaping, so a new case must not contain a
    // quote or a backslash.
    auto read = read_window_definition(R"({"url":")" + c.url + R"("})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->url.kind, c.kind) << c.url;
    EXPECT_EQ(read->url.text, c.text) << c.url;
  }
}

// Shows which fields are lenient. An unknown theme falls back to light and an unknown title bar
// style to visible, with no error. Scroll bar style and background throttling are strict, and
// their unknown names appear among the refusals in the next test.
TEST(WindowDefinitionReader, SmallEnumerationsReadAsTheShellReadsThem) {
  struct Case {
    std::string json;
    // A predicate instead of an expected value, because each case looks at a field of a different
    // type.
    std::function<bool(const WindowDefinition&)> holds;
  };
  const Case cases[] = {
      {R"({"theme":"Dark"})", [](const auto& d) { return d.theme == Theme::dark; }},
      {R"({"theme":"blue"})", [](const auto& d) { return d.theme == Theme::light; }},
      {R"({"theme":null})", [](const auto& d) { return !d.theme; }},
      {R"({"titleBarStyle":"TRANSPARENT"})",
       [](const auto& d) { return d.title_bar_style == TitleBarStyle::transparent; }},
      {R"({"title-bar-style":"anything"})",
       [](const auto& d) { return d.title_bar_style == TitleBarStyle::visible; }},
      {R"({"scrollBarStyle":"default"})",
       [](const auto& d) { return d.scroll_bar_style == ScrollBarStyle::standard; }},
      {R"({"backgroundThrottling":"throttle"})",
       [](const auto& d) { return d.background_throttling == BackgroundThrottling::throttle; }},
      {R"({"preventOverflow":{"width":5,"height":6}})",
       [](const auto& d) {
         // The object form gives margins in place of the plain boolean: width 5 and height 6.
         return d.prevent_overflow == OptionalOverflow{OverflowMargin{5, 6}};
       }},
      {R"({"backgroundColor":[1,2,3]})",
       [](const auto& d) {
         // A colour may also be a list of numbers; with three of them the alpha part is filled in
         // as 255.
         return d.background_color == Color{1, 2, 3, 255};
       }},
  };
  for (const auto& c : cases) {
    auto read = read_window_definition(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    // The predicate hides the value that was read, so the JSON text is what identifies a failing
    // case.
    EXPECT_TRUE(c.holds(*read)) << c.json;
  }
}

// Pins the wording as well as the refusal. A wrong value is reported with its field first, down to
// the list index as in "dataStoreIdentifier[15]". A repeated field is reported by its camelCase
// key whichever spellings were used: "userAgent" followed by "user-agent" is a duplicate of
// `userAgent`.
TEST(WindowDefinitionReader, RefusesUnknownAndRepeatedKeysAndWrongTypes) {
  struct Case {
    std::string json;
    std::string error;  // the start of the reader's text
  };
  const Case cases[] = {
      {R"({"label":"a","colour":"red"})",
       "unknown field `colour`, expected one of `label`, `create`, `url`, "},
      {R"({"windowClassName":"x"})", "unknown field `windowClassName`"},
      {R"({"window-classname":"x"})", "unknown field `window-classname`"},
      {R"({"label":"a","label":"b"})", "duplicate field `label`"},
      {R"({"userAgent":"a","user-agent":"b"})", "duplicate field `userAgent`"},
      {R"({"disable-input-accessory-view":true,"disable_input_accessory_view":true})",
       "duplicate field `disableInputAccessoryView`"},
      {R"({"width":"800"})", "width: invalid type: string \"800\", expected f64"},
      {R"({"resizable":"true"})", "resizable: invalid type: string \"true\", expected a boolean"},
      {R"({"resizable":null})", "resizable: invalid type: null, expected a boolean"},
      {R"({"label":5})", "label: invalid type: integer `5`, expected a string"},
      {R"({"url":{"path":"index.html"}})", "url: invalid type: map, expected a string"},
      {R"({"scrollBarStyle":"Default"})", "scrollBarStyle: unknown variant `Default`"},
      {R"({"backgroundThrottling":"off"})", "backgroundThrottling: unknown variant `off`"},
      {R"({"dataStoreIdentifier":[1,2,3]})", "dataStoreIdentifier: invalid length 3"},
      {R"({"dataStoreIdentifier":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256]})",
       "dataStoreIdentifier[15]: invalid value: integer `256`, expected u8"},
      {R"({"proxyUrl":"not a url"})", "proxyUrl: invalid value: string \"not a url\""},
      {R"({"trafficLightPosition":{"x":1}})", "trafficLightPosition: missing field `y`"},
      {R"({"trafficLightPosition":{"x":1,"y":2,"z":3}})", "trafficLightPosition: unknown field `z`"},
      {R"("main")", "invalid type: string \"main\", expected struct WindowConfig"},
      {R"({"label":"a"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = read_window_definition(c.json);
    ASSERT_FALSE(read) << c.json;
    // Only the beginning is compared, since the reader goes on with further text, such as the rest
    // of the key list and the position.
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.json << "\n  got: " << read.error();
    // The inputs are single-line, so the line is 1 in each case; the column differs and is left
    // open.
    EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  }
}

TEST(WindowDefinitionReader, UnknownKeyTextListsEveryAcceptedKey) {
  auto read = read_window_definition(R"({"nope":1})");
  ASSERT_FALSE(read);
  for (const auto& field : kWindowFields) {
    // The backticks are part of the search: without them the key "x" would be found inside
    // "maxWidth" and its absence would not show.
    EXPECT_NE(read.error().find("`" + std::string(field.key) + "`"), std::string::npos) << field.key;
  }
}

// Ties the further spellings to their fields without a hand-written value per field. For each one
// it finds a value the field accepts, reads it under both names, and then gives both names in one
// object, which must count as a repeated field.
TEST(WindowDefinitionReader, EveryFurtherSpellingReachesItsField) {
  // A value each field takes, found by trying a few of every JSON type.
  const std::vector<std::string> candidates = {
      "null", "true", "1", "\"default\"", R"({"x":1,"y":2})", "{}", "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"};
  int spellings = 0;
  for (const auto& field : kWindowFields) {
    std::optional<std::string> valid;
    for (const auto& value : candidates) {
      // The key is the only one in the object, so a refusal can only be about this value.
      if (read_window_definition("{\"" + std::string(field.key) + "\":" + value + "}")) {
        valid = value;
        break;
      }
    }
    // A failure here means that no candidate suits the field; a field of a new type needs a
    // fitting value in the list above.
    ASSERT_TRUE(valid) << field.key;
    for (auto spelling : {field.kebab, field.spelling}) {
      // Empty means the field has no such spelling. Skipping is silent, which is why the loop
      // counts what it did try and compares the total at the end.
      if (spelling.empty()) continue;
      ++spellings;
      const auto alone = read_window_definition("{\"" + std::string(spelling) + "\":" + *valid + "}");
      // Read without an assertion of its own, because this same text was accepted when the value
      // was chosen.
      const auto by_key = read_window_definition("{\"" + std::string(field.key) + "\":" + *valid + "}");
      ASSERT_TRUE(alone) << spelling << ": " << alone.error();
      // If the chosen value equals the field's default, both sides are plain defaults and this
      // proves little; the duplicate check below then shows that both names reach one field.
      EXPECT_EQ(*alone, *by_key) << spelling;
      const std::string both = "{\"" + std::string(field.key) + "\":" + *valid + ",\"" +
                               std::string(spelling) + "\":" + *valid + "}";
      auto twice = read_window_definition(both);
      ASSERT_FALSE(twice) << both;
      EXPECT_TRUE(twice.error().starts_with("duplicate field `" + std::string(field.key) + "`"))
          << twice.error();
    }
  }
  EXPECT_EQ(spellings, 36);  // 35 fields of several words but "windowClassname", and the snake-case one
}

}  // namespace
}  // namespace tavolin::platform
