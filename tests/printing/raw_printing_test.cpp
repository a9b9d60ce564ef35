/*
 * Tests raw ticket printing at two levels. The first tests run the job steps against a fake
 * spooler that logs its calls, so a failure is checked for its text and for the steps that still
 * follow it. The later ones use the configured spooler, where a JSON list ties printer names to
 * folders or CUPS queues, and a finished job appears as a file or reaches a print server. Both go
 * through the same job function, so their error texts compare directly. The list file and the
 * libcups server setting are the state that the folder tests change.
 */
#include "printing/raw_printing.h"

#include "support/append_only.h"
#include "support/async_test.h"
#include "support/private_cupsd.h"
#include "support/temp_dir.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavolin::printing {
namespace {

namespace fs = std::filesystem;
using platform::PrinterHandle;
using platform::Spooler;
using platform::SystemError;
using testing::TempDir;

// A spooler that records every call and fails where it is told to.
struct Faults {
  // Zero differs from no value here: the open still fails, with the text that belongs to error 0.
  std::optional<std::uint32_t> open_error;  // the system error number
  bool start_doc = false;
  bool start_page = false;
  bool write = false;
  // Changes only the count that is reported back; the fake still receives the whole span.
  std::optional<std::uint32_t> short_write;  // the count the write reports
  std::optional<std::uint32_t> end_doc;      // the system error ending the document gives
  bool throw_on_open = false;
};

// Applies a change to a default Faults, so a table row names just the fields it sets.
template <class Change>
Faults faults(Change change) {
  Faults f;
  change(f);
  return f;
}

// Handles keep a reference to the spooler that opened them and log into its list. One list
// therefore shows the order of calls across both, and the spooler has to outlive its handles.
class FakeSpooler final : public Spooler {
 public:
  explicit FakeSpooler(Faults faults) : faults_(faults) {}

  std::vector<std::string> calls;
  std::vector<std::uint8_t> written;
  // No value makes enumerate() fail, while an empty vector is a successful answer with no
  // printers.
  std::optional<std::vector<std::string>> printers = std::vector<std::string>{};

  std::expected<std::vector<std::string>, SystemError> enumerate() override {
    if (!printers) return std::unexpected(SystemError{platform::kErrorInvalidData});
    return *printers;
  }

  std::expected<std::unique_ptr<PrinterHandle>, SystemError> open(std::string_view name) override {
    // Logged before a fault is applied, so a refused open still counts as a call.
    calls.push_back("open " + std::string(name));
    // An exception takes another way out than a returned error: the job function gets no
    // SystemError to format, and the task around it has to turn the exception into text.
    if (faults_.throw_on_open) throw std::runtime_error("spooler gone");
    if (faults_.open_error) return std::unexpected(SystemError{*faults_.open_error});
    return std::make_unique<Handle>(*this);
  }

 private:
  class Handle final : public PrinterHandle {
   public:
    explicit Handle(FakeSpooler& owner) : owner_(owner) {}
    std::uint32_t start_doc(std::string_view doc, std::string_view type) override {
      owner_.calls.push_back("start_doc " + std::string(doc) + " " + std::string(type));
      // The result is a job number, and 0 means the document was refused. Any other number would
      // do as well as 7.
      return owner_.faults_.start_doc ? 0 : 7;
    }
    bool start_page() override { return record("start_page", !owner_.faults_.start_page); }
    std::optional<std::uint32_t> write(std::span<const std::uint8_t> bytes) override {
      owner_.calls.push_back("write " + std::to_string(bytes.size()));
      if (owner_.faults_.write) return std::nullopt;
      owner_.written.assign(bytes.begin(), bytes.end());
      // Without a fault the count equals the size given, so an empty job reports 0 of 0 bytes and
      // counts as complete.
      return owner_.faults_.short_write.value_or(static_cast<std::uint32_t>(bytes.size()));
    }
    // The spooler's answers to these change nothing, so they fail here.
    bool end_page() override { return record("end_page", false); }
    bool close() override { return record("close", false); }
    std::expected<void, SystemError> end_doc() override {
      owner_.calls.push_back("end_doc");
      if (owner_.faults_.end_doc) return std::unexpected(SystemError{*owner_.faults_.end_doc});
      return {};
    }

