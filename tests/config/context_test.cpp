// The application context: what the built record holds, that it is built on
// a thread of its own with an 8 MiB stack, and how a failed build ends the
// program before any window exists.
#include "context.h"
#include "platform/os/paths.h"
#include "shell/startup.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

namespace tavolin {
namespace {

// Builds a fresh record from the embedded assets for each call, so a test can't be affected by
// what another did with its own. EXPECT is used because the ASSERT macros return void and do not
// compile in a function that returns a value. The dereferenced result is an lvalue, so without the
// move the return would ask for a copy.
platform::AppContext built() {
  auto context = config::build_app_context(config::embedded_asset_table());
  EXPECT_TRUE(context) << context.error();
  return std::move(*context);
}

TEST(AppContext, HoldsItsMembersAsBuilt) {
  const auto context = built();
  EXPECT_FALSE(context.embedded_buffer);
  EXPECT_FALSE(context.embedded_reference);

  ASSERT_TRUE(context.default_window_icon);
  const auto& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // Referred to where the program stores it, not copied.
  EXPECT_EQ(icon.rgba().data(), config::kWindowIconPixels.data());
  // 32 by 32 pixels at four bytes each make 4096. It is an ASSERT because the loop below reads up
  // to index i + 3, which stays in range only when the size is a multiple of four.
  ASSERT_EQ(icon.rgba().size(), 4096u);
  for (std::size_t i = 0; i < icon.rgba().size(); i += 4) {
    // The same colour as the squares in the Windows icon file, whose test writes it in
    // hexadecimal: 59, 130, 246, 255 are 0x3b, 0x82, 0xf6, 0xff. A change of brand colour has to
    // reach both.
    ASSERT_EQ(icon.rgba()[i], 59) << i;
    ASSERT_EQ(icon.rgba()[i + 1], 130) << i;
    ASSERT_EQ(icon.rgba()[i + 2], 246) << i;
    ASSERT_EQ(icon.rgba()[i + 3], 255) << i;
  }

  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->find_asset("/index.html"));
  EXPECT_EQ(context.package.version.text(), "2.6.8");
}

TEST(AppContext, IdentityAndPackageAgree) {
  const auto context = built();
  const auto& settings = context.settings;
  EXPECT_EQ(settings.product_name, "Tavolin EPOS");
  EXPECT_EQ(settings.version, "2.6.8");
  EXPECT_EQ(settings.identifier, "com.tavolin.epos");
  EXPECT_FALSE(settings.main_binary_name);
  EXPECT_FALSE(settings.schema);
  EXPECT_FALSE(settings.tray_icon);
  EXPECT_FALSE(settings.macos_private_api || settings.with_global_api || settings.enable_gtk_app_id);

  const auto& package = context.package;
  EXPECT_EQ(package.name, "Tavolin EPOS");
  EXPECT_EQ(package.version, (platform::SemVer{2, 6, 8, "", ""}));
  // The version is held twice, as text in the settings and as parsed numbers in the package.
  // Turning the numbers back into text has to give the same string.
  EXPECT_EQ(package.version.text(), *settings.version);
  EXPECT_EQ(package.authors, "Tavolin");
  EXPECT_EQ(package.description, "Tavolin EPOS");
  EXPECT_EQ(package.package_name, "tavolin-epos");
}

TEST(AppContext, IdentifierNamesThePerUserFolder) {
  const auto context = built();
  // Both the XDG and the home form end in the identifier, which is where
  // epos.db lives and what the SQL plug-in's "sqlite:epos.db" resolves into.
  auto xdg = platform::resolve_app_data_dir("/data", "/home/till");
  // With no XDG folder given, the path is made from the home folder: /home/till becomes
  // /home/till/.local/share/com.tavolin.epos. The first call has both arguments, and there the XDG
  // folder wins, giving /data/com.tavolin.epos.
  auto home = platform::resolve_app_data_dir(std::nullopt, "/home/till");
  ASSERT_TRUE(xdg && home);
  EXPECT_EQ(*xdg, std::filesystem::path("/data") / context.settings.identifier);
  EXPECT_EQ(*home, std::filesystem::path("/home/till/.local/share") / context.settings.identifier);
}

TEST(AppContext, BuildAndBundleSettings) {
  const auto context = built();
  const auto& build = context.settings.build;
  ASSERT_TRUE(build.dev_url);
  EXPECT_EQ(build.dev_url->scheme, "http");
  EXPECT_EQ(build.dev_url->host, "localhost");
  EXPECT_EQ(build.dev_url->port, 1420);
  EXPECT_EQ(build.dev_url->path, "/");
  EXPECT_EQ(build.frontend_dist, std::filesystem::path("../dist"));
  EXPECT_FALSE(build.before_dev_command || build.before_build_command);
  EXPECT_TRUE(build.features.empty());

  const auto& programs = context.settings.bundle.external_bin;
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->size(), 1u);
  EXPECT_EQ(programs->front(), "sidecars/TeyaEposIntegrationsApp/TeyaEposIntegrationsApp");
  // The length follows from the parts: "sidecars/" is 9, the folder name 23, the slash 1 and the
  // program name 23, together 56.
  EXPECT_EQ(programs->front().size(), 56u);
  // The list holds no spare room beyond its one entry.
  EXPECT_EQ(programs->capacity(), 1u);
}

