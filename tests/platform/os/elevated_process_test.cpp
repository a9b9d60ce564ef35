// The stand-in for starting a program elevated: a launcher run without a
// shell, its exit status as the process gives it.
#include "platform/os/elevated_process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavolin::platform {
namespace {

namespace fs = std::filesystem;

class ElevatedProcess : public ::testing::Test {
 protected:
  // Each call overwrites the same script, so only the latest body can be run. The stream is a
  // temporary that closes at the end of its statement; the script is complete before it is made
  // executable and started.
  fs::path launcher(const std::string& body) {
    const fs::path path = dir_ / "launcher";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(ElevatedProcess, ArgumentsArriveAsGivenWithoutAShellReadingThem) {
  // The script writes its arguments one per line to argv.txt in its own folder.
  const auto path = launcher("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv.txt\"\n");
  // Had a shell read this text, its touch command would have created the file "pwned", whose
  // absence is checked at the end.
  const std::string tricky = "a b; touch \"" + (dir_ / "pwned").string() + "\" $(id) `id`";
  auto code =
      run_elevated(path.string(), dir_ / "Tavolin.CameraHost.exe", {"--install", "--enrol-file", tricky});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  std::ifstream in(dir_ / "argv.txt");
  std::stringstream argv;
  argv << in.rdbuf();
  EXPECT_EQ(argv.str(),
            (dir_ / "Tavolin.CameraHost.exe").string() + "\n--install\n--enrol-file\n" + tricky + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ElevatedProcess, ExitStatusKeepsItsLowEightBitsAndASignalReadsAsAShellWouldShowIt) {
  // 1223 is 4 times 256 plus 199, so 199 remains; signal 9 reads as 128 plus 9, which is 137.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"exit 0\n", 0}, {"exit 2\n", 2}, {"exit 1223\n", 199}, {"kill -9 $$\n", 137}};
  for (const auto& [body, expected] : cases) {
    auto code = run_elevated(launcher(body).string(), "x", {});
    ASSERT_TRUE(code) << body;
    EXPECT_EQ(*code, expected) << body;
  }
}

TEST_F(ElevatedProcess, AMissingLauncherCannotBeLaunched) {
  auto code = run_elevated((dir_ / "no-such-launcher").string(), "x", {});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), ElevationError::cannot_launch);
}

}  // namespace
}  // namespace tavolin::platform
