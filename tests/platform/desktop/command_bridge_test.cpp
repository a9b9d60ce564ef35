// The bridge in-process: replies from any thread, raw bytes, channel
// messages, events to every client, malformed lines, and a client that
// hangs up before its answer.
#include "platform/desktop/command_bridge.h"
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavolin::platform {
namespace {

using namespace std::chrono_literals;

class CommandBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavolin-bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    CommandBridge::Handlers handlers;
    handlers.on_command = [this](platform::CommandCall call) {
      if (call.name == "echo") {
        call.reply(platform::CommandValue(call.args));
      } else if (call.name == "bytes") {
        call.reply(platform::CommandValue(platform::RawBytes{{1, 2, 3}}));
      } else if (call.name == "later") {
        // An asynchronous command answers from another thread, channel first.
        threads_.emplace_back([call] {
          std::this_thread::sleep_for(20ms);
          call.send_channel(call.args.value("events", 0), Json("weight"));
          call.reply(platform::CommandValue(Json("done")));
          call.reply(platform::CommandValue(Json("twice")));  // dropped
        });
      } else if (call.name == "burst") {
        // Events from another thread, with the answer in the middle of them.
        threads_.emplace_back([this, call] {
          const int count = call.args.value("count", 0);
          for (int i = 0; i < count; ++i) {
            if (i == count / 2) call.reply(platform::CommandValue(Json("half")));
            bridge_->broadcast_event("n", Json(i));
          }
        });
      } else {
        call.reply(std::unexpected("Command " + call.name + " not found"));
      }
    };
    handlers.on_window_op = [](std::string window, std::string op, CommandBridge::WindowOpReply reply) {
      reply(Json{{"window", window}, {"op", op}});
    };
    handlers.on_second_instance = [this](std::vector<std::string> args) { second_args_ = args; };
    auto bridge = CommandBridge::listen(socket(), std::move(handlers));
    ASSERT_TRUE(bridge) << bridge.error();
    bridge_ = *bridge;
  }
  void TearDown() override {
    for (auto& t : threads_) t.join();
    bridge_->stop();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path socket() const { return root_ / "shell.sock"; }
  BridgeClient client() {
    auto c = BridgeClient::connect(socket());
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  static std::string read(BridgeClient& c) { return read_within(c, 5s); }
  static std::string read_within(BridgeClient& c, std::chrono::milliseconds timeout) {
    auto line = c.read_line(timeout);
    if (!line || !*line) return "<none>";
    return **line;
  }

  std::filesystem::path root_;
  std::shared_ptr<CommandBridge> bridge_;
  std::vector<std::thread> threads_;
  std::vector<std::string> second_args_;
};

TEST_F(CommandBridgeTest, AnswersEachLineInKind) {
  auto c = client();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"a":1}})", R"({"id":1,"ok":{"a":1}})"},
      {R"({"id":2,"cmd":"echo"})", R"({"id":2,"ok":{}})"},
      {R"({"id":3,"cmd":"bytes"})", R"({"bytes":"AQID","id":3})"},
      {R"({"id":4,"cmd":"nope"})", R"({"error":"Command nope not found","id":4})"},
      {R"({"id":5,"window":"main","op":"state"})", R"({"id":5,"ok":{"op":"state","window":"main"}})"},
      {"not json", R"({"error":"Malformed bridge line: not JSON"})"},
      {"{\"id\":6,\"cmd\":\"echo\"}\r", R"({"id":6,"ok":{}})"},
  };
  for (const auto& row : cases) {
    ASSERT_TRUE(c.send_line(row.request + "\n"));
    EXPECT_EQ(read(c), row.reply) << row.request;
  }
}

TEST_F(CommandBridgeTest, LateRepliesAndChannelMessagesReachTheCallerOnly) {
  auto caller = client();
  auto other = client();
  ASSERT_TRUE(caller.send_line(R"({"id":1,"cmd":"later","args":{"events":42}})"
                               "\n"));
  EXPECT_EQ(read(caller), R"({"channel":42,"message":"weight"})");
  EXPECT_EQ(read(caller), R"({"id":1,"ok":"done"})");
  EXPECT_EQ(read_within(other, 100ms), "<none>");
  // The second reply of the same call was dropped.
  EXPECT_EQ(read_within(caller, 100ms), "<none>");
}

TEST_F(CommandBridgeTest, EventsGoToEveryClient) {
  auto a = client();
  auto b = client();
  // Both are registered once each has had an answer.
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->send_line(R"({"id":0,"cmd":"echo"})"
                             "\n"));
    read(*c);
  }
  bridge_->broadcast_event("tab-opened", Json{{"tabId", "t1"}});
  EXPECT_EQ(read(a), R"({"event":"tab-opened","payload":{"tabId":"t1"}})");
  EXPECT_EQ(read(b), R"({"event":"tab-opened","payload":{"tabId":"t1"}})");
}

// Whatever the bridge thread is doing, a burst goes out whole, in the order
// it was made, with the answer where it was given, to the caller and to the
// other client; an event sent while nobody was connected reaches nobody.
TEST_F(CommandBridgeTest, ABurstReachesEveryClientInOrderAroundTheAnswer) {
  bridge_->broadcast_event("before", Json(0));
  auto caller = client();
  auto other = client();
  for (auto* c : {&caller, &other}) {
    ASSERT_TRUE(c->send_line(R"({"id":0,"cmd":"echo"})"
                             "\n"));
    EXPECT_EQ(read(*c), R"({"id":0,"ok":{}})");
  }
  constexpr int kCount = 5000;
  ASSERT_TRUE(caller.send_line(command_line(Json(1), "burst", Json{{"count", kCount}})));
  for (auto* c : {&caller, &other}) {
    for (int i = 0; i < kCount; ++i) {
      if (c == &caller && i == kCount / 2) {
        ASSERT_EQ(read(*c), R"({"id":1,"ok":"half"})");
      }
      ASSERT_EQ(read(*c), R"({"event":"n","payload":)" + std::to_string(i) + "}");
    }
    EXPECT_EQ(read_within(*c, 100ms), "<none>");
  }
}

TEST_F(CommandBridgeTest, AClientThatHangsUpStillGetsItsAnswer) {
  auto c = client();
  ASSERT_TRUE(c.send_line(R"({"id":1,"cmd":"later"})"
                          "\n"));
  c.shutdown_write();
  EXPECT_EQ(read(c), R"({"channel":0,"message":"weight"})");
  EXPECT_EQ(read(c), R"({"id":1,"ok":"done"})");
}

TEST_F(CommandBridgeTest, HandsOverASecondLaunch) {
  auto c = client();
  ASSERT_TRUE(c.send_line(second_instance_line({"--headless", "x"})));
  ASSERT_TRUE(c.send_line(R"({"id":1,"cmd":"echo"})"
                          "\n"));
  read(c);  // handled in order, so the hand-over is done
  EXPECT_EQ(second_args_, (std::vector<std::string>{"--headless", "x"}));
}

}  // namespace
}  // namespace tavolin::platform
