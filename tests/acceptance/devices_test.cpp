// Raw printing and the serial scale through the real till's bridge, as the
// interface calls them: printers come from a CUPS server of the test's own
// and the file in the till's data folder, ports from a device folder of the
// test's own and the port map; the printers are spool folders and file
// queues, the scale a pseudo-terminal.
#include "support/append_only.h"
#include "support/private_cupsd.h"
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;

// Prepares a data folder by hand, starts a till on it and sends printing and scale commands over
// the bridge. `SetUp` makes the folders before any till runs, so a test can write `printers.json`
// or `serial-ports.json` first and then call `start`, which points the till at print and serial
// sources of the test's own. Results are also checked at the receiving end: `spooled` reads the
// files a folder printer was given, the private CUPS server hands back its job, and the master
// side of a pseudo-terminal plays the scale.
class TillDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // `create_directories` returns false when the folder is already there, so the second half
    // accepts that case.
    ASSERT_TRUE(fs::create_directories(data_.parent_path()) || fs::exists(data_.parent_path()));
    // Unlike the call above, `mkdir` sets the mode and fails if the folder exists, so each test
    // begins with a new private data folder.
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    fs::create_directory(spool_);
  }

  // The machine's own print server and serial devices stay out of sight
  // unless a test brings its own.
  void start(std::string cups_server = {}) {
    // A test may have made this folder already to put devices in it, and making it again does no
    // harm.
    fs::create_directories(devices_);
    TillOptions options;
    options.reuse_root = root_.path();
    options.extra_env = {
        {"TAVOLIN_LAN_PORT", "0"},
        {"CUPS_SERVER", cups_server.empty() ? (root_ / "no-cups.sock").string() : cups_server},
        {"TAVOLIN_SERIAL_DEVICE_DIR", devices_.string()}};
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
  }

  // Returns the content of each file in the spool folder. The order of a directory listing is not
  // fixed, so callers compare contents only when one job is expected and otherwise just count.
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

  // The paths below are built from `root_`, so it must be declared first. `till_` comes last and
  // is therefore destroyed first, while the folder it runs in still exists.
  TempDir root_;
  fs::path data_ = TillProcess::data_dir_in(root_.path());
  fs::path spool_ = root_ / "spool";
  fs::path devices_ = root_ / "dev";
  std::unique_ptr<TillProcess> till_;
};

