/*
 * Gives the printing code one interface over spool folders and CUPS queues. SystemSpooler reloads
 * the JSON list for each enumerate or open, resolves a name to a target and returns a handle for
 * it. A handle holds at most one document at a time: start_doc begins it, write feeds it, end_doc
 * commits or discards it, and close drops one still open. A failed write is remembered, so that
 * end_doc refuses the whole job.
 */
#include "platform/os/spooler.h"

#include "common/log.h"
#include "platform/os/settings_file.h"

#include <cups/cups.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

namespace tavolin::platform {
namespace {

constexpr std::string_view kSpoolerLog = "tavolin_epos_lib::printing";

struct FolderTarget {
  std::filesystem::path folder;
};
struct CupsTarget {
  std::string queue;
};
using Target = std::variant<FolderTarget, CupsTarget>;

struct PrinterEntry {
  std::string name;
  std::optional<Target> target;  // nothing: the entry is listed but cannot be opened
};

// Gives nullopt for a wrong type, a relative folder or an empty queue name, so a returned target
// has passed these checks, though the folder or queue itself may not exist.
std::optional<Target> read_target(const Json& entry) {
  const auto folder = entry.find("folder");
  const auto cups = entry.find("cups");
  const bool has_folder = folder != entry.end();
  const bool has_cups = cups != entry.end();
  // Equal flags mean both keys or neither: an entry with "folder" and "cups" compares true with
  // true and is rejected, rather than one key winning.
  if (has_folder == has_cups) return std::nullopt;
  if (has_folder) {
    if (!folder->is_string()) return std::nullopt;
    std::filesystem::path path(folder->get<std::string>());
    if (!path.is_absolute()) return std::nullopt;
    return FolderTarget{std::move(path)};
  }
  if (!cups->is_string() || cups->get<std::string>().empty()) return std::nullopt;
  return CupsTarget{cups->get<std::string>()};
}

// An absent file is an empty list, while an unreadable or malformed one is an error. A single bad
// entry never fails the others.
std::expected<std::vector<PrinterEntry>, SystemError> load_printers(const std::filesystem::path& list) {
  auto file = read_settings_file(list);
  if (!file) {
    log_warn(kSpoolerLog, "Printer list {} cannot be read: {}", file.error().detail,
             file.error().errnum ? std::strerror(file.error().errnum) : "malformed");
    // Only unreadable passes its errno on. An oversized list carries EFBIG, which the errno
    // mapping would turn into a full disk, so malformed gets its own code.
    if (file.error().fault == SettingsFileFault::unreadable)
      return std::unexpected(system_error_from_errno(file.error().errnum));
    return std::unexpected(SystemError{kErrorInvalidData});
  }
  std::vector<PrinterEntry> printers;
  if (!*file) return printers;
  const Json& value = **file;
  if (!value.is_array()) {
    log_warn(kSpoolerLog, "Printer list {} is not a JSON array", list.string());
    return std::unexpected(SystemError{kErrorInvalidData});
  }
  for (const Json& entry : value) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      log_warn(kSpoolerLog, "Printer list {}: an entry without a name is skipped", list.string());
      continue;
    }
    PrinterEntry printer{entry["name"].get<std::string>(), read_target(entry)};
    // Kept without a target, so that enumerate still shows the name and open can tell it from a
    // name that is not listed.
    if (!printer.target) {
      log_warn(kSpoolerLog,
               "Printer list {}: printer \"{}\" needs one absolute \"folder\" or one \"cups\" queue",
               list.string(), printer.name);
    }
    printers.push_back(std::move(printer));
  }
  return printers;
}

// One document is one file; see the header for its names.
class FolderPrinter final : public PrinterHandle {
 public:
  // Takes ownership of dir_fd. All file calls are relative to it, so a job stays in the directory
  // that was opened even if its path is renamed meanwhile.
  explicit FolderPrinter(int dir_fd) : dir_fd_(dir_fd) {}
  ~FolderPrinter() override { close(); }

  // Refuses a closed handle and a second document while one is open. Both arguments are ignored.
  std::uint32_t start_doc(std::string_view, std::string_view) override {
    if (dir_fd_ < 0 || file_fd_ >= 0) return 0;
    // Shared by every folder handle in the process, so two jobs started in the same millisecond
    // still get different names. It starts at 1 because 0 reports failure.
    static std::atomic<std::uint32_t> next_job{1};
    const std::uint32_t job = next_job.fetch_add(1);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
    const auto ms =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // With ms 1700000000000, pid 42 and job 3 this is "job-1700000000000-42-3". The zero padding
    // lets names sort by time as plain text.
    base_ = fmt::format("job-{:013}-{}-{}", ms, ::getpid(), job);
    const std::string partial = partial_name();
    // O_EXCL makes an existing name fail instead of overwriting another job's file.
    file_fd_ = ::openat(dir_fd_, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file_fd_ < 0) {
      log_warn(kSpoolerLog, "Spool file {} cannot be made: {}", partial, std::strerror(errno));
      return 0;
    }
    failed_ = false;
    return job;
  }

