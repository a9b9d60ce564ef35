/*
 * Tests the sessions that stream a scale's bytes from a serial port to a page. Opening a session
 * starts a reader, which pushes JSON messages into the sink given at open until the session is
 * closed, its heartbeat lapses, the port fails or the sink refuses a message. One fixture works on
 * a pseudo-terminal through the system's port layer, the other on a scripted port that fails at a
 * chosen step. The heartbeat limit and the time stamps follow a manual clock that tests move by
 * hand, while waiting for the reader takes real, bounded time.
 */
#include "scales/scale_sessions.h"

#include "support/async_test.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <set>
#include <stdexcept>

namespace tavolin::scales {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SerialPort;
using platform::SerialPorts;
using platform::SystemError;
using testing::eventually;
using testing::TempDir;

// Turns success into an empty string, so tables can use "" for a call that must work.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// What a session sent to its page, in order.
class Channel {
 public:
  // The reader calls the sink from another thread, hence the mutex. A message is stored even when
  // the sink answers false, so a test can count what was offered before the reader stopped.
  ScaleEvents sink(bool accept = true) {
    return [this, accept](Json message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
      return accept;
    };
  }
  // Waits (bounded) until at least `count` messages came.
  std::vector<Json> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // A time-out is not reported: the caller gets whatever has arrived, perhaps fewer or more than
    // count, and has to check it.
    changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
};

// The bytes of all "bytes" messages, in order.
std::string bytes_of(const std::vector<Json>& messages) {
  std::string bytes;
  for (const Json& message : messages) {
    // Comparing bytes through this helper also shows that no error message and no empty chunk came
    // in between.
    EXPECT_EQ(message.at("kind"), "bytes") << message.dump();
    EXPECT_FALSE(message.at("bytes").empty()) << message.dump();
    for (const Json& b : message.at("bytes")) bytes.push_back(static_cast<char>(b.get<int>()));
  }
  return bytes;
}

// A pseudo-terminal pair: the test plays the scale on the master side, the
// till opens the slave through the port map.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. grantpt and
    // unlockpt must both follow before the slave side can be opened.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    char name[128] = {};
    EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    slave_ = name;
  }
  ~Pty() { close(); }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void close() {
    if (master_ >= 0) ::close(master_);
    // The -1 marks the master as closed, so the destructor does nothing after a test has hung up
    // by hand. Closing the number twice could hit a descriptor opened since.
    master_ = -1;
  }
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

class ScaleOnPty : public ::testing::Test {
 protected:
  ScaleOnPty() {
    fs::create_directory(devices_);
    // The temporary stream is destroyed at the end of the statement, so the map is completely on
    // disk before a test opens a port.
    std::ofstream(map_) << R"([{"port":"COM3","device":")" << pty_.slave() << R"("}])";
  }

  std::uint64_t open(Channel& channel, std::string port = "COM3") {
    auto id = sessions_.open_scale(port, 9600, channel.sink());
    EXPECT_TRUE(id) << id.error();
    // Identifiers start at 1, which leaves 0 free to stand for a failed open.
    return id.value_or(0);
  }
  // True once a new session could be opened: the earlier reader has ended.
  bool reopens_within(std::chrono::milliseconds limit, Channel& channel, std::uint64_t expected_id) {
    std::expected<std::uint64_t, std::string> id = std::unexpected(std::string());
    // Retries until the old reader has let go of the port. Refused opens use up no identifier, so
    // the expected one does not depend on how many tries were needed.
    const bool opened = eventually(
        [&] {
          id = sessions_.open_scale("COM3", 9600, channel.sink());
          return id.has_value();
        },
        limit);
    if (opened) {
      EXPECT_EQ(*id, expected_id);
    }
    return opened;
  }

  TempDir dir_;
  fs::path map_ = dir_ / "serial-ports.json";
  fs::path devices_ = dir_ / "dev";  // the rule's device folder, empty unless a test fills it
  Pty pty_;
  ManualClock clock_;
  // Which ttyS devices have a UART behind them, by file name.
  std::set<std::string> uarts_;
  // Declared last so that it is destroyed first: the sessions use the clock, and the factory reads
  // the map path, the device folder and the set above through this.
  ScaleSessions sessions_{clock_, [this] {
                            return platform::make_system_serial_ports(
                                map_, devices_, [this](const fs::path& device) {
                                  return uarts_.contains(device.filename().string());
                                });
                          }};
};

