#pragma once
// A CUPS server of a test's own: its own configuration, spool, log and
// state folders under a temporary folder, listening only on a Unix socket
// there, with raw queues whose backend writes each job to a file. Nothing
// reaches the machine's own server or a real printer. The socket is made by
// the test and handed over at start (socket activation), so the server
// answers as soon as it has read its configuration.
#include "support/temp_dir.h"

#include <sys/types.h>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::testing {

struct CupsdOptions {
  std::vector<std::string> queues;
  // The server's limit on one request's body; jobs above it are refused.
  std::optional<std::string> max_request_size;
};

class PrivateCupsd {
 public:
  // Why no server can run here (no cupsd installed), or nothing.
  static std::optional<std::string> unavailable();
  static std::expected<std::unique_ptr<PrivateCupsd>, std::string> start(const CupsdOptions& options);
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // The value for CUPS_SERVER.
  std::string server() const { return (dir_ / "cups.sock").string(); }
  // Waits until `queue`'s backend has written a job and answers its bytes;
  // nothing when no job came within `limit` (a guard, not a measured time).
  std::optional<std::string> wait_for_job(const std::string& queue,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The states of every job the server holds for `queue` (IPP job states:
  // 3 pending ... 7 canceled, 8 aborted, 9 completed), oldest first.
  std::vector<int> job_states(const std::string& queue) const;
  std::string error_log() const;

 private:
  PrivateCupsd() = default;
  std::filesystem::path output(const std::string& queue) const { return dir_ / "out" / queue; }

  TempDir dir_;
  pid_t pid_ = -1;
  int watch_fd_ = -1;
};

}  // namespace tavolin::testing