// Compares contents and not addresses. It also shows that the first build does not use up or alter
// anything that the second one reads.
TEST(AppContext, TwoBuildsHaveEqualContents) {
  const auto a = built();
  const auto b = built();
  EXPECT_EQ(a.settings.windows, b.settings.windows);
  EXPECT_EQ(a.settings.plugins, b.settings.plugins);
  EXPECT_EQ(a.settings.build.dev_url, b.settings.build.dev_url);
  EXPECT_EQ(a.package.version, b.package.version);
  EXPECT_EQ(a.assets->find_asset("/app.js"), b.assets->find_asset("/app.js"));
}

TEST(AppContext, ValuesThatDoNotParseFailTheBuild) {
  struct Case {
    config::ParsedLiterals literals;
    std::string error_start;
  };
  // Each case pairs one bad literal with the good constant for the other, so the error can come
  // from one place only. The versions break the semantic versioning rules: a missing third number,
  // a leading zero, and a hyphen with nothing after it. The addresses lack a scheme, have a port
  // above 65535, or lack a host.
  const Case cases[] = {
      {{"2.6", config::kDevUrl}, "invalid version 2.6: "},
      {{"02.6.8", config::kDevUrl}, "invalid version 02.6.8: "},
      {{"2.6.8-", config::kDevUrl}, "invalid version 2.6.8-: "},
      {{config::kVersion, "//localhost:1420"}, "invalid development address //localhost:1420: "},
      {{config::kVersion, "http://localhost:99999"}, "invalid development address http://localhost:99999: "},
      {{config::kVersion, "http://"}, "invalid development address http://: "},
  };
  for (const auto& c : cases) {
    auto context = config::build_app_context(config::embedded_asset_table(), c.literals);
    // The error may be read only when there is no value, so a build that succeeds by mistake has
    // to stop the test here.
    ASSERT_FALSE(context) << c.error_start;
    EXPECT_TRUE(context.error().starts_with(c.error_start)) << context.error();
  }
}

TEST(ContextThread, BuildsOnAThreadOfItsOwnWithAnEightMebibyteStack) {
  const auto caller = std::this_thread::get_id();
  std::thread::id builder_thread;
  std::size_t stack_size = 0;
  // Linux limits a thread name to 16 bytes with its terminator, so this buffer holds whatever name
  // was set.
  char name[16] = {};
  auto context =
      shell::build_context_on_context_thread(config::embedded_asset_table(), [&](config::AssetTable assets) {
        builder_thread = std::this_thread::get_id();
        pthread_attr_t attr;
        // If the attributes can't be read, the size stays 0 and the check below fails instead of
        // passing unseen. The attribute object has to be destroyed after a successful call, since
        // that call may allocate memory for it.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &stack_size);
          pthread_attr_destroy(&attr);
        }
        pthread_getname_np(pthread_self(), name, sizeof name);
        return config::build_app_context(std::move(assets));
      });
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_NE(builder_thread, caller);
  // At least, not exactly, because the system may give a thread more stack than was asked for. The
  // constant itself is pinned to 8388608 bytes on the next line.
  EXPECT_GE(stack_size, shell::CONTEXT_THREAD_STACK);
  EXPECT_EQ(shell::CONTEXT_THREAD_STACK, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "gen-context");
  // The record that comes back is the one the thread made: its assets work.
  EXPECT_TRUE(context->assets->find_asset("/app.js"));
}

TEST(ContextThread, AFailedBuildComesBackAsTheBuildersError) {
  auto context =
      shell::build_context_on_context_thread(config::embedded_asset_table(), [](config::AssetTable assets) {
        return config::build_app_context(std::move(assets), {"x", config::kDevUrl});
      });
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, shell::ContextThreadFailure::Kind::build_failed);
  EXPECT_TRUE(context.error().message.starts_with("invalid version x: ")) << context.error().message;
}

// An exception that leaves a thread's function would end the whole process, so it has to be caught
// on the context thread. Its text becomes the message, and the kind is the same as for a builder
// that returns an error.
TEST(ContextThread, AThrowingBuilderIsAFailedBuild) {
  auto context = shell::build_context_on_context_thread(
      config::embedded_asset_table(),
      [](config::AssetTable) -> std::expected<platform::AppContext, std::string> {
        throw std::runtime_error("boom");
      });
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, shell::ContextThreadFailure::Kind::build_failed);
  EXPECT_EQ(context.error().message, "boom");
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProgramWithCode101BeforeAnyWindow) {
  // In this style the child process starts the test binary afresh and runs just this test. A plain
  // fork copies only the calling thread, which is fragile for code that uses threads, as the
  // context build does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The till would resolve its data folder and open its bridge after the
  // context; neither may happen, so the folder variables point nowhere real.
  EXPECT_EXIT(
      {
        ::setenv("HOME", "/nonexistent-tavolin-home", 1);
        ::setenv("XDG_DATA_HOME", "/nonexistent-tavolin-data", 1);
        std::exit(shell::run({"--headless"},
                             [](config::AssetTable) -> std::expected<platform::AppContext, std::string> {
                               return std::unexpected(std::string("invalid version x: bad"));
                             }));
      },
      ::testing::ExitedWithCode(101),
      "The generated context failed during its creation: invalid version x: bad\n");
  // Runs in the parent after the child has ended. The variables were set in the child alone, so
  // this looks at the disk for a folder the child might have left behind.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-tavolin-data"));
}

}  // namespace
}  // namespace tavolin