TEST_F(ScaleOnPty, BytesStreamThroughTheChannelStampedWithTheWallClock) {
  // The stamp is in whole milliseconds since the epoch, so the 123 ms must still be visible in
  // received_at.
  clock_.set_system(std::chrono::system_clock::time_point(1'765'000'000'123ms));
  Channel channel;
  ASSERT_EQ(open(channel), 1u);
  const std::string frame = "ST,GS,+0001.250kg\r\n";
  pty_.write(frame);
  auto messages = channel.wait_for(1);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].at("received_at"), 1'765'000'000'123u);
  // The length is given because the literal starts with a NUL; without it the string would be
  // empty.
  const std::string all("\x00\x01\xFF\x7F", 4);
  pty_.write(all);
  // A terminal may deliver one write in several reads, so the joined bytes are compared and not
  // the number of messages.
  EXPECT_TRUE(eventually([&] { return bytes_of(channel.messages()) == frame + all; }, 5s))
      << bytes_of(channel.messages());
  EXPECT_TRUE(sessions_.touch_scale_heartbeat(1));
  EXPECT_TRUE(sessions_.close_scale(1));
}

TEST_F(ScaleOnPty, ASecondOpenIsRefusedAndTheFirstKeepsStreaming) {
  Channel first, second;
  ASSERT_EQ(open(first), 1u);
  // Calls the sessions directly because the fixture's open() treats a refusal as a test failure.
  auto again = sessions_.open_scale("COM3", 9600, second.sink());
  EXPECT_EQ(error_of(again),
            "The scale is already open in another window. Close its test or weighing screen.");
  pty_.write("W1");
  EXPECT_EQ(bytes_of(first.wait_for(1)), "W1");
  EXPECT_TRUE(second.messages().empty());
  EXPECT_TRUE(sessions_.touch_scale_heartbeat(1));
}

TEST_F(ScaleOnPty, ASessionEndsAfterFiveSecondsWithoutAHeartbeat) {
  Channel channel;
  ASSERT_EQ(open(channel), 1u);
  // Heartbeats keep it going however long it runs.
  clock_.advance(4000ms);
  // This heartbeat, 4000 ms after the open, moves the last permitted moment to 9000 ms. The
  // advance below lands exactly there and the session must still read; one more millisecond ends
  // it.
  ASSERT_TRUE(sessions_.touch_scale_heartbeat(1));
  clock_.advance(5000ms);  // exactly the limit since the heartbeat still reads
  // The read that brings the second chunk starts after the first one came,
  // so it is a pass made at exactly the limit.
  pty_.write("A");
  ASSERT_EQ(bytes_of(channel.wait_for(1)), "A");
  pty_.write("C");
  EXPECT_EQ(bytes_of(channel.wait_for(2)), "AC");

  // Now 5001 ms have passed since the heartbeat, the first moment beyond the limit.
  clock_.advance(1ms);
  Channel next;
  // Nobody closes session 1, so the port can only come free because its reader noticed the lapse
  // and ended by itself.
  ASSERT_TRUE(reopens_within(5s, next, 2)) << "the lapsed reader never ended";
  EXPECT_EQ(channel.messages().size(), 2u) << "a lapsed reader sends nothing";
  EXPECT_EQ(error_of(sessions_.touch_scale_heartbeat(1)), "Scale connection has closed.");
  // The new session has to get this chunk, which shows that the lapsed reader no longer takes
  // bytes from the terminal.
  pty_.write("B");
  EXPECT_EQ(bytes_of(next.wait_for(1)), "B");
}

