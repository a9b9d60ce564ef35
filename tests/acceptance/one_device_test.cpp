// One device sending many requests at once, as tablet apps, browsers and
// HTTP libraries do: a connection of its own for each request, or a pool of
// kept-alive connections larger than the few the till keeps for a device.
// Every request is answered in full and what is answered as stored is in the
// file, once.
#include "support/http_client.h"
#include "support/venue_catalogue.h"
#include "support/venue_till.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <set>
#include <thread>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;

// A fresh operation identifier for every add, as a tablet makes one.
std::string operation_id() {
  static std::atomic<std::uint64_t> next{0};
  return "op-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

std::string latte(const std::string& op) {
  return Json{{"clientOpId", op}, {"productId", "latte"}, {"quantity", 1},
              {"unitPrice", 4.0}, {"extrasTotal", 0},     {"lineTotal", 4.0}}
      .dump();
}

class OneDevice : public VenueTill {
 protected:
  std::string extra_sql() const override { return std::string(kCatalogueSql); }

  std::int64_t count(const std::string& sql) { return db_value(sql).get<std::int64_t>(); }
  std::int64_t items_of(const std::string& tab) {
    return count("SELECT COUNT(*) FROM tab_items WHERE tab_id = '" + tab + "'");
  }
  std::string open_tab() {
    const auto reply = api("POST", "/api/tabs", R"({"staffName":"Ana"})");
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.status == 201 ? Json::parse(reply.body).at("id").get<std::string>() : std::string();
  }
  // This device `n` times over: each of them one connection of its own.
  std::vector<Tablet> same_device(std::size_t n) const { return std::vector<Tablet>(n, Tablet{token(), {}}); }
};

// Each request on a connection of its own, all at once, several rounds: the
// creates all succeed with ids of their own, of the splits of one item one
// takes it and the others find it gone, of the closes of one empty tab one
// closes it and the others find it closed.
TEST_F(OneDevice, EveryRequestOfItsOwnConnectionIsAnswered) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::set<std::string> ids;
    for (const auto& reply : race(same_device(20), "POST", "/api/tabs", R"({"staffName":"Ana"})")) {
      ASSERT_EQ(reply.status, 201u) << reply.body;
      ids.insert(Json::parse(reply.body).at("id").get<std::string>());
    }
    EXPECT_EQ(ids.size(), 20u);
    for (const auto& id : ids) EXPECT_EQ(count("SELECT COUNT(*) FROM tabs WHERE id = '" + id + "'"), 1);

    const std::string source = open_tab();
    const auto added = api("POST", "/api/tabs/" + source + "/items", latte(operation_id()));
    ASSERT_EQ(added.status, 200u) << added.body;
    const std::string item = Json::parse(added.body).at("items").at(0).at("id").get<std::string>();
    std::map<unsigned, int> split;
    for (const auto& reply :
         race(same_device(8), "POST", "/api/tabs/" + source + "/split", Json{{"itemIds", {item}}}.dump()))
      ++split[reply.status];
    EXPECT_EQ(split, (std::map<unsigned, int>{{200, 1}, {404, 7}}));

    const std::string empty = open_tab();
    std::map<unsigned, int> closed;
    for (const auto& reply : race(same_device(8), "DELETE", "/api/tabs/" + empty, "")) ++closed[reply.status];
    EXPECT_EQ(closed, (std::map<unsigned, int>{{204, 1}, {409, 7}}));
  }
}

// The heads of eight creates, their bodies a second behind, while the same
// device opens more connections and is served on them: every create is
// answered 201 and stored.
TEST_F(OneDevice, RequestsWhoseBodiesComeLateAreAnsweredWhileTheDeviceOpensMore) {
  const std::string body = R"({"staffName":"Late"})";
  const std::string head =
      "POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<HttpConnection> creating;
  for (int i = 0; i < 8; ++i) {
    auto connection = HttpConnection::open(port());
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->write(head));
    creating.push_back(std::move(*connection));
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(api("GET", "/api/tabs").status, 200u) << i;
  std::this_thread::sleep_until(start + 1s);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < creating.size(); ++i) {
    ASSERT_TRUE(creating[i].write(body)) << i;
    auto reply = creating[i].read_reply();
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    ASSERT_EQ(reply->status, 201u) << i << ": " << reply->body;
    ids.insert(Json::parse(reply->body).at("id").get<std::string>());
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tabs WHERE staff_name = 'Late'"), 8);
}