  // Pages leave no mark in the file; the call only confirms that a document is open.
  bool start_page() override { return file_fd_ >= 0; }

  std::optional<std::uint32_t> write(std::span<const std::uint8_t> bytes) override {
    if (file_fd_ < 0) return std::nullopt;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The system may take fewer bytes than asked: if 4096 of 10000 are taken, the next round
      // starts at offset 4096 with 5904 left. An empty span skips the loop and gives 0.
      const ssize_t n = ::write(file_fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        log_warn(kSpoolerLog, "Spool file {} cannot be written: {}", partial_name(), std::strerror(errno));
        // Stays set until the next start_doc. Part of the span may already be in the file, so
        // later successful writes must not make the job valid again.
        failed_ = true;
        return std::nullopt;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint32_t>(done);
  }

  bool end_page() override { return file_fd_ >= 0; }

  // A failed document is dropped rather than handed on half written. The
  // sync and the rename are where the job becomes one the folder's reader
  // can see, so their failure is the job's.
  std::expected<void, SystemError> end_doc() override {
    if (file_fd_ < 0) return std::unexpected(SystemError{kErrorInvalidHandle});
    // The errno of a failed write is not kept; end_doc reports it as EIO, hence kErrorIoDevice.
    int err = failed_ ? EIO : 0;
    // Synced before the rename, so the final name does not appear ahead of the data after a crash.
    if (err == 0 && ::fsync(file_fd_) != 0) err = errno;
    ::close(file_fd_);
    file_fd_ = -1;
    const std::string partial = partial_name();
    if (err == 0 && ::renameat(dir_fd_, partial.c_str(), dir_fd_, (base_ + ".prn").c_str()) != 0) err = errno;
    if (err != 0) {
      log_warn(kSpoolerLog, "Spool file {} cannot be completed: {}", partial, std::strerror(err));
      ::unlinkat(dir_fd_, partial.c_str(), 0);
      return std::unexpected(system_error_from_errno(err));
    }
    ::fsync(dir_fd_);
    // The job is already visible under its .prn name here, so the directory sync does not change
    // the result.
    return {};
  }

  // Returns false on a repeated call, so the destructor can call it after an explicit close.
  bool close() override {
    // Must run before dir_fd_ is closed, because the unlink is relative to it.
    if (file_fd_ >= 0) {
      ::close(file_fd_);
      file_fd_ = -1;
      ::unlinkat(dir_fd_, partial_name().c_str(), 0);
    }
    if (dir_fd_ < 0) return false;
    ::close(dir_fd_);
    dir_fd_ = -1;
    return true;
  }

 private:
  std::string partial_name() const { return "." + base_ + ".partial"; }

  int dir_fd_ = -1;
  int file_fd_ = -1;
  bool failed_ = false;
  // Both the partial and the final name derive from this, so it must not change while a file is
  // open.
  std::string base_;
};

// A raw job on a CUPS queue, over this thread's default connection.
class CupsPrinter final : public PrinterHandle {
 public:
  explicit CupsPrinter(std::string queue) : queue_(std::move(queue)) {}
  ~CupsPrinter() override { close(); }

  std::uint32_t start_doc(std::string_view doc_name, std::string_view) override {
    if (closed_ || job_ != 0) return 0;
    // A string_view need not end in a null character, which the CUPS calls require.
    const std::string title(doc_name);
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue_.c_str(), title.c_str(), 0, nullptr);
    if (job <= 0) {
      log_warn(kSpoolerLog, "CUPS queue {} refused a job: {}", queue_, cupsLastErrorString());
      return 0;
    }
    // HTTP_STATUS_CONTINUE means the server is ready for the data. The final 1 marks this as the
    // job's last document.
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue_.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
      log_warn(kSpoolerLog, "CUPS queue {} refused the document: {}", queue_, cupsLastErrorString());
      // The job already exists on the server, so it is cancelled rather than left there without a
      // document.
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job, 0);
      return 0;
    }
    // Set only once the document is accepted, so a nonzero job_ means that write may send data.
    job_ = job;
    failed_ = false;
    return static_cast<std::uint32_t>(job);
  }

  bool start_page() override { return job_ != 0; }

  std::optional<std::uint32_t> write(std::span<const std::uint8_t> bytes) override {
    if (job_ == 0) return std::nullopt;
    if (bytes.empty()) return 0;
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
        HTTP_STATUS_CONTINUE) {
      // Makes end_doc cancel the job even if CUPS then accepts the finished document.
      failed_ = true;
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(bytes.size());
  }

  bool end_page() override { return job_ != 0; }

  // CUPS takes the job only once the document is finished; a job it refused
  // there (too large, empty, the queue gone) is cancelled so that nothing of
  // it prints later.
  std::expected<void, SystemError> end_doc() override {
    if (job_ == 0) return std::unexpected(SystemError{kErrorInvalidHandle});
    const ipp_status_t finished = cupsFinishDocument(CUPS_HTTP_DEFAULT, queue_.c_str());
    // Statuses up to this one are IPP's success range. A failed write overrules them, since the
    // server may hold only part of the bytes.
    const bool taken = finished <= IPP_STATUS_OK_EVENTS_COMPLETE && !failed_;
    if (!taken) {
      log_warn(kSpoolerLog, "CUPS queue {} refused job {}: {}", queue_, job_, cupsLastErrorString());
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job_, 0);
    }
    // Cleared after the log line and the cancel, which both need it. Either way the handle can
    // start another document.
    job_ = 0;
    if (!taken) return std::unexpected(SystemError{kErrorPrintCancelled});
    return {};
  }

  bool close() override {
    if (closed_) return false;
    // Finishing ends the request still in progress on the connection, which the cancel then uses.
    if (job_ != 0) {
      cupsFinishDocument(CUPS_HTTP_DEFAULT, queue_.c_str());
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job_, 0);
      job_ = 0;
    }
    closed_ = true;
    return true;
  }

 private:
  std::string queue_;
  int job_ = 0;
  bool failed_ = false;
  bool closed_ = false;
};