TEST_F(ScaleOnPty, CloseStopsTheReaderAndOnlyTheCurrentIdentifierCounts) {
  Channel channel;
  ASSERT_EQ(open(channel), 1u);
  EXPECT_TRUE(sessions_.close_scale(1));
  EXPECT_TRUE(sessions_.close_scale(1)) << "a second close answers null too";
  EXPECT_EQ(error_of(sessions_.touch_scale_heartbeat(1)), "Scale connection has closed.");
  // Written while no session is open. The next session must receive "new" alone, so input left
  // waiting on the line has to be thrown away when a port is opened.
  pty_.write("late");

  Channel next;
  // Opens without retrying, so close_scale may return only once the reader has let go of the port.
  ASSERT_EQ(open(next), 2u) << "the port was freed by the close";
  EXPECT_EQ(error_of(sessions_.touch_scale_heartbeat(1)), "Scale connection has closed.");
  // Closing an outdated identifier counts as success but has no effect; the heartbeat on the next
  // line shows session 2 still running.
  EXPECT_TRUE(sessions_.close_scale(1));
  EXPECT_TRUE(sessions_.touch_scale_heartbeat(2)) << "an old identifier must not close the new session";
  pty_.write("new");
  EXPECT_EQ(bytes_of(next.wait_for(1)), "new");
  EXPECT_TRUE(channel.messages().empty()) << "nothing after the close";
}

TEST_F(ScaleOnPty, AScaleThatHangsUpEndsWithAnErrorNotAReading) {
  Channel channel;
  ASSERT_EQ(open(channel), 1u);
  // Closing the master side hangs up the slave, much as pulling out a USB adapter would.
  pty_.close();
  auto messages = channel.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            (Json{{"kind", "error"}, {"message", "The device is not connected. (os error 1167)"}}));
  // The reader ends just after its last message.
  EXPECT_TRUE(eventually(
      [&] { return error_of(sessions_.touch_scale_heartbeat(1)) == "Scale connection has closed."; }));
}

TEST_F(ScaleOnPty, APortHeldByAnotherProgramIsRefused) {
  const int holder = ::open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The lock belongs to this open file and not to the process, so it also blocks the till's own
  // open from inside the same test program.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  Channel channel;
  EXPECT_EQ(error_of(sessions_.open_scale("COM3", 9600, channel.sink())),
            "Cannot open COM3: Access is denied. (os error 5). Close any other scale software.");
  ::close(holder);
  EXPECT_EQ(open(channel), 1u) << "a refused open takes no identifier";
}

TEST_F(ScaleOnPty, PortsOutsideTheMapCannotBeOpened) {
  Channel channel;
  EXPECT_EQ(
      error_of(sessions_.open_scale("COM4", 9600, channel.sink())),
      "Cannot open COM4: The system cannot find the file specified. (os error 2). Close any other scale software.");
  // A map entry must give an absolute device path. A relative one is refused as a blocked file
  // type, not as a missing file.
  std::ofstream(map_) << R"([{"port":"COM3","device":"relative/tty"}])";
  EXPECT_EQ(
      error_of(sessions_.open_scale("COM3", 9600, channel.sink())),
      "Cannot open COM3: The file type being saved or retrieved has been blocked. (os error 222). Close "
      "any other scale software.");
  std::ofstream(map_) << R"([{"port":"COM3","device":")" << dir_.path().string() << R"(/nothing"}])";
  EXPECT_EQ(
      error_of(sessions_.open_scale("COM3", 9600, channel.sink())),
      "Cannot open COM3: The system cannot find the file specified. (os error 2). Close any other scale software.");
  // A device that is no terminal fails its line settings in the HRESULT form.
  std::ofstream(map_) << R"([{"port":"COM3","device":"/dev/null"}])";
  // Opening /dev/null works, and it is the line settings that fail. The text therefore lacks the
  // "Cannot open" wrapping that failed opens get.
  EXPECT_EQ(error_of(sessions_.open_scale("COM3", 9600, channel.sink())), "Incorrect function. (0x80070001)");
}

