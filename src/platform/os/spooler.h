#pragma once
// What stands in for the till PC's print spooler on Linux.
//
// The calls keep the spooler's shape (open a printer, start a document and a
// page, write, end both, close) so the printing code reads the same on either
// platform. Behind them are the queues of the default CUPS server (libcups:
// the CUPS_SERVER variable, the client configuration or the local socket)
// and, when there is one, the JSON file `printers.json` in the application
// data folder, both read afresh on every call. The file names printers of
// its own:
//
//   [{"name": "Kitchen", "folder": "/srv/tickets/kitchen"},
//    {"name": "Receipt", "cups": "receipt_raw"}]
//
// An entry names its printer and exactly one target:
//   "folder"  an absolute path of an existing folder. Each document becomes one
//             file there, written as ".job-<ms>-<pid>-<n>.partial" (mode 0600)
//             and renamed to "job-<ms>-<pid>-<n>.prn" once the document ends,
//             so a reader of the folder only ever sees whole jobs. <ms> is the
//             wall-clock time in milliseconds since the Unix epoch, 13 digits;
//             <n> counts the process's jobs. The printer's name never appears
//             in a path. A document that failed or was never ended leaves no
//             job file.
//   "cups"    the name of a CUPS queue.
// Names compare byte for byte and may repeat: the list shows every entry, an
// open takes the first usable one; a name of the file never reaches CUPS. An
// entry of another shape is skipped (and logged). After the file's entries
// come the server's queues in the server's order, less those the file names
// as a printer or as a "cups" target; any other name opens the queue of that
// name. No file and no server is a machine without printers. A CUPS queue is
// given the bytes as one raw job (application/vnd.cups-raw).
//
// Failures are system error numbers (platform/os/system_error.h): an unknown
// printer is ERROR_INVALID_PRINTER_NAME, a list that is not JSON or not an
// array ERROR_INVALID_DATA, a missing folder ERROR_PATH_NOT_FOUND, a job CUPS
// refused ERROR_PRINT_CANCELLED.
#include "platform/os/system_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::platform {

// An open printer. Each call answers whether the spooler took it; the handle
// closes itself when dropped without `close()`, abandoning a document that
// was not ended.
class PrinterHandle {
 public:
  virtual ~PrinterHandle() = default;
  // The job's number, 0 when the document could not be started.
  virtual std::uint32_t start_doc(std::string_view doc_name, std::string_view datatype) = 0;
  virtual bool start_page() = 0;
  // The count of bytes taken; nullopt when the write failed.
  virtual std::optional<std::uint32_t> write(std::span<const std::uint8_t> bytes) = 0;
  virtual bool end_page() = 0;
  // Commits the job; an error when the spooler did not take it, which then
  // prints nothing.
  virtual std::expected<void, SystemError> end_doc() = 0;
  virtual bool close() = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // The printers' names in list order; an error when the list cannot be read.
  virtual std::expected<std::vector<std::string>, SystemError> enumerate() = 0;
  virtual std::expected<std::unique_ptr<PrinterHandle>, SystemError> open(std::string_view name) = 0;
};

// The spooler over the printer list at `printer_list`.
std::unique_ptr<Spooler> make_configured_spooler(std::filesystem::path printer_list);

// Where the till keeps its printer list: `printers.json` in `app_data_dir`.
std::filesystem::path printer_list_path(const std::filesystem::path& app_data_dir);

}  // namespace tavolin::platform
