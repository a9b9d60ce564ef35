#pragma once
// Raw printing: the interface builds whole printer jobs (receipts, kitchen
// tickets, labels in the printers' own command languages) and the till hands
// the bytes unchanged to a printer the spooler knows. Nothing is kept between
// calls; each job opens, uses and closes its own printer handle.
#include "common/json.h"
#include "platform/os/spooler.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::printing {

// Gives the spooler a call works with; called once per call, on the
// blocking pool.
using SpoolerSource = std::function<std::unique_ptr<platform::Spooler>()>;

// The spooler over the printer list in this user's application data folder
// (see platform/os/spooler.h).
std::unique_ptr<platform::Spooler> system_spooler();

// Sends `data` as one raw document of one page in a single write. Fails with
// "OpenPrinterW failed: {system error, HRESULT form}", "StartDocPrinterW
// failed", "StartPagePrinter failed", "WritePrinter failed", "EndDocPrinter
// failed: {system error, HRESULT form}" (the spooler did not take the job) or
// "WritePrinter wrote {n} of {m} bytes". Every handle it got is closed and every document it
// started is ended before it answers.
std::expected<void, std::string> write_raw_print_job(platform::Spooler& spooler,
                                                     std::string_view printer_name,
                                                     std::span<const std::uint8_t> data);

// The printers' names in the spooler's order, duplicates kept; empty on any
// failure.
std::vector<std::string> enumerate_printers(platform::Spooler& spooler);

// The commands: both run their body on the blocking pool. `print_raw` answers
// null, or the body's text, or "Print task failed: {reason}" when the task
// itself failed. `list_printers` never fails.
boost::asio::awaitable<std::expected<Json, std::string>> print_raw(std::string printer_name,
                                                                   std::vector<std::uint8_t> data,
                                                                   SpoolerSource source = system_spooler);
boost::asio::awaitable<Json> list_printers(SpoolerSource source = system_spooler);

}  // namespace tavolin::printing