TEST_F(ScaleOnPty, TheSystemsSerialDevicesAreNamedByTheRuleAndTheMapWins) {
  // Device names in the rule's folder; each leads to a terminal of its own
  // unless it says otherwise.
  const std::vector<std::pair<std::string, std::string>> devices = {
      {"ttyS0", ""},                        // no UART behind it: left out
      {"ttyS1", ""},                        // a UART: COM2
      {"ttyS31", ""},                       // COM32
      {"ttyS32", ""},                       // past the rule
      {"ttyUSB0", ""},                      // COM33, but the map names COM33 itself
      {"ttyUSB7", ""},                      // COM40, but the map gives this device as COM7
      {"ttyUSB31", ""},                     // COM64
      {"ttyACM0", ""},                      // COM65
      {"ttyACM31", ""},                     // COM96
      {"ttyACM32", ""},                     // past the rule
      {"ttyACM4", "/dev/zero"},             // a character device, and the rule knows no better: COM69
      {"ttyACM5", "pty"},                   // the map's COM3 under another name
      {"ttyS5", (dir_ / "gone").string()},  // a dangling link
  };
  // A list leaves its elements in place. A growing vector would copy each Pty, and destroying the
  // originals would close the masters that the copies still hold.
  std::list<Pty> terminals;
  for (const auto& [name, target] : devices) {
    std::string to = target;
    if (to.empty()) to = terminals.emplace_back().slave();
    if (to == "pty") to = pty_.slave();
    fs::create_symlink(to, devices_ / name);
  }
  std::ofstream(devices_ / "ttyS6") << "a plain file";
  // Includes ttyS5, ttyS6 and ttyS32 so that a missing UART cannot be what keeps them out: one is
  // a dangling link, one a plain file and one lies past the rule.
  uarts_ = {"ttyS1", "ttyS5", "ttyS6", "ttyS31", "ttyS32"};
  std::ofstream(map_) << R"([{"port":"COM3","device":")" << pty_.slave() << R"("},)"
                      << R"({"port":"COM33","device":"/dev/null"},)"
                      << R"({"port":"COM7","device":")" << (devices_ / "ttyUSB7").string() << R"("}])";
  auto listed = sessions_.list_serial_ports();
  ASSERT_TRUE(listed) << listed.error();
  // The order is that of text, so COM7 comes after COM69. COM70 is absent because ttyACM5 leads to
  // the same terminal as the map's COM3.
  EXPECT_EQ(listed->dump(), R"(["COM2","COM3","COM32","COM33","COM64","COM65","COM69","COM7","COM96"])");

  const std::string not_found = "The system cannot find the file specified. (os error 2)";
  struct Case {
    std::string port;
    std::string expected;  // "" for an open that works
  };
  // COM02 passes the argument check but is not taken for COM2. COM6 would be the dangling ttyS5,
  // and COM97 would be ttyACM32, one past the rule.
  const std::vector<Case> cases = {
      {"COM2", ""},
      {"COM96", ""},
      {"COM40", ""},                                  // listed as COM7, but the rule's name opens it too
      {"COM33", "Incorrect function. (0x80070001)"},  // the map's /dev/null, not ttyUSB0
      {"COM1", "Cannot open COM1: " + not_found + ". Close any other scale software."},
      {"COM02", "Cannot open COM02: " + not_found + ". Close any other scale software."},
      {"COM6", "Cannot open COM6: " + not_found + ". Close any other scale software."},
      {"COM97", "Cannot open COM97: " + not_found + ". Close any other scale software."},
  };
  for (const Case& c : cases) {
    Channel channel;
    auto id = sessions_.open_scale(c.port, 9600, channel.sink());
    EXPECT_EQ(error_of(id), c.expected) << c.port;
    if (id) {
      // Only one scale can be open at a time, so a session left running would make the next row
      // fail.
      EXPECT_TRUE(sessions_.close_scale(*id)) << c.port;
    }
  }

  // Without the map the rule alone names the devices: COM3 and COM7 vanish, COM40 and COM70
  // appear, and COM33 is ttyUSB0 again.
  fs::remove(map_);
  listed = sessions_.list_serial_ports();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(), R"(["COM2","COM32","COM33","COM40","COM64","COM65","COM69","COM70","COM96"])");
}

// A port that plays a script of reads and tells what happened to it.
struct Script {
  std::mutex mutex;
  std::deque<std::expected<std::string, SystemError>> reads;    // then quiet reads
  std::deque<std::expected<std::uint32_t, SystemError>> masks;  // then 0
  std::optional<SystemError> settings_error, timeouts_error, purge_error;
  bool throw_on_read = false;
  bool throw_on_open = false;
  int opens = 0;
  int reads_done = 0;
  // Set by the port's destructor, so it means that the session has really given up the port
  // object.
  bool closed = false;
};

