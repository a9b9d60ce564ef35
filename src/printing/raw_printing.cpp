/*
 * Sends ready-made bytes to a printer and lists the printers, each as a blocking function with a
 * coroutine around it. The coroutines move their arguments into a job for the blocking pool, where
 * the spooler is created, used and destroyed. A print job runs through open, document, page,
 * write, and then the same steps closed in reverse. Printing reports its errors to the caller,
 * while listing turns them into an empty list.
 */
#include "printing/raw_printing.h"

#include "common/log.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "platform/os/paths.h"

#include <fmt/format.h>
#include <exception>
#include <limits>

namespace tavolin::printing {
namespace {

constexpr std::string_view kLogTarget = "tavolin_epos_lib::printing";
constexpr std::string_view kDocName = "EPOS Print Job";
constexpr std::string_view kRawDatatype = "RAW";

}  // namespace

std::unique_ptr<platform::Spooler> system_spooler() {
  auto dir = platform::app_data_dir_from_env();
  // Without a data folder there is no list: every name is unknown.
  return platform::make_configured_spooler(dir ? platform::printer_list_path(*dir) : std::filesystem::path());
}

// Each early return undoes just the steps that succeeded before it, innermost first; a new step
// needs its own undo in all the exits after it.
std::expected<void, std::string> write_raw_print_job(platform::Spooler& spooler,
                                                     std::string_view printer_name,
                                                     std::span<const std::uint8_t> data) {
  auto opened = spooler.open(printer_name);
  if (!opened) return std::unexpected("OpenPrinterW failed: " + platform::hresult_form(opened.error()));
  // The handle is owned by `opened`, which therefore has to live to the end of the function.
  platform::PrinterHandle& printer = **opened;
  // 0 means that no document was started, so there is none to end and the handle is simply closed.
  if (printer.start_doc(kDocName, kRawDatatype) == 0) {
    printer.close();
    return std::unexpected(std::string("StartDocPrinterW failed"));
  }
  if (!printer.start_page()) {
    printer.end_doc();
    printer.close();
    return std::unexpected(std::string("StartPagePrinter failed"));
  }
  // The write's count is 32 bits wide: a longer job is refused as a failed
  // write rather than cut short.
  const auto written =
      data.size() > std::numeric_limits<std::uint32_t>::max() ? std::nullopt : printer.write(data);
  if (!written) {
    printer.end_page();
    printer.end_doc();
    printer.close();
    return std::unexpected(std::string("WritePrinter failed"));
  }
  printer.end_page();
  // Unlike a spool file on the till PC, the job is not the spooler's until
  // its document ends: a refusal here means nothing will print.
  auto ended = printer.end_doc();
  printer.close();
  if (!ended) return std::unexpected("EndDocPrinter failed: " + platform::hresult_form(ended.error()));
  // Looked at after the document is ended and the handle closed, so a short write leaves nothing
  // open. A failed end of the document is reported ahead of it.
  if (*written != data.size()) {
    return std::unexpected(fmt::format("WritePrinter wrote {} of {} bytes", *written, data.size()));
  }
  return {};
}

std::vector<std::string> enumerate_printers(platform::Spooler& spooler) {
  auto names = spooler.enumerate();
  if (!names) return {};
  return std::move(*names);
}

boost::asio::awaitable<std::expected<Json, std::string>> print_raw(std::string printer_name,
                                                                   std::vector<std::uint8_t> data,
                                                                   SpoolerSource source) {
  // The job owns its name, data and source, because it runs on another thread. `source` must
  // return a spooler, as the result is dereferenced unchecked.
  auto job = [name = std::move(printer_name), data = std::move(data), source = std::move(source)] {
    auto spooler = source();
    return write_raw_print_job(*spooler, name, data);
  };
  std::expected<void, std::string> result;
  // Catches what the job throws, such as an error from `source`; ordinary printing failures come
  // back in `result` and keep their own text.
  try {
    result = co_await run_blocking(BlockingWork::printing, std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("Print task failed: {}", e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("Print task failed: task panicked"));
  }
  CO_RETURN_IF_ERROR(result);
  co_return Json(nullptr);
}

boost::asio::awaitable<Json> list_printers(SpoolerSource source) {
  auto job = [source = std::move(source)] {
    auto spooler = source();
    return enumerate_printers(*spooler);
  };
  try {
    auto names = co_await run_blocking(BlockingWork::printing, std::move(job));
    co_return Json(std::move(names));
  } catch (const std::exception& e) {
    log_warn(kLogTarget, "Listing the printers failed: {}", e.what());
  } catch (...) {}
  // Reached after either handler, so callers get an empty array; exceptions not derived from
  // `std::exception` get there without a log entry.
  co_return Json::array();
}

}  // namespace tavolin::printing
