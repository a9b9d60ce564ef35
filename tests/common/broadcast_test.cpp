/*
 * Exercises a broadcast channel that keeps a fixed number of recent values, with each receiver
 * reading at its own pace and learning how many it missed. Single-threaded tests turn what a
 * receiver has ready into a list of numbers, so values, lag and closing are compared in one
 * vector. The threaded ones read through coroutines or polling loops while the senders run. A
 * receiver must be subscribed before the sends it is to see, and the close comes after them, since
 * it is what ends the reading loops.
 */
#include "common/broadcast.h"

#include "common/runtime.h"
#include "support/async_test.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavolin {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using Channel = Broadcast<int>;

// Everything ready now: values as numbers, Lagged as -skipped, Closed as -1000.
std::vector<long> drain(Channel::Receiver& receiver) {
  std::vector<long> seen;
  // An empty optional means nothing is ready yet on an open channel, which ends the loop without
  // adding a number.
  while (auto result = receiver.try_recv()) {
    if (auto* v = std::get_if<int>(&*result)) {
      seen.push_back(*v);
    } else if (auto* lag = std::get_if<Lagged>(&*result)) {
      // The cast comes before the minus so that the negation is done on a signed number.
      seen.push_back(-static_cast<long>(lag->skipped));
    } else {
      seen.push_back(-1000);
      // A closed channel reports Closed again at each further read, so without this break the loop
      // would not end.
      break;
    }
  }
  return seen;
}

// Half-open: from is included and to is not, so range(44, 300) holds 256 values and range(0, 0)
// none.
std::vector<long> range(int from, int to) {
  std::vector<long> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(Broadcast, EachReceiverSeesLaterValuesInOrder) {
  Channel channel(8);
  EXPECT_EQ(channel.send(0), 0u);  // nobody listens: dropped
  auto a = channel.subscribe();
  EXPECT_EQ(channel.send(1), 1u);
  auto b = channel.subscribe();
  EXPECT_EQ(channel.send(2), 2u);
  EXPECT_EQ(channel.send(3), 2u);
  EXPECT_EQ(drain(a), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(drain(b), (std::vector<long>{2, 3}));
  EXPECT_FALSE(a.try_recv());
}

TEST(Broadcast, LaggingReceiverLearnsExactlyHowManyItSkipped) {
  Channel channel(256);
  auto slow = channel.subscribe();
  auto fast = channel.subscribe();
  std::vector<long> fast_seen;
  for (int i = 0; i < 300; ++i) {
    channel.send(i);
    // Reading after each send keeps this receiver at most one value behind, so no negative number
    // may turn up in its list.
    auto seen = drain(fast);
    fast_seen.insert(fast_seen.end(), seen.begin(), seen.end());
  }
  EXPECT_EQ(fast_seen, range(0, 300));

  // 300 values went through 256 places, so the slow receiver lost the oldest 300 - 256 = 44,
  // values 0 to 43, and resumes at 44.
  std::vector<long> expected{-44};
  auto rest = range(44, 300);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(drain(slow), expected);
}

// Taking several at once reads what one-at-a-time reading reads: the lag
// first, then values in order, up to the limit, then Closed at the end.
TEST(Broadcast, TakingSeveralAtOnceMatchesTakingThemOneByOne) {
  Channel channel(4);
  auto receiver = channel.subscribe();
  for (int i = 0; i < 7; ++i) channel.send(i);  // 0..2 are overwritten
  // One call and what it must give. The steps share one receiver, so each starts where the one
  // before stopped and their order matters.
  struct Step {
    std::size_t max;
    std::vector<int> values;
    std::uint64_t skipped;
    bool closed;
  };
  const Step steps[] = {
      {2, {3, 4}, 3, false}, {8, {5, 6}, 0, false},
      {8, {}, 0, false},     {8, {7}, 0, true},  // after the close below
      {8, {}, 0, true},
  };
  for (std::size_t s = 0; s < std::size(steps); ++s) {
    // Until here the channel is open, so step 2 finds it empty but not closed. Step 3 then gets
    // value 7 and the closed flag from one call, and step 4 the flag alone.
    if (s == 3) {
      channel.send(7);
      channel.close();
    }
    std::vector<SharedEntry<int>> entries;
    const auto taken = receiver.try_recv_entries(entries, steps[s].max);
    std::vector<int> values;
    for (const auto& entry : entries) values.push_back(entry->value);
    EXPECT_EQ(values, steps[s].values) << "step " << s;
    EXPECT_EQ(taken.skipped, steps[s].skipped) << "step " << s;
    EXPECT_EQ(taken.closed, steps[s].closed) << "step " << s;
  }
}

TEST(Broadcast, ClosedAfterTheKeptValuesAreRead) {
  Channel channel(4);
  auto receiver = channel.subscribe();
  channel.send(1);
  channel.close();
  // A send after the close reaches nobody and leaves nothing behind: the 2 is absent from the list
  // below.
  EXPECT_EQ(channel.send(2), 0u);
  EXPECT_EQ(drain(receiver), (std::vector<long>{1, -1000}));
  EXPECT_EQ(drain(receiver), (std::vector<long>{-1000}));

  std::optional<Channel::Receiver> orphan;
  {
    Channel last(4);
    // A copy is another sender of the same channel, not a new channel, so both must go before it
    // closes.
    Channel copy = last;
    orphan.emplace(copy.subscribe());
    copy.send(7);
  }  // the last sender goes: the channel closes
  EXPECT_EQ(drain(*orphan), (std::vector<long>{7, -1000}));
}

TEST(Broadcast, ReceiverCountFollowsSubscriptions) {
  Channel channel(4);
  {
    auto a = channel.subscribe();
    // The move hands the one subscription over: the count stays at 1 here, and the end of both
    // objects lowers it only once, to 0.
    auto b = std::move(a);
    EXPECT_EQ(channel.receiver_count(), 1u);
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
  EXPECT_EQ(channel.send(1), 0u);
}

TEST(Broadcast, RecvWaitsForSendsFromOtherThreads) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  // With room for 256 and only 50 sends the receiver cannot lag, so the first result that is not
  // text has to be Closed.
  Broadcast<std::string> channel(256);
  auto receiver = channel.subscribe();
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) {
      channel.send(std::to_string(i));
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    channel.close();
  });
  std::vector<std::string> seen;
  bool closed = false;
  // The coroutine reads its captures through the lambda object, a temporary that lives until this
  // statement ends, so it has to finish within the call.
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    for (;;) {
      auto result = co_await receiver.recv();
      if (auto* text = std::get_if<std::string>(&result)) {
        seen.push_back(*text);
      } else {
        closed = std::holds_alternative<Closed>(result);
        break;
      }
    }
  }());
  sender.join();
  EXPECT_TRUE(closed);
  // Stops the test on a wrong size, as the loop below indexes up to 49.
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