// No print server runs here (see `start`): the list is the file's alone.
TEST_F(TillDevices, PrintsToASpoolFolderAndListsItsPrinters) {
  // The name Kitchen is given twice. Both entries are listed, but printing uses the first, so the
  // job lands in the spool folder and not in /nowhere.
  std::ofstream(data_ / "printers.json")
      << R"([{"name":"Kitchen","folder":")" << spool_.string() << R"("},{"name":"Bar","cups":"bar_raw"},)"
      << R"({"name":"Kitchen","folder":"/nowhere"}])";
  start();
  run_cases(
      *till_,
      {
          {"list_printers", Json::object(), R"(["Kitchen","Bar","Kitchen"])"},
          {"print_raw", {{"printerName", "Kitchen"}, {"data", {27, 64, 0, 255, 10}}}, "null"},
          {"print_raw",
           {{"printerName", "Till 2"}, {"data", {1}}},
           "error: OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
          {"print_raw",
           {{"printerName", "Kitchen"}, {"data", {256}}},
           "error: invalid args `data` for command `print_raw`: invalid value: integer `256`, expected u8"},
      });
  // The length of 5 is needed because the data has a zero byte in third place, where a plain C
  // string would end. A single job also shows that the two refused calls wrote nothing.
  EXPECT_EQ(spooled(), std::vector<std::string>{std::string("\x1b@\x00\xff\n", 5)});
  // The list is read on every call: a printer added while the till runs is there.
  std::ofstream(data_ / "printers.json") << R"([{"name":"Label","folder":")" << spool_.string() << R"("}])";
  // An empty job to a folder printer succeeds and still makes a file, which brings the count to
  // two.
  run_cases(*till_, {{"list_printers", Json::object(), R"(["Label"])"},
                     {"print_raw", {{"printerName", "Label"}, {"data", Json::array()}}, "null"}});
  EXPECT_EQ(spooled().size(), 2u);
}

TEST_F(TillDevices, AScaleStreamsToItsChannelUntilClosed) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_CLOEXEC keeps
  // a till started later from inheriting the master side.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  // The slave side cannot be opened until it is unlocked, so this must come before the till opens
  // the port.
  ASSERT_EQ(::unlockpt(master), 0);
  char slave[128] = {};
  ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);
  // COM3 is mapped twice but listed once, and its first device is the one opened, since the bytes
  // written to the master arrive. The list is in text order, which puts COM10 before COM3.
  std::ofstream(data_ / "serial-ports.json")
      << R"([{"port":"COM3","device":")" << slave << R"("},{"port":"COM10","device":"/dev/null"},)"
      << R"({"port":"COM3","device":"/dev/null"}])";
  start();
  // The steps depend on each other: the port name with a trailing space is refused and opens
  // nothing, the next call opens the scale as connection 1, and a second open then fails because
  // the scale is in use.
  run_cases(*till_,
            {
                {"scale_ports", Json::object(), R"(["COM10","COM3"])"},
                {"scale_open",
                 {{"port", "COM3 "}, {"baud", 9600}, {"events", 4}},
                 "error: Choose a COM port and a supported baud rate."},
                {"scale_open", {{"port", "COM3"}, {"baud", 9600}, {"events", 4}}, "1"},
                {"scale_open",
                 {{"port", "COM3"}, {"baud", 9600}, {"events", 5}},
                 "error: The scale is already open in another window. Close its test or weighing screen."},
                {"scale_heartbeat", {{"id", 1}}, "null"},
            });
  ASSERT_EQ(::write(master, "12.5kg\r\n", 8), 8);
  std::string received;
  // The till may split the eight bytes over several messages, so they are collected until all have
  // come.
  while (received.size() < 8) {
    auto message = till_->next_channel_message();
    ASSERT_TRUE(message) << "no scale bytes; " << till_->stderr_text();
    EXPECT_EQ(message->channel, 4);
    ASSERT_EQ(message->message.at("kind"), "bytes") << message->message.dump();
    // The bound is in milliseconds since 1970. A current time given in seconds would be about a
    // thousand times smaller and fail.
    EXPECT_GT(message->message.at("received_at").get<std::uint64_t>(), 1'700'000'000'000u);
    for (const Json& b : message->message.at("bytes")) received.push_back(static_cast<char>(b.get<int>()));
  }
  EXPECT_EQ(received, "12.5kg\r\n");
  // Closing twice is not an error, but a heartbeat on a closed connection is. An id that was never
  // given out, even a negative one, gets the same answer as a closed one.
  run_cases(*till_, {
                        {"scale_close", {{"id", 1}}, "null"},
                        {"scale_heartbeat", {{"id", 1}}, "error: Scale connection has closed."},
                        {"scale_close", {{"id", 1}}, "null"},
                        {"scale_heartbeat", {{"id", -3}}, "error: Scale connection has closed."},
                    });
  ::close(master);
  EXPECT_TRUE(stop_till(*till_));
}