   private:
    bool record(const char* call, bool result) {
      owner_.calls.push_back(call);
      return result;
    }
    FakeSpooler& owner_;
  };

  Faults faults_;
};

// Eight bytes, among them a NUL, 0xFF and a newline, which handling the ticket as text could cut
// short or alter. The size is what "write 8" and "3 of 8 bytes" refer to.
const std::vector<std::uint8_t> kTicket = {0x1B, 0x40, 'K', 'i', 't', 0x00, 0xFF, '\n'};

// What gets ended depends on how far the job came. After a refused open nothing follows, after a
// refused document only close, after a refused page end_doc and close, and after a failed write
// all three ending calls.
TEST(RawPrintJob, EachFailureHasItsTextAndEndsWhatWasStarted) {
  const std::string doc = "start_doc EPOS Print Job RAW";
  struct Case {
    const char* name;
    Faults faults;
    std::vector<std::uint8_t> data;
    std::string expected;  // "" for success
    std::vector<std::string> calls;
  };
  // The number 0x12345 keeps its low 16 bits, 0x2345, in the HRESULT. No message exists for it, so
  // the text is the bare 0x80072345.
  const std::vector<Case> cases = {
      {"success", {}, kTicket, "", {"open P", doc, "start_page", "write 8", "end_page", "end_doc", "close"}},
      {"empty job", {}, {}, "", {"open P", doc, "start_page", "write 0", "end_page", "end_doc", "close"}},
      {"unknown printer",
       faults([](Faults& f) { f.open_error = platform::kErrorInvalidPrinterName; }),
       kTicket,
       "OpenPrinterW failed: The printer name is invalid. (0x80070709)",
       {"open P"}},
      {"access denied",
       faults([](Faults& f) { f.open_error = platform::kErrorAccessDenied; }),
       kTicket,
       "OpenPrinterW failed: Access is denied. (0x80070005)",
       {"open P"}},
      {"last error 0",
       faults([](Faults& f) { f.open_error = 0u; }),
       kTicket,
       "OpenPrinterW failed: The operation completed successfully. (0x00000000)",
       {"open P"}},
      {"no message",
       faults([](Faults& f) { f.open_error = 0x12345u; }),
       kTicket,
       "OpenPrinterW failed: 0x80072345",
       {"open P"}},
      {"document refused",
       faults([](Faults& f) { f.start_doc = true; }),
       kTicket,
       "StartDocPrinterW failed",
       {"open P", doc, "close"}},
      {"page refused",
       faults([](Faults& f) { f.start_page = true; }),
       kTicket,
       "StartPagePrinter failed",
       {"open P", doc, "start_page", "end_doc", "close"}},
      {"write refused",
       faults([](Faults& f) { f.write = true; }),
       kTicket,
       "WritePrinter failed",
       {"open P", doc, "start_page", "write 8", "end_page", "end_doc", "close"}},
      {"short write",
       faults([](Faults& f) { f.short_write = 3u; }),
       kTicket,
       "WritePrinter wrote 3 of 8 bytes",
       {"open P", doc, "start_page", "write 8", "end_page", "end_doc", "close"}},
      {"job not taken",
       faults([](Faults& f) { f.end_doc = platform::kErrorPrintCancelled; }),
       kTicket,
       "EndDocPrinter failed: Your file waiting to be printed was deleted. (0x8007003F)",
       {"open P", doc, "start_page", "write 8", "end_page", "end_doc", "close"}},
      {"empty job not taken",
       faults([](Faults& f) { f.end_doc = platform::kErrorPrintCancelled; }),
       {},
       "EndDocPrinter failed: Your file waiting to be printed was deleted. (0x8007003F)",
       {"open P", doc, "start_page", "write 0", "end_page", "end_doc", "close"}},
      // A refused document is the first failure the job met.
      {"short write not taken",
       faults([](Faults& f) {
         // The write reports 3 of 8 bytes and ending the document fails as well. The expected text
         // is that of end_doc, so a short count may be reported only after end_doc has answered.
         f.short_write = 3u;
         f.end_doc = platform::kErrorDiskFull;
       }),
       kTicket,
       "EndDocPrinter failed: There is not enough space on the disk. (0x80070070)",
       {"open P", doc, "start_page", "write 8", "end_page", "end_doc", "close"}},
  };
  for (const Case& c : cases) {
    // Each row gets its own spooler, so its call list starts empty.
    FakeSpooler spooler(c.faults);
    auto result = write_raw_print_job(spooler, "P", c.data);
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.name;
    EXPECT_EQ(spooler.calls, c.calls) << c.name;
  }
}

TEST(RawPrintJob, TheCommandReportsAFailedTaskAndPassesBodyTexts) {
  // The command takes a factory, not a spooler. The inner lambda copies the faults because it runs
  // after source_of has returned and its parameter is gone.
  auto source_of = [](Faults faults) { return [faults] { return std::make_unique<FakeSpooler>(faults); }; };
  auto run = [](std::vector<std::uint8_t> data, SpoolerSource source) {
    auto reply = testing::run_sync(print_raw("P", std::move(data), std::move(source)));
    return reply ? reply->dump() : "error: " + reply.error();
  };
  EXPECT_EQ(run(kTicket, source_of({})), "null");
  EXPECT_EQ(run(kTicket, source_of(faults([](Faults& f) { f.write = true; }))), "error: WritePrinter failed");
  // An exception gains the prefix "Print task failed: ", while a text from the job itself, such as
  // the one above, passes through unprefixed.
  EXPECT_EQ(run(kTicket, source_of(faults([](Faults& f) { f.throw_on_open = true; }))),
            "error: Print task failed: spooler gone");
}

TEST(RawPrintJob, ListingKeepsTheSpoolersOrderAndNeverFails) {
  // Covers two ways to fail: without a printer vector the spooler's enumerate() returns an error,
  // and with throws set the factory never yields a spooler. Both must end as an empty list.
  auto listed = [](std::optional<std::vector<std::string>> printers, bool throws) {
    SpoolerSource source = [printers, throws]() -> std::unique_ptr<Spooler> {
      if (throws) throw std::runtime_error("no spooler");
      auto spooler = std::make_unique<FakeSpooler>(Faults{});
      spooler->printers = printers;
      return spooler;
    };
    return testing::run_sync(list_printers(std::move(source))).dump();
  };
  // The repeated "Kitchen" stays and nothing is sorted. The backslashes of the network name are
  // doubled only by the JSON writing.
  EXPECT_EQ(listed(std::vector<std::string>{"Kitchen", "Bar", "Kitchen", "\\\\srv\\Receipt"}, false),
            R"(["Kitchen","Bar","Kitchen","\\\\srv\\Receipt"])");
  EXPECT_EQ(listed(std::vector<std::string>{}, false), "[]");
  EXPECT_EQ(listed(std::nullopt, false), "[]");
  EXPECT_EQ(listed(std::nullopt, true), "[]");
}

// The configured spooler on a spool folder, as the till runs it. The print
// server is pinned to a socket that does not exist, so that the machine's own
// never answers; libcups keeps the server per thread, so it is set there.
class SpoolFolder : public ::testing::Test {
 protected:
  void SetUp() override { cupsSetServer((dir_ / "no-cups.sock").c_str()); }
  // A null server returns libcups to its default choice, so later tests on this thread do not
  // inherit this fixture's socket.
  void TearDown() override { cupsSetServer(nullptr); }
  void write_list(const std::string& text) { std::ofstream(list_) << text; }
  std::vector<fs::path> jobs(const fs::path& folder) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    // Directory iteration has no fixed order, so the paths are sorted to give callers a stable
    // one.
    std::sort(files.begin(), files.end());
    return files;
  }
  // Binary mode keeps each byte as stored. For an empty file the stream insertion copies nothing
  // and merely sets the fail bit, so the result is an empty string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Builds a new spooler for each job from the list path alone, so a job sees whatever list the
  // test wrote last.
  std::expected<void, std::string> print(std::string_view printer, std::span<const std::uint8_t> data) {
    auto spooler = platform::make_configured_spooler(list_);
    return write_raw_print_job(*spooler, printer, data);
  }