// Receivers spread over a few threads of their own, as the WebSocket sessions
// are: each resumes on its own thread and sees every value in order.
TEST(Broadcast, ReceiversOnSeveralContextsEachSeeEveryValueOnTheirOwnThread) {
  // 200 values fit in the 256 places, so no receiver can lag however slow its thread is; a -1 in a
  // list would show that one did.
  constexpr int kContexts = 3, kReceiversEach = 20, kValues = 200;
  Channel channel(256);
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::future<void>> finished;
  // Sized in full up front because the coroutines keep references to its elements, which growth
  // would invalidate. Each writes only its own list, so no lock is needed.
  std::vector<std::vector<long>> seen(kContexts * kReceiversEach);
  std::atomic<int> wrong_thread{0};
  for (int c = 0; c < kContexts; ++c) {
    auto& context = *contexts.emplace_back(std::make_unique<boost::asio::io_context>());
    for (int r = 0; r < kReceiversEach; ++r) {
      auto& mine = seen[static_cast<std::size_t>(c * kReceiversEach + r)];
      finished.push_back(boost::asio::co_spawn(
          context,
          [&, receiver = channel.subscribe()]() mutable -> awaitable<void> {
            for (;;) {
              auto result = co_await receiver.recv();
              if (!context.get_executor().running_in_this_thread()) ++wrong_thread;
              if (auto* v = std::get_if<int>(&result)) {
                mine.push_back(*v);
              } else {
                mine.push_back(std::holds_alternative<Closed>(result) ? -1000 : -1);
                co_return;
              }
            }
          },
          boost::asio::use_future));
    }
  }
  std::vector<std::thread> threads;
  // Started only after the coroutines are spawned: run() returns at once when a context has no
  // work. One thread per context is what makes the thread check above meaningful.
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (int i = 0; i < kValues; ++i) {
    channel.send(i);
    if (i % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  channel.close();
  // Waits for each coroutine and rethrows what it threw, if anything.
  for (auto& done : finished) done.get();
  for (auto& thread : threads) thread.join();
  auto expected = range(0, kValues);
  expected.push_back(-1000);
  for (const auto& mine : seen) EXPECT_EQ(mine, expected);
  EXPECT_EQ(wrong_thread, 0);
}

// Receivers read without the senders' lock: one that a burst laps while it
// reads still accounts for every value, each taken once and in order or
// counted in the Lagged before the next one it takes.
TEST(Broadcast, ReceiversLappedWhileTheyReadAccountForEveryValue) {
  constexpr int kThreads = 3, kValues = 20'000;
  Channel channel(4);
  std::vector<Channel::Receiver> receivers;
  // All subscriptions are made before the first reader starts, so the vector no longer grows while
  // threads use its elements, and each reader begins at value 0.
  for (int t = 0; t < kThreads; ++t) receivers.push_back(channel.subscribe());
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      std::uint64_t accounted = 0;  // values taken or skipped so far
      std::vector<SharedEntry<int>> entries;
      for (;;) {
        entries.clear();
        // Each value equals its position in the sequence, so the running count predicts the next
        // one. With 5 accounted for and 4 skipped, the first entry taken must be 9.
        const auto taken = receivers[t].try_recv_entries(entries, 3);
        accounted += taken.skipped;
        for (const auto& entry : entries) {
          // Only the first fault is kept, since one slip would make the later values mismatch too.
          if (entry->value != static_cast<int>(accounted) && faults[t].empty())
            faults[t] = "took " + std::to_string(entry->value) + " at " + std::to_string(accounted);
          ++accounted;
        }
        // Checked after the entries are counted, because one call can bring the last values
        // together with the closed flag.
        if (taken.closed) break;
      }
      if (accounted != kValues && faults[t].empty()) faults[t] = "accounted " + std::to_string(accounted);
    });
  }
  for (int i = 0; i < kValues; ++i) channel.send(i);
  channel.close();
  for (auto& reader : readers) reader.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "reader " << t;
}