std::vector<std::uint8_t> every_byte() {
  std::vector<std::uint8_t> bytes;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

TEST_F(TillDevices, ListsAndPrintsToTheCupsServersQueues) {
  if (auto reason = PrivateCupsd::unavailable()) GTEST_SKIP() << *reason;
  // The limit of 10k is well above the 256 bytes of the good job and below the 20,000 bytes of the
  // one that must be refused.
  auto cupsd = PrivateCupsd::start({.queues = {"kitchen", "bar"}, .max_request_size = "10k"});
  ASSERT_TRUE(cupsd) << cupsd.error();
  start((*cupsd)->server());
  const auto bytes = every_byte();
  const std::string refused =
      "error: EndDocPrinter failed: Your file waiting to be printed was deleted. (0x8007003F)";
  run_cases(
      *till_,
      {
          {"list_printers", Json::object(), R"(["bar","kitchen"])"},
          {"print_raw", {{"printerName", "kitchen"}, {"data", bytes}}, "null"},
          {"print_raw",
           {{"printerName", "Till 2"}, {"data", {1}}},
           "error: OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
          // Above the server's limit, and empty: both refused when the document ends.
          {"print_raw", {{"printerName", "bar"}, {"data", std::vector<std::uint8_t>(20'000, 'x')}}, refused},
          {"print_raw", {{"printerName", "bar"}, {"data", Json::array()}}, refused},
      });
  // The server handles a job after the command has answered, so the test waits for it. All 256
  // byte values must come back unchanged, which shows that the data is passed through raw.
  const auto delivered = (*cupsd)->wait_for_job("kitchen");
  ASSERT_TRUE(delivered) << (*cupsd)->error_log();
  EXPECT_EQ(*delivered, std::string(bytes.begin(), bytes.end()));
  // Neither refused job is left to print later.
  EXPECT_EQ((*cupsd)->job_states("bar"), (std::vector<int>{IPP_JSTATE_CANCELED, IPP_JSTATE_CANCELED}));

  // The file's printers come first; a queue it names as a printer's target is
  // not listed a second time under its own name.
  std::ofstream(data_ / "printers.json")
      << R"([{"name":"Till","folder":")" << spool_.string() << R"("},{"name":"Receipt","cups":"kitchen"}])";
  // The queue kitchen is now the target of Receipt and drops out under its own name, while bar is
  // named by no entry and stays.
  run_cases(*till_, {
                        {"list_printers", Json::object(), R"(["Till","Receipt","bar"])"},
                        {"print_raw", {{"printerName", "Till"}, {"data", {7}}}, "null"},
                    });
  EXPECT_EQ(spooled(), std::vector<std::string>{"\x07"});
  EXPECT_TRUE(stop_till(*till_));
}

TEST_F(TillDevices, AFolderJobThatCannotBePutInPlaceIsAnError) {
  std::ofstream(data_ / "printers.json") << R"([{"name":"Kitchen","folder":")" << spool_.string() << R"("}])";
  // In an append-only folder a file can be created but not renamed or removed, so a job can be
  // written there but not moved to its final name.
  AppendOnly locked(spool_);
  if (!locked.error().empty()) GTEST_SKIP() << "no append-only folders here: " << locked.error();
  start();
  run_cases(*till_, {{"print_raw",
                      {{"printerName", "Kitchen"}, {"data", {27, 64}}},
                      "error: EndDocPrinter failed: Access is denied. (0x80070005)"}});
  // A leftover under another name is allowed. Only a file ending in .prn would pass for a finished
  // job.
  for (const auto& entry : fs::directory_iterator(spool_))
    EXPECT_NE(entry.path().extension(), ".prn") << entry.path() << " claims to be a printed job";
  EXPECT_TRUE(stop_till(*till_));
}

TEST_F(TillDevices, SerialDevicesAreNamedByTheRuleAndStream) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char slave[128] = {};
  ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);
  fs::create_directories(devices_);
  // The port is named after the link and not its target: ttyUSB0 is listed as COM33, although it
  // leads to a pseudo-terminal.
  fs::create_symlink(slave, devices_ / "ttyUSB0");
  // A ttyS node whose UART is not there (the last of the driver's numbers).
  if (::mknod((devices_ / "ttyS0").c_str(), S_IFCHR | 0600, ::makedev(4, 64 + 31)) != 0 && ::geteuid() == 0)
    ADD_FAILURE() << "cannot make a device node: " << std::strerror(errno);
  start();
  // The ttyS0 node has no hardware behind it, so it is not listed. Without root the node may not
  // exist at all, and the expected answers are the same.
  run_cases(
      *till_,
      {
          {"scale_ports", Json::object(), R"(["COM33"])"},
          {"scale_open",
           {{"port", "COM1"}, {"baud", 9600}, {"events", 4}},
           "error: Cannot open COM1: The system cannot find the file specified. (os error 2). Close any other scale "
           "software."},
          {"scale_open", {{"port", "COM33"}, {"baud", 9600}, {"events", 4}}, "1"},
      });
  ASSERT_EQ(::write(master, "0.250kg\r\n", 9), 9);
  std::string received;
  while (received.size() < 9) {
    auto message = till_->next_channel_message();
    ASSERT_TRUE(message) << "no scale bytes; " << till_->stderr_text();
    ASSERT_EQ(message->message.at("kind"), "bytes") << message->message.dump();
    for (const Json& b : message->message.at("bytes")) received.push_back(static_cast<char>(b.get<int>()));
  }
  EXPECT_EQ(received, "0.250kg\r\n");
  // The map's name for the same device wins.
  std::ofstream(data_ / "serial-ports.json") << R"([{"port":"COM3","device":")" << slave << R"("}])";
  // The map is written while the till runs and takes effect on the next listing, where the device
  // appears once, as COM3 instead of COM33.
  run_cases(*till_, {
                        {"scale_close", {{"id", 1}}, "null"},
                        {"scale_ports", Json::object(), R"(["COM3"])"},
                    });
  ::close(master);
  EXPECT_TRUE(stop_till(*till_));
}

}  // namespace
}  // namespace tavolin::testing