// Sixteen threads of one device, each add on a connection of its own that
// the client closes after the answer (as urllib does).
TEST_F(OneDevice, SixteenThreadsOfOneRequestConnectionsAreEachServed) {
  const std::string tab = open_tab();
  constexpr int kThreads = 16;
  constexpr int kAdds = 10;
  std::latch start(kThreads);
  std::atomic<int> served{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kAdds; ++i) {
        auto reply = http_request(port(), "POST", "/api/tabs/" + tab + "/items",
                                  {{"Authorization", "Bearer " + token()},
                                   {"Content-Type", "application/json"},
                                   {"Connection", "close"}},
                                  latte(operation_id()));
        if (reply && reply->status == 200) {
          served.fetch_add(1);
        } else if (failures[t].empty()) {
          failures[t] = reply ? std::to_string(reply->status) + " " + reply->body : reply.error();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(served.load(), kThreads * kAdds);
  EXPECT_EQ(items_of(tab), kThreads * kAdds);
}

// A pool of eight kept-alive connections of one device posting for a minute.
constexpr int kPoolConnections = 8;
constexpr auto kPoolTime = 60s;

class OneDevicesPool : public OneDevice {
 protected:
  // Every add acknowledged is stored once: each tab holds as many items as
  // the client was told were added to it.
  void expect_stored(const std::map<std::string, std::int64_t>& acknowledged) {
    std::int64_t total = 0;
    for (const auto& [tab, adds] : acknowledged) {
      EXPECT_EQ(items_of(tab), adds) << tab;
      total += adds;
    }
    EXPECT_GT(total, 0);
  }
};

// Python's own client (http.client), one kept connection a thread.
TEST_F(OneDevicesPool, PythonsKeptConnectionsAreNeverClosedUnderIt) {
  const std::string command = "python3 " + std::string(TAVOLIN_SOURCE_DIR) +
                              "/tests/acceptance/clients/kept_pool.py " + std::to_string(port()) + " " +
                              token() + " " + std::to_string(kPoolConnections) + " " +
                              std::to_string(std::chrono::seconds(kPoolTime).count()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  const Json totals = Json::parse(out, nullptr, false);
  ASSERT_TRUE(totals.is_object()) << out;
  EXPECT_EQ(totals.at("failures"), 0) << totals.at("examples").dump(1);
  EXPECT_GT(totals.at("requests").get<std::int64_t>(), kPoolConnections);
  expect_stored(totals.at("acknowledged").get<std::map<std::string, std::int64_t>>());
}

// libcurl's multi interface with its ordinary connection cache, eight
// transfers at a time to the one host.
TEST_F(OneDevicesPool, CurlsPooledConnectionsAreNeverClosedUnderIt) {
  struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    std::string answer;
    std::string tab;  // empty while it opens one
    int added = 0;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port());
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token()).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long{kPoolConnections});
  std::vector<Transfer> transfers(kPoolConnections);
  std::map<std::string, std::int64_t> acknowledged;
  std::int64_t requests = 0;
  std::vector<std::string> failures;
  const auto write_answer = +[](char* data, std::size_t size, std::size_t n, void* answer) {
    static_cast<std::string*>(answer)->append(data, size * n);
    return size * n;
  };
  auto send_next = [&](Transfer& t) {
    if (!t.easy) t.easy = curl_easy_init();
    curl_easy_reset(t.easy);
    t.answer.clear();
    if (t.tab.empty() || t.added == 40) {
      t.tab.clear();
      t.body = R"({"staffName":"Pool"})";
      curl_easy_setopt(t.easy, CURLOPT_URL, (base + "/api/tabs").c_str());
    } else {
      t.body = latte(operation_id());
      curl_easy_setopt(t.easy, CURLOPT_URL, (base + "/api/tabs/" + t.tab + "/items").c_str());
    }
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.body.c_str());
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, write_answer);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.answer);
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, 30L);
    curl_multi_add_handle(multi, t.easy);
    ++requests;
  };
  for (auto& t : transfers) send_next(t);
  const auto deadline = std::chrono::steady_clock::now() + kPoolTime;
  int running = kPoolConnections;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi, t->easy);
      if (result != CURLE_OK || status >= 400) {
        if (failures.size() < 10)
          failures.push_back(result != CURLE_OK ? curl_easy_strerror(result)
                                                : std::to_string(status) + " " + t->answer.substr(0, 200));
        else
          failures.back() = "and more";
      } else if (t->tab.empty()) {
        t->tab = Json::parse(t->answer).at("id").get<std::string>();
        t->added = 0;
        acknowledged[t->tab] = 0;
      } else {
        ++t->added;
        ++acknowledged[t->tab];
      }
      if (std::chrono::steady_clock::now() < deadline) {
        send_next(*t);
        ++running;
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (auto& t : transfers) curl_easy_cleanup(t.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  EXPECT_EQ(failures, std::vector<std::string>());
  EXPECT_GT(requests, kPoolConnections);
  expect_stored(acknowledged);
}

}  // namespace
}  // namespace tavolin::testing