class ScriptedPort final : public SerialPort {
 public:
  explicit ScriptedPort(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedPort() override {
    std::lock_guard lock(script_->mutex);
    script_->closed = true;
  }
  std::expected<void, SystemError> apply_line_settings(std::uint32_t) override {
    return fail_if(script_->settings_error);
  }
  std::expected<void, SystemError> set_timeouts(platform::ReadTimeouts) override {
    return fail_if(script_->timeouts_error);
  }
  std::expected<void, SystemError> purge() override { return fail_if(script_->purge_error); }
  std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(script_->mutex);
    ++script_->reads_done;
    // Thrown as an exception and not returned as a SystemError, to reach the reader's handling of
    // unexpected failures. Unwinding releases the mutex.
    if (script_->throw_on_read) throw std::runtime_error("driver fault");
    if (script_->reads.empty()) {
      // A quiet line: the read waits out its time-out.
      lock.unlock();
      // The mutex is released before the sleep so that the test can look at the script during the
      // 20 ms.
      std::this_thread::sleep_for(20ms);
      return std::size_t{0};
    }
    auto next = std::move(script_->reads.front());
    script_->reads.pop_front();
    if (!next) return std::unexpected(next.error());
    // Copies the scripted chunk whole, so a chunk in a test must fit the reader's buffer.
    std::copy(next->begin(), next->end(), buffer.begin());
    return next->size();
  }
  std::expected<std::uint32_t, SystemError> take_line_errors() override {
    std::lock_guard lock(script_->mutex);
    if (script_->masks.empty()) return 0u;
    // Each call uses up one mask, so a test lists them in the order in which the reader will ask.
    auto next = script_->masks.front();
    script_->masks.pop_front();
    return next;
  }

 private:
  std::expected<void, SystemError> fail_if(const std::optional<SystemError>& error) {
    std::lock_guard lock(script_->mutex);
    if (error) return std::unexpected(*error);
    return {};
  }
  std::shared_ptr<Script> script_;
};

class ScriptedPorts final : public SerialPorts {
 public:
  ScriptedPorts(std::shared_ptr<Script> script, std::expected<std::vector<std::string>, SystemError> names)
      : script_(std::move(script)), names_(std::move(names)) {}
  std::expected<std::vector<std::string>, SystemError> list() override { return names_; }
  std::expected<std::unique_ptr<SerialPort>, SystemError> open(std::string_view) override {
    std::lock_guard lock(script_->mutex);
    // Counted before the throw, so an open that fails this way is still seen.
    ++script_->opens;
    if (script_->throw_on_open) throw std::runtime_error("registry gone");
    return std::make_unique<ScriptedPort>(script_);
  }

 private:
  std::shared_ptr<Script> script_;
  std::expected<std::vector<std::string>, SystemError> names_;
};