  // Members are initialised in the order they are declared, so the directory has to stay above the
  // paths built from it.
  TempDir dir_;
  fs::path list_ = dir_ / "printers.json";
  fs::path kitchen_ = dir_ / "kitchen";
};

TEST_F(SpoolFolder, AJobsBytesArriveUnchangedInOneFileNamedByTheLayer) {
  fs::create_directory(kitchen_);
  // The name looks like a path on purpose. Only the folder value may decide where the job goes.
  write_list(R"([{"name": "../Kitchen/x", "folder": ")" + kitchen_.string() + R"("}])");
  std::vector<std::uint8_t> every_byte;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never reach 256.
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<std::uint8_t>(i));
  // Adds a line end, 0x1A and a trailing NUL, the bytes that text-mode writing or C strings would
  // change, for 260 bytes in all.
  every_byte.insert(every_byte.end(), {'\r', '\n', 0x1A, 0x00});

  ASSERT_TRUE(print("../Kitchen/x", every_byte));
  // An empty job is still a job and must leave a file of its own, hence the two files expected
  // below.
  ASSERT_TRUE(print("../Kitchen/x", {}));
  const auto files = jobs(kitchen_);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_TRUE(file.filename().string().starts_with("job-")) << file;
    EXPECT_EQ(file.extension(), ".prn") << file;
    // Only the owner may read or write a job; group and others get no access.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string first = read(files[0]), second = read(files[1]);
  // One of the two is the empty job; which one sorts first depends on the clock.
  const std::string& full = first.empty() ? second : first;
  // A smaller size of 0 proves that one file is the empty job, which makes the other one the full
  // job compared below.
  EXPECT_EQ(std::min(first.size(), second.size()), 0u);
  EXPECT_EQ(full, std::string(every_byte.begin(), every_byte.end()));
  // Joined to the job folder, "../Kitchen/x" would lead to this sibling of the lower-case kitchen
  // folder.
  EXPECT_FALSE(fs::exists(dir_ / "Kitchen")) << "the printer's name must not become a path";
}