// Looks the queue up first, so an unknown name fails here and not at start_doc. The handle keeps
// only the name.
std::expected<std::unique_ptr<PrinterHandle>, SystemError> open_queue(const std::string& queue) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
  if (dest == nullptr) return std::unexpected(SystemError{kErrorInvalidPrinterName});
  cupsFreeDests(1, dest);
  return std::make_unique<CupsPrinter>(queue);
}

std::expected<std::unique_ptr<PrinterHandle>, SystemError> open_target(const Target& target) {
  if (const auto* folder = std::get_if<FolderTarget>(&target)) {
    const int fd = ::open(folder->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // ENOENT would otherwise map to kErrorFileNotFound; a missing folder is reported as a path.
      const int err = errno;
      return std::unexpected(err == ENOENT || err == ENOTDIR ? SystemError{kErrorPathNotFound}
                                                             : system_error_from_errno(err));
    }
    return std::make_unique<FolderPrinter>(fd);
  }
  return open_queue(std::get<CupsTarget>(target).queue);
}

// The queues of the default CUPS server in its order; none when no server
// answers. Saved instances of a queue are left out: a raw job takes no
// options, so an instance would only list the same queue again.
std::vector<std::string> cups_queues() {
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    if (dests[i].instance == nullptr && dests[i].name != nullptr) names.emplace_back(dests[i].name);
  }
  cupsFreeDests(count, dests);
  return names;
}

class SystemSpooler final : public Spooler {
 public:
  explicit SystemSpooler(std::filesystem::path list) : list_(std::move(list)) {}

  std::expected<std::vector<std::string>, SystemError> enumerate() override {
    auto printers = load_printers(list_);
    if (!printers) return std::unexpected(printers.error());
    std::vector<std::string> names;
    std::vector<std::string> taken;  // names and queues the list already stands for
    for (auto& printer : *printers) {
      if (printer.target)
        if (const auto* cups = std::get_if<CupsTarget>(&*printer.target)) taken.push_back(cups->queue);
      // Copied before the next statement moves the name away.
      taken.push_back(printer.name);
      names.push_back(std::move(printer.name));
    }
    // With an entry "Receipt" for queue "receipt_raw" and a server offering "receipt_raw" and
    // "office", the result is "Receipt", "office".
    for (auto& queue : cups_queues()) {
      if (std::find(taken.begin(), taken.end(), queue) == taken.end()) names.push_back(std::move(queue));
    }
    return names;
  }

  std::expected<std::unique_ptr<PrinterHandle>, SystemError> open(std::string_view name) override {
    auto printers = load_printers(list_);
    if (!printers) return std::unexpected(printers.error());
    bool listed = false;
    for (const auto& printer : *printers) {
      if (printer.name != name) continue;
      // An entry without a target lets a later one of the same name be tried, but a target that
      // fails to open ends the search with its error.
      if (printer.target) return open_target(*printer.target);
      listed = true;
    }
    // A name of the list means its entry, even an unusable one; only other
    // names are taken as queues of the server.
    if (listed || name.empty()) return std::unexpected(SystemError{kErrorInvalidPrinterName});
    return open_queue(std::string(name));
  }

 private:
  std::filesystem::path list_;
};

}  // namespace

// Only stores the path; a faulty list first shows at enumerate or open.
std::unique_ptr<Spooler> make_configured_spooler(std::filesystem::path printer_list) {
  return std::make_unique<SystemSpooler>(std::move(printer_list));
}

std::filesystem::path printer_list_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "printers.json";
}

}  // namespace tavolin::platform