class ScaleOnScript : public ::testing::Test {
 protected:
  bool closed() {
    std::lock_guard lock(script_->mutex);
    return script_->closed;
  }
  int reads_done() {
    std::lock_guard lock(script_->mutex);
    return script_->reads_done;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::expected<std::vector<std::string>, SystemError> names_ = std::vector<std::string>{};
  ManualClock clock_;
  // The factory reads script_ and names_ when it is called. A test can therefore put in a new
  // script, and the next open uses it while an older port keeps its own.
  ScaleSessions sessions_{clock_, [this] { return std::make_unique<ScriptedPorts>(script_, names_); }};
};

TEST_F(ScaleOnScript, ArgumentsAreCheckedBeforeAnyPortIsTouched) {
  struct Case {
    std::string port;
    std::int64_t baud;
    bool passes;
  };
  // COM takes one to five ASCII digits that are not all zero, so COM007 passes and COM000 does
  // not. 9600 + 2^32 would turn into 9600 if cut to 32 bits, and the bytes d9 a3 are a non-ASCII
  // digit three in UTF-8.
  const std::vector<Case> cases = {
      {"com3", 9600, false},        {"COM", 9600, false},       {"COM0", 9600, false},
      {"COM000", 9600, false},      {"COM123456", 9600, false}, {"COMX", 9600, false},
      {"COM3 ", 9600, false},       {" COM3", 9600, false},     {"COM3", 9601, false},
      {"COM3", 0, false},           {"COM3", -9600, false},     {"COM3", 9600 + (1ll << 32), false},
      {"COM\xd9\xa3", 9600, false}, {"COM99999", 9600, true},   {"COM007", 115200, true},
      {"COM1", 1200, true},
  };
  Channel channel;
  int expected_opens = 0;
  for (const Case& c : cases) {
    auto id = sessions_.open_scale(c.port, c.baud, channel.sink());
    if (c.passes) {
      ++expected_opens;
      EXPECT_TRUE(id) << c.port << " " << c.baud << ": " << error_of(id);
      if (id) {
        EXPECT_TRUE(sessions_.close_scale(*id));
      }
    } else {
      EXPECT_EQ(error_of(id), "Choose a COM port and a supported baud rate.") << c.port << " " << c.baud;
    }
  }
  std::lock_guard lock(script_->mutex);
  // Equal counts show that the refused rows never reached the port layer.
  EXPECT_EQ(script_->opens, expected_opens);
}

TEST_F(ScaleOnScript, PortsAreListedSortedWithoutRepeats) {
  struct Case {
    std::expected<std::vector<std::string>, SystemError> names;
    std::string expected;
  };
  // Sorting is by text, not by number, so COM10 comes before COM3.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"COM3", "COM10", "COM3"}, R"(["COM10","COM3"])"},
      {std::vector<std::string>{"COM2", "COM1", "COM10", "COM1", "COM2"}, R"(["COM1","COM10","COM2"])"},
      {std::vector<std::string>{}, "[]"},
      {std::unexpected(SystemError{platform::kErrorBadFileType}),
       "error: The file type being saved or retrieved has been blocked. (os error 222)"},
  };
  for (const Case& c : cases) {
    names_ = c.names;
    auto listed = testing::run_sync(scale_ports(sessions_));
    EXPECT_EQ(listed ? listed->dump() : "error: " + listed.error(), c.expected);
  }
}

TEST_F(ScaleOnScript, SilenceSendsNothingAndIsNeverAZeroReading) {
  // An empty string is a read that timed out without bytes. Such reads surround the only reading,
  // so a message made from silence would show up as an extra one.
  script_->reads = {std::string(), std::string(), std::string(), std::string("+0.500kg"), std::string()};
  Channel channel;
  ASSERT_TRUE(sessions_.open_scale("COM3", 9600, channel.sink()));
  // Eight reads are the five scripted ones and at least three quiet ones after them, enough to see
  // that continued silence sends nothing.
  ASSERT_TRUE(eventually([&] { return reads_done() >= 8; }));
  auto messages = channel.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(bytes_of(messages), "+0.500kg");
  EXPECT_TRUE(sessions_.touch_scale_heartbeat(1)) << "a quiet line keeps the session open";
}