TEST_F(SpoolFolder, TheListDecidesWhatCanBeOpened) {
  fs::create_directory(kitchen_);
  const std::string folder = kitchen_.string();
  struct Case {
    std::string list;  // nullopt-like: "" means no file
    std::string printer;
    std::string expected;  // "" for success
  };
  // Names match case-sensitively. An entry with a relative folder, or with both a folder and a
  // CUPS queue, is unusable and reads as an unknown printer. A missing folder gives the path error
  // instead, and a list that does not parse or is not an array gives invalid data.
  const std::vector<Case> cases = {
      {"", "Kitchen", "OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
      {R"([{"name":"Kitchen","folder":")" + folder + R"("}])", "kitchen",
       "OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
      {R"([{"name":"Kitchen","folder":")" + folder + R"("}])", "",
       "OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
      {R"([{"name":"Kitchen","folder":")" + folder + R"(/missing"}])", "Kitchen",
       "OpenPrinterW failed: The system cannot find the path specified. (0x80070003)"},
      {R"([{"name":"Kitchen","folder":"relative/kitchen"}])", "Kitchen",
       "OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
      {R"([{"name":"Kitchen","folder":")" + folder + R"(","cups":"q"}])", "Kitchen",
       "OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
      {R"({"name":"Kitchen"})", "Kitchen", "OpenPrinterW failed: The data is invalid. (0x8007000D)"},
      {"[{", "Kitchen", "OpenPrinterW failed: The data is invalid. (0x8007000D)"},
      // The first usable entry of a repeated name takes the job.
      {R"([{"name":"Kitchen"},{"name":"Kitchen","folder":")" + folder + R"("}])", "Kitchen", ""},
  };
  for (const Case& c : cases) {
    // Without this the row that stands for a missing file would still find the previous row's
    // list.
    fs::remove(list_);
    if (!c.list.empty()) write_list(c.list);
    auto result = print(c.printer, kTicket);
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.list << " / " << c.printer;
  }
  // Only the last row prints, so a single file also shows that the refused rows left nothing
  // behind.
  EXPECT_EQ(jobs(kitchen_).size(), 1u);
}

// With no print server to ask, a CUPS queue is a printer nobody knows; the
// server is pinned to a socket that does not exist so the machine's own
// never answers.
TEST_F(SpoolFolder, ACupsQueueTheServerDoesNotKnowIsAnUnknownPrinter) {
  const std::string socket = (dir_ / "no-cups.sock").string();
  // libcups can take its server from this variable too. It has to be set while the job runs and is
  // removed straight after, so that other tests do not see it.
  ASSERT_EQ(::setenv("CUPS_SERVER", socket.c_str(), 1), 0);
  write_list(R"([{"name":"Receipt","cups":"receipt_raw"}])");
  auto result = print("Receipt", kTicket);
  ::unsetenv("CUPS_SERVER");
  EXPECT_EQ(result ? std::string() : result.error(),
            "OpenPrinterW failed: The printer name is invalid. (0x80070709)");
}

TEST_F(SpoolFolder, ListingShowsEveryNamedEntryInFileOrder) {
  // Listing is more lenient than opening: the entry with a relative folder is listed although no
  // job could go to it. The entry without a name and the bare number are dropped.
  write_list(R"([{"name":"Kitchen","folder":"/k"},{"name":"Bar","cups":"bar_raw"},{"folder":"/x"},)"
             R"({"name":"Kitchen","folder":"relative"},7])");
  // One spooler serves three states of the file, so each listing has to read the file again and
  // may not keep an earlier answer.
  auto spooler = platform::make_configured_spooler(list_);
  EXPECT_EQ(enumerate_printers(*spooler), (std::vector<std::string>{"Kitchen", "Bar", "Kitchen"}));
  write_list("not json");
  // Opening a printer reports a broken list as invalid data, but listing turns the same failure
  // into an empty list.
  EXPECT_EQ(enumerate_printers(*spooler), std::vector<std::string>{});
  fs::remove(list_);
  EXPECT_EQ(enumerate_printers(*spooler), std::vector<std::string>{});
}

TEST_F(SpoolFolder, AFailedDocumentLeavesNoFile) {
  fs::create_directory(kitchen_);
  write_list(R"([{"name":"K","folder":")" + kitchen_.string() + R"("}])");
  auto spooler = platform::make_configured_spooler(list_);
  {
    // The handle dies at the end of this block, before the folder is examined. Its destructor is
    // what must discard the unfinished job.
    auto printer = spooler->open("K");
    ASSERT_TRUE(printer);
    ASSERT_NE((*printer)->start_doc("EPOS Print Job", "RAW"), 0u);
    ASSERT_TRUE((*printer)->start_page());
    const std::uint8_t half[] = {1, 2, 3};
    ASSERT_EQ((*printer)->write(half), 3u);
    // Dropped without ending the document, as a crash half way would.
  }
  // The folder has to be completely empty, so a leftover under a temporary name would fail here as
  // well.
  EXPECT_TRUE(jobs(kitchen_).empty());
}

TEST_F(SpoolFolder, AJobThatCannotBePutInPlaceIsAFailureAndLeavesNoJob) {
  fs::create_directory(kitchen_);
  write_list(R"([{"name":"K","folder":")" + kitchen_.string() + R"("}])");
  {
    // On Linux an append-only folder lets files be created but neither renamed nor removed. The
    // bytes can thus be written, and the failure comes only when the document is ended.
    testing::AppendOnly locked(kitchen_);
    if (!locked.error().empty()) GTEST_SKIP() << "no append-only folders here: " << locked.error();
    auto result = print("K", kTicket);
    EXPECT_EQ(result ? std::string() : result.error(),
              "EndDocPrinter failed: Access is denied. (0x80070005)");
  }
  // A remnant may stay because the locked folder does not allow its removal, but it must not carry
  // the extension of a finished job.
  for (const auto& file : jobs(kitchen_)) EXPECT_NE(file.extension(), ".prn") << file;
  // Once the folder takes jobs again, the next one is whole.
  ASSERT_TRUE(print("K", kTicket));
  // Counts only complete jobs, since the locked attempt may have left another file in the folder.
  std::size_t whole = 0;
  for (const auto& file : jobs(kitchen_))
    if (file.extension() == ".prn" && read(file) == std::string(kTicket.begin(), kTicket.end())) ++whole;
  EXPECT_EQ(whole, 1u);
}

// The file's printers and a CUPS server's queues together, as one list.
TEST_F(SpoolFolder, TheServersQueuesFollowTheFilesPrinters) {
  if (auto reason = testing::PrivateCupsd::unavailable()) GTEST_SKIP() << *reason;
  auto cupsd =
      testing::PrivateCupsd::start({.queues = {"kitchen", "bar", "label"}, .max_request_size = std::nullopt});
  ASSERT_TRUE(cupsd) << cupsd.error();
  // Replaces the dead socket set by SetUp. TearDown resets the server even if an assertion ends
  // the test early.
  cupsSetServer((*cupsd)->server().c_str());
  struct Case {
    std::string list;  // "" means no file
    std::vector<std::string> expected;
  };
  // Queues follow the file's printers in name order, not in the order they were created. Hiding is
  // case-sensitive: "Kitchen" in the file leaves the queue "kitchen" listed. A broken file empties
  // the whole list although the server has queues.
  const std::vector<Case> cases = {
      {"", {"bar", "kitchen", "label"}},
      {R"([{"name":"Till","folder":"/k"}])", {"Till", "bar", "kitchen", "label"}},
      // A queue the file names as a printer, or as a printer's target, is that printer.
      {R"([{"name":"label","folder":"/k"},{"name":"Receipt","cups":"kitchen"}])",
       {"label", "Receipt", "bar"}},
      {R"([{"name":"Kitchen","cups":"nowhere"}])", {"Kitchen", "bar", "kitchen", "label"}},
      // A list that cannot be read is no list, as before.
      {"[{", {}},
  };
  auto spooler = platform::make_configured_spooler(list_);
  for (const Case& c : cases) {
    fs::remove(list_);
    if (!c.list.empty()) write_list(c.list);
    EXPECT_EQ(enumerate_printers(*spooler), c.expected) << c.list;
  }
  // "label" is now both an entry of the file and a queue. The job must fail on the missing folder
  // and not fall back to the queue.
  write_list(R"([{"name":"label","folder":")" + (dir_ / "missing").string() + R"("}])");
  auto refused = print("label", kTicket);
  EXPECT_EQ(refused ? std::string() : refused.error(),
            "OpenPrinterW failed: The system cannot find the path specified. (0x80070003)")
      << "a name of the file never reaches the server";
  // The file does not mention "bar", so this job can only go to the server's queue of that name.
  ASSERT_TRUE(print("bar", kTicket));
  // The server handles the job in its own process, so the test has to wait for the delivery before
  // comparing bytes.
  const auto delivered = (*cupsd)->wait_for_job("bar");
  ASSERT_TRUE(delivered) << (*cupsd)->error_log();
  EXPECT_EQ(*delivered, std::string(kTicket.begin(), kTicket.end()));
}

}  // namespace
}  // namespace tavolin::printing