// A thread shares what it read last between its receivers; a receiver of
// another channel, or of a new channel where an old one was, never gets it.
TEST(Broadcast, ValuesNeverCrossBetweenChannels) {
  struct Case {
    bool drop_first;  // the first channel goes before the second is made
  };
  for (const Case c : {Case{false}, Case{true}}) {
    // Held by pointer so that the case can destroy receiver and channel early, which lets the
    // second channel possibly land at the same address.
    auto first = std::make_unique<Channel>(4);
    auto first_receiver = std::make_unique<Channel::Receiver>(first->subscribe());
    first->send(1);
    EXPECT_EQ(drain(*first_receiver), (std::vector<long>{1})) << c.drop_first;
    if (c.drop_first) {
      first_receiver.reset();
      first.reset();
    }
    Channel second(4);
    auto second_receiver = second.subscribe();
    // This is the first value of its channel, as 1 was of the other, so a mix-up by position would
    // show as a 1 here.
    second.send(2);
    EXPECT_EQ(drain(second_receiver), (std::vector<long>{2})) << c.drop_first;
  }
}

TEST(Broadcast, CancelledRecvLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  Channel channel(4);
  auto receiver = channel.subscribe();
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10ms);
    // The first operation to finish cancels the other. Nothing has been sent, so recv is still
    // waiting when the timer fires and is cancelled in mid-wait.
    auto winner = co_await (receiver.recv() || timer.async_wait(boost::asio::use_awaitable));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(winner));  // the timer won
    channel.send(5);
    // The same receiver is used again: the cancelled wait must neither have ended its subscription
    // nor take the 5 in its place.
    auto next = co_await receiver.recv();
    EXPECT_EQ(std::get<int>(next), 5);
  }());
}

}  // namespace
}  // namespace tavolin