TEST_F(ScaleOnScript, ReadOutcomesEndOrContinueTheStream) {
  struct Case {
    const char* name;
    std::deque<std::expected<std::string, SystemError>> reads;
    std::deque<std::expected<std::uint32_t, SystemError>> masks;
    std::vector<Json> expected;
    bool ends;
  };
  // The stamp is the time that the manual clock starts with, since this test never sets it.
  const Json bytes_ab = {{"kind", "bytes"}, {"bytes", {65, 66}}, {"received_at", 1'781'000'000'000u}};
  // The number in a data error is the sum of its flags: a framing error is 8, and overrun with
  // break is 2 + 16 = 18. A failed read is reported with its system error number, but a failure to
  // fetch the line errors in the HRESULT form.
  const std::vector<Case> cases = {
      {"framing error drops its bytes",
       {std::string("AB"), std::string("ZZ")},
       {0u, platform::kLineErrorFrame},
       {bytes_ab, {{"kind", "error"}, {"message", "Serial data error (8)"}}},
       true},
      {"overrun and break together",
       {std::string("xy")},
       {platform::kLineErrorOverrun | platform::kLineErrorBreak},
       {{{"kind", "error"}, {"message", "Serial data error (18)"}}},
       true},
      {"line errors unreadable",
       {std::string("AB")},
       {std::unexpected(SystemError{platform::kErrorInvalidHandle})},
       {{{"kind", "error"}, {"message", "The handle is invalid. (0x80070006)"}}},
       true},
      {"read fails",
       {std::unexpected(SystemError{platform::kErrorIoDevice})},
       {},
       {{{"kind", "error"},
         {"message", "The request could not be performed because of an I/O device error. (os error 1117)"}}},
       true},
      {"broken pipe reads as nothing",
       {std::unexpected(SystemError{platform::kErrorBrokenPipe}), std::string("AB")},
       {},
       {bytes_ab},
       false},
  };
  for (const Case& c : cases) {
    // The script can be changed without its mutex here because the previous row's session is
    // closed and no reader is running.
    script_->reads = c.reads;
    script_->masks = c.masks;
    script_->closed = false;
    Channel channel;
    auto id = sessions_.open_scale("COM3", 9600, channel.sink());
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(channel.wait_for(c.expected.size()), c.expected) << c.name;
    if (c.ends) {
      EXPECT_TRUE(eventually([&] { return closed(); })) << c.name << ": the port stays open";
      // Waits separately from the port, since the session counts as ended only after the reader
      // itself has finished.
      EXPECT_TRUE(eventually([&] { return !sessions_.touch_scale_heartbeat(*id); })) << c.name;
    } else {
      EXPECT_TRUE(sessions_.touch_scale_heartbeat(*id)) << c.name;
    }
    EXPECT_TRUE(sessions_.close_scale(*id));
    // Checked without polling: when close_scale returns, the port has to be gone already.
    EXPECT_TRUE(closed());
  }
}

TEST_F(ScaleOnScript, AWallClockBeforeTheEpochStampsZero) {
  // A time before the epoch would be negative, and an unsigned stamp made from it would wrap to a
  // huge number; it has to become 0.
  clock_.set_system(std::chrono::system_clock::time_point(-1500ms));
  script_->reads = {std::string("A")};
  Channel channel;
  ASSERT_TRUE(sessions_.open_scale("COM3", 9600, channel.sink()));
  EXPECT_EQ(channel.wait_for(1),
            (std::vector<Json>{{{"kind", "bytes"}, {"bytes", {65}}, {"received_at", 0}}}));
}

TEST_F(ScaleOnScript, AChannelThatRefusesEndsTheReader) {
  script_->reads = {std::string("A"), std::string("B")};
  Channel channel;
  ASSERT_TRUE(sessions_.open_scale("COM3", 9600, channel.sink(/*accept=*/false)));
  EXPECT_TRUE(eventually([&] { return closed(); }));
  // "A" was offered and refused. "B" must not follow, although the script still holds it.
  EXPECT_EQ(channel.messages().size(), 1u);
}

TEST_F(ScaleOnScript, SetUpFailuresCloseThePortAndKeepTheSlotEmpty) {
  struct Case {
    // A pointer to member lets the row say which step of the set-up fails, and the loop sets that
    // field on a new script.
    std::optional<SystemError> Script::*step;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&Script::settings_error, "The parameter is incorrect. (0x80070057)"},
      {&Script::timeouts_error, "Access is denied. (0x80070005)"},
      {&Script::purge_error, "0x8007BEEF"},
  };
  // Matched to the cases by position, so both lists must keep the same order. 0xBEEF has no
  // message and comes out as the bare 0x8007BEEF.
  const std::uint32_t codes[] = {platform::kErrorInvalidParameter, platform::kErrorAccessDenied, 0xBEEF};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new script clears the previous row's error and sets closed back to false, so the check
    // below speaks for this row alone.
    script_ = std::make_shared<Script>();
    (*script_).*cases[i].step = SystemError{codes[i]};
    Channel channel;
    EXPECT_EQ(error_of(sessions_.open_scale("COM3", 9600, channel.sink())), cases[i].expected);
    EXPECT_TRUE(closed());
    EXPECT_EQ(error_of(sessions_.touch_scale_heartbeat(1)), "Scale connection has closed.");
  }
  script_ = std::make_shared<Script>();
  Channel channel;
  EXPECT_EQ(sessions_.open_scale("COM3", 9600, channel.sink()).value_or(0), 1u)
      << "failed set-ups take no identifier";
}

