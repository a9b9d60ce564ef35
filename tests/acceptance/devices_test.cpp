// Raw printing and the serial scale through the real till's bridge, as the
// interface calls them: printers and ports come from the files in the till's
// data folder, the printer is a spool folder and the scale a pseudo-terminal.
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;

class TillDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directories(data_.parent_path()) || fs::exists(data_.parent_path()));
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    fs::create_directory(spool_);
  }

  void start() {
    TillOptions options;
    options.reuse_root = root_.path();
    options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}};
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
  }

  std::vector<std::string> spooled() const {
    std::vector<std::string> jobs;
    for (const auto& entry : fs::directory_iterator(spool_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      jobs.push_back(bytes.str());
    }
    return jobs;
  }

  TempDir root_;
  fs::path data_ = TillProcess::data_dir_in(root_.path());
  fs::path spool_ = root_ / "spool";
  std::unique_ptr<TillProcess> till_;
};

TEST_F(TillDevices, PrintsToASpoolFolderAndListsItsPrinters) {
  std::ofstream(data_ / "printers.json")
      << R"([{"name":"Kitchen","folder":")" << spool_.string() << R"("},{"name":"Bar","cups":"bar_raw"},)"
      << R"({"name":"Kitchen","folder":"/nowhere"}])";
  start();
  run_cases(*till_, {
      {"list_printers", Json::object(), R"(["Kitchen","Bar","Kitchen"])"},
      {"print_raw", {{"printerName", "Kitchen"}, {"data", {27, 64, 0, 255, 10}}}, "null"},
      {"print_raw", {{"printerName", "Till 2"}, {"data", {1}}},
       "error: OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
      {"print_raw", {{"printerName", "Kitchen"}, {"data", {256}}},
       "error: invalid args `data` for command `print_raw`: invalid value: integer `256`, expected u8"},
  });
  EXPECT_EQ(spooled(), std::vector<std::string>{std::string("\x1b@\x00\xff\n", 5)});
  // The list is read on every call: a printer added while the till runs is there.
  std::ofstream(data_ / "printers.json") << R"([{"name":"Label","folder":")" << spool_.string() << R"("}])";
  run_cases(*till_, {{"list_printers", Json::object(), R"(["Label"])"},
                     {"print_raw", {{"printerName", "Label"}, {"data", Json::array()}}, "null"}});
  EXPECT_EQ(spooled().size(), 2u);
}

TEST_F(TillDevices, AScaleStreamsToItsChannelUntilClosed) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char slave[128] = {};
  ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);
  std::ofstream(data_ / "serial-ports.json")
      << R"([{"port":"COM3","device":")" << slave << R"("},{"port":"COM10","device":"/dev/null"},)"
      << R"({"port":"COM3","device":"/dev/null"}])";
  start();
  run_cases(*till_, {
      {"scale_ports", Json::object(), R"(["COM10","COM3"])"},
      {"scale_open", {{"port", "COM3 "}, {"baud", 9600}, {"events", 4}},
       "error: Choose a COM port and a supported baud rate."},
      {"scale_open", {{"port", "COM3"}, {"baud", 9600}, {"events", 4}}, "1"},
      {"scale_open", {{"port", "COM3"}, {"baud", 9600}, {"events", 5}},
       "error: The scale is already open in another window. Close its test or weighing screen."},
      {"scale_heartbeat", {{"id", 1}}, "null"},
  });
  ASSERT_EQ(::write(master, "12.5kg\r\n", 8), 8);
  std::string received;
  while (received.size() < 8) {
    auto message = till_->next_channel_message();
    ASSERT_TRUE(message) << "no scale bytes; " << till_->stderr_text();
    EXPECT_EQ(message->channel, 4);
    ASSERT_EQ(message->message.at("kind"), "bytes") << message->message.dump();
    EXPECT_GT(message->message.at("received_at").get<std::uint64_t>(), 1'700'000'000'000u);
    for (const Json& b : message->message.at("bytes")) received.push_back(static_cast<char>(b.get<int>()));
  }
  EXPECT_EQ(received, "12.5kg\r\n");
  run_cases(*till_, {
      {"scale_close", {{"id", 1}}, "null"},
      {"scale_heartbeat", {{"id", 1}}, "error: Scale connection has closed."},
      {"scale_close", {{"id", 1}}, "null"},
      {"scale_heartbeat", {{"id", -3}}, "error: Scale connection has closed."},
  });
  ::close(master);
  EXPECT_TRUE(stop_till(*till_));
}

}  // namespace
}  // namespace tavolin::testing
