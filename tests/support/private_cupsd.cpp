/*
 * Runs a cupsd as a child process inside a temporary folder and reads back what its queues print.
 * start writes the configuration, sets up the inotify watch and the listening socket, and only
 * then spawns the server, so neither a finished job nor an early connection can be missed. A job
 * travels from the server through the shell backend into a file named after its queue, which
 * wait_for_job picks up. The object owns the process, the watch and the folder, and its destructor
 * ends them in that order.
 */
#include "support/private_cupsd.h"

#include <cups/cups.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
// Linked as bin/daemon under the private ServerBin, because the server looks there for its helper
// programs while the backends beside it are the test's own.
constexpr const char* kCupsExecDir = "/usr/lib/cups/daemon";

// Copies the job (a file argument, else standard input) and renames it into
// place, so a watcher sees each job once and whole.
constexpr const char* kBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct tofile "Unknown" "Test file"'; exit 0; fi
out=${DEVICE_URI#tofile:}
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$out.tmp" && mv "$out.tmp" "$out"
)";

// A missing file reads as an empty string, the same as an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> PrivateCupsd::unavailable() {
  if (::access(kCupsd, X_OK) != 0) return std::string(kCupsd) + " is not installed (Debian: cups-daemon)";
  if (::access((fs::path(kCupsExecDir) / "cups-exec").c_str(), X_OK) != 0)
    return std::string(kCupsExecDir) + "/cups-exec is not installed";
  return std::nullopt;
}

