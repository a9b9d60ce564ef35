// Database work of the real till goes on while other blocking work hangs:
// downloads from a server that sends its answer a byte at a time hold only
// threads of their own, never those the database needs.
#include "support/venue_menu.h"
#include "support/venue_till.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavolin::testing {
namespace {

// An HTTP server on 127.0.0.1 that answers every request with the head of a
// large body and its first byte, then holds the connection, sending nothing
// more, until `release()`: a download from it stays in flight for as long as
// the test wants.
class DrippingServer {
 public:
  DrippingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the dripping server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }

  ~DrippingServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& held : held_) held.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow.json"; }

  // Waits until `count` downloads have had their first byte; false when
  // they have not within the guard.
  bool wait_for_connections(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return dripping_ >= count; });
  }

  std::size_t finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Ends every held answer, cut short.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void accept_all() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::lock_guard lock(mutex_);
      held_.emplace_back([this, connection] { drip(connection); });
    }
  }

  void drip(int connection) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string start =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n{";
    (void)!::write(connection, start.data(), start.size());
    std::unique_lock lock(mutex_);
    ++dripping_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    ++finished_;
    lock.unlock();
    ::close(connection);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> held_;
  std::size_t dripping_ = 0;
  std::size_t finished_ = 0;
  bool released_ = false;
};

std::string pin_hash(const std::string& pin) {
  auto data = std::make_unique<crypt_data>();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "gensalt failed";
  const char* hash = crypt_rn(pin.c_str(), salt, data.get(), sizeof(crypt_data));
  return hash ? hash : "crypt failed";
}

class BlockingWork : public VenueTill {
 protected:
  std::string extra_sql() const override { return staff_sql(pin_hash); }
};

TEST_F(BlockingWork, DatabaseWorkIsAnsweredWhileDownloadsHang) {
  DrippingServer server;
  // More downloads than the run time has threads for all its blocking work
  // together, so that they would hold every one of them if they could.
  constexpr int kDownloads = 12;
  std::vector<Json> fetches;
  for (int i = 0; i < kDownloads; ++i) {
    auto id = till().send_call("ota_fetch_text", {{"url", server.url()}});
    ASSERT_TRUE(id) << id.error();
    fetches.push_back(*id);
  }
  ASSERT_TRUE(server.wait_for_connections(4));

  // A route's read, the bridge's write transaction and a PIN check: each is
  // answered while every download is still held by the server.
  auto tabs = api("GET", "/api/tabs");
  EXPECT_EQ(tabs.status, 200u) << tabs.body;
  auto written = till().call(
      "exec_write_transaction",
      {{"statements",
        Json::array({{{"sql", "CREATE TABLE during_downloads (x)"}, {"params", Json::array()}}})}});
  EXPECT_TRUE(written) << written.error();
  auto pin = api("POST", "/api/pos-staff/verify-pin", R"({"pin":"0000"})");
  EXPECT_EQ(pin.status, 401u) << pin.body;
  EXPECT_EQ(server.finished(), 0u) << "the downloads were still in flight";

  server.release();
  for (const Json& id : fetches) {
    auto fetched = till().reply_to(id, std::chrono::seconds(30));
    EXPECT_FALSE(fetched) << "an answer cut short is no text";
  }
}

}  // namespace
}  // namespace tavolin::testing