TEST_F(ScaleOnScript, AReaderThatFailsIsReportedOnce) {
  script_->throw_on_read = true;
  Channel channel;
  ASSERT_EQ(sessions_.open_scale("COM3", 9600, channel.sink()).value_or(0), 1u);
  ASSERT_TRUE(eventually([&] { return !sessions_.touch_scale_heartbeat(1); })) << "the reader never ended";
  EXPECT_TRUE(closed());
  // The failure of reader 1 is handed to the next open, which is refused for that reason.
  // Reporting it clears the slot, so the following open works and gets identifier 2.
  EXPECT_EQ(error_of(sessions_.open_scale("COM3", 9600, channel.sink())),
            "Scale reader stopped unexpectedly");
  script_ = std::make_shared<Script>();
  EXPECT_EQ(sessions_.open_scale("COM3", 9600, channel.sink()).value_or(0), 2u);
  EXPECT_TRUE(sessions_.close_scale(2));

  script_ = std::make_shared<Script>();
  script_->throw_on_read = true;
  ASSERT_EQ(sessions_.open_scale("COM3", 9600, channel.sink()).value_or(0), 3u);
  // Waits on the port and not on the heartbeat, so that close_scale is the first call to meet the
  // failed reader and has to report it.
  ASSERT_TRUE(eventually([&] { return closed(); }));
  EXPECT_EQ(error_of(sessions_.close_scale(3)), "Scale reader stopped unexpectedly");
  EXPECT_TRUE(sessions_.close_scale(3)) << "the failure is reported once; the slot is empty";
  EXPECT_TRUE(channel.messages().empty());
}

TEST_F(ScaleOnScript, AFailureInsideTheLockBreaksEverySessionCommand) {
  script_->throw_on_open = true;
  Channel channel;
  // The exception leaves the port layer while the sessions' lock is held, and that marks the lock
  // as poisoned.
  auto failed = testing::run_sync(scale_open(sessions_, "COM3", 9600, channel.sink()));
  EXPECT_EQ(error_of(failed), "registry gone") << "the task's own text, without a prefix";
  const std::string poisoned = "poisoned lock: another task failed inside";
  // The port works again from here on, yet the commands keep failing: a poisoned lock does not
  // recover within the same ScaleSessions.
  script_->throw_on_open = false;
  EXPECT_EQ(error_of(testing::run_sync(scale_open(sessions_, "COM3", 9600, channel.sink()))), poisoned);
  EXPECT_EQ(error_of(testing::run_sync(scale_heartbeat(sessions_, 1))), poisoned);
  EXPECT_EQ(error_of(testing::run_sync(scale_close(sessions_, 1))), poisoned);
  // Arguments are still checked first, and listing needs no session.
  EXPECT_EQ(error_of(sessions_.open_scale("COM0", 9600, channel.sink())),
            "Choose a COM port and a supported baud rate.");
  EXPECT_TRUE(sessions_.list_serial_ports());
}

TEST_F(ScaleOnScript, TheCommandsAnswerJson) {
  Channel channel;
  // The open answers with the bare identifier as a JSON number, which the page has to send back
  // with later heartbeats and the close.
  EXPECT_EQ(testing::run_sync(scale_open(sessions_, "COM3", 9600, channel.sink()))->dump(), "1");
  EXPECT_EQ(testing::run_sync(scale_heartbeat(sessions_, 1))->dump(), "null");
  EXPECT_EQ(testing::run_sync(scale_close(sessions_, 1))->dump(), "null");
  EXPECT_EQ(error_of(testing::run_sync(scale_heartbeat(sessions_, 1))), "Scale connection has closed.");
}

TEST(ScaleEvents, MessagesCarryTheirKind) {
  const std::uint8_t bytes[] = {0, 255};
  // Bytes travel as an array of numbers, so 0 and 255 need no text encoding. The keys are written
  // in alphabetical order.
  EXPECT_EQ(write_json(scale_bytes_event(bytes, 42)), R"({"bytes":[0,255],"kind":"bytes","received_at":42})");
  EXPECT_EQ(write_json(scale_error_event("x")), R"({"kind":"error","message":"x"})");
}

}  // namespace
}  // namespace tavolin::scales