// Every early return destroys the half-built object, which closes the watch and removes the
// folder; pid_ is still -1 then, so no process is signalled.
std::expected<std::unique_ptr<PrivateCupsd>, std::string> PrivateCupsd::start(const CupsdOptions& options) {
  if (auto reason = unavailable()) return std::unexpected(*reason);
  std::unique_ptr<PrivateCupsd> cupsd(new PrivateCupsd());
  const fs::path& dir = cupsd->dir_.path();
  // The server hands jobs to its backend under another user when it runs as
  // root: the folders it reads and writes must be open to that user.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub :
       {"conf", "spool", "spool/tmp", "log", "cache", "state", "bin/backend", "bin/filter", "out"})
    fs::create_directories(dir / sub);
  // The backend creates its .tmp file here and renames it, so its user needs write access to the
  // folder itself.
  fs::permissions(dir / "out", fs::perms::all);
  fs::create_directory_symlink(kCupsExecDir, dir / "bin/daemon");
  {
    std::ofstream(dir / "bin/backend/tofile") << kBackend;
    fs::permissions(dir / "bin/backend/tofile", fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
  }
  const bool root = ::geteuid() == 0;
  {
    std::ofstream files(dir / "conf/cups-files.conf");
    files << "ServerRoot " << (dir / "conf").string() << "\n"
          << "RequestRoot " << (dir / "spool").string() << "\n"
          << "TempDir " << (dir / "spool/tmp").string() << "\n"
          << "StateDir " << (dir / "state").string() << "\n"
          << "CacheDir " << (dir / "cache").string() << "\n"
          << "ErrorLog " << (dir / "log/error_log").string() << "\n"
          << "AccessLog " << (dir / "log/access_log").string() << "\n"
          << "PageLog " << (dir / "log/page_log").string() << "\n"
          << "ServerBin " << (dir / "bin").string() << "\n"
          << "DataDir /usr/share/cups\n";
    // As root the server refuses to run its backends as root; as anyone else
    // it runs them as itself.
    if (root) files << "User lp\nGroup lp\nSystemGroup root\n";
  }
  {
    std::ofstream conf(dir / "conf/cupsd.conf");
    conf << "Listen " << cupsd->server() << "\n"
         << "Browsing No\nLogLevel info\nDefaultAuthType None\n"
         << "Printcap " << (dir / "state/printcap").string()
         << "\n"
         // A server left behind by a test that died goes away by itself.
         << "IdleExitTimeout 60\n";
    // Without the option no line is written and the server's own default limit holds.
    if (options.max_request_size) conf << "MaxRequestSize " << *options.max_request_size << "\n";
    conf << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
         << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  }
  {
    std::ofstream printers(dir / "conf/printers.conf");
    for (const auto& queue : options.queues) {
      // The queue name doubles as the file name: queue "a" gets the URI "tofile:" followed by the
      // path of out/a, and the backend strips the scheme to find where to write.
      printers << "<Printer " << queue << ">\nDeviceURI tofile:" << cupsd->output(queue).string()
               << "\nState Idle\nAccepting Yes\nShared No\n</Printer>\n";
    }
  }

  // Non-blocking, so that the draining loop in wait_for_job ends when no events are left. Only
  // IN_MOVED_TO is watched: writing the .tmp file wakes nobody, the final rename does.
  cupsd->watch_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (cupsd->watch_fd_ < 0 || ::inotify_add_watch(cupsd->watch_fd_, (dir / "out").c_str(), IN_MOVED_TO) < 0)
    return std::unexpected(std::string("inotify: ") + std::strerror(errno));

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // The server's copy must land on descriptor 3 without the close-on-exec
  // mark; a listener that already is 3 would keep its mark through dup2.
  if (listener == 3) {
    // Asks for the lowest free descriptor from 10 up, which leaves 3 free for the child.
    const int moved = ::fcntl(listener, F_DUPFD_CLOEXEC, 10);
    ::close(listener);
    listener = moved;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = cupsd->server();
  // The terminating zero must fit too, so a path exactly as long as sun_path is already refused.
  if (path.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string error = std::strerror(errno);
    ::close(listener);
    return std::unexpected("bind " + path + ": " + error);
  }
  ::chmod(path.c_str(), 0777);

  // exec keeps the shell's process id, so LISTEN_PID names the server itself and pid_ is the
  // process to signal later. LISTEN_FDS=1 announces one socket, which by the socket activation
  // convention sits on descriptor 3.
  const std::string command = std::string("LISTEN_PID=$$ LISTEN_FDS=1 exec ") + kCupsd + " -l -c " +
                              (dir / "conf/cupsd.conf").string() + " -s " +
                              (dir / "conf/cups-files.conf").string();
  const std::string log = (dir / "log/stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: the listener is copied before 0 and 1 are
  // replaced, and 2 is copied from 1 only once 1 is the log.
  posix_spawn_file_actions_adddup2(&actions, listener, 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const int spawned =
      ::posix_spawn(&cupsd->pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the server holds the listener now: if it dies, connecting fails
  // rather than waiting for an answer that never comes.
  ::close(listener);
  if (spawned != 0) {
    // posix_spawn returns its error number rather than setting errno, and may leave the pid
    // unspecified; -1 keeps the destructor from signalling a stranger.
    cupsd->pid_ = -1;
    return std::unexpected(std::string("posix_spawn: ") + std::strerror(spawned));
  }
  return cupsd;
}

PrivateCupsd::~PrivateCupsd() {
  // Waiting for the exit matters: dir_ is removed after this body, when the server no longer
  // writes there. A server that already exited by itself keeps its process id until this waitpid.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

std::optional<std::string> PrivateCupsd::wait_for_job(const std::string& queue,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Looking at the file before sleeping catches a job that arrived before the call. The file
    // stays in place, so a later call for the same queue answers at once with its current content.
    if (fs::exists(output(queue))) return read_file(output(queue));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{watch_fd_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, so the file is checked once more
    // before giving up.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    alignas(inotify_event) char events[4096];
    // The events only serve as a wake-up and their content is ignored; one from another queue just
    // leads to another check. Left unread, they would make poll return at once each time.
    while (::read(watch_fd_, events, sizeof events) > 0) {}
  }
}

std::vector<int> PrivateCupsd::job_states(const std::string& queue) const {
  std::vector<int> states;
  // A host that starts with a slash is taken as the path of a Unix socket, so the port is unused.
  // A failed connection gives an empty list, just like a queue without jobs.
  http_t* http =
      httpConnect2(server().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (http == nullptr) return states;
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users, not only those of the caller.
  const int count = cupsGetJobs2(http, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  for (int i = 0; i < count; ++i) states.push_back(static_cast<int>(jobs[i].state));
  cupsFreeJobs(count, jobs);
  httpClose(http);
  return states;
}

std::string PrivateCupsd::error_log() const {
  return read_file(dir_ / "log/stdout") + read_file(dir_ / "log/error_log");
}

}  // namespace tavolin::testing
