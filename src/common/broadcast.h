#pragma once
// A bounded multi-consumer broadcast channel, as the point-of-sale events use
// (capacity 256). Every receiver sees every value sent after it subscribed, in
// order, as its own copy. The channel keeps the last `capacity` values; a
// receiver that falls further behind learns how many it missed (`Lagged`) and
// continues from the oldest value still kept. Senders never wait.
//
// `Broadcast` is the sending side; copies share the one channel, and the
// channel closes when `close()` is called or the last copy goes away.
// Receivers then drain what is kept and read `Closed`. A moved-from
// `Receiver` is empty and may only be destroyed or assigned to.
//
// Receivers read the kept values without taking the channel's lock, and a
// receiver going to sleep registers with the waiters of its own executor's
// context only: the sessions of a venue read every value from a few threads at
// once, and one lock shared by all of them would make each thread queue
// behind the others for every value. Senders take the channel's lock, so
// values keep one order.
//
// A value is kept once, immutable, however many receivers read it. A type
// that goes out as text may specialise `BroadcastText<T>` with
//   static std::string encode(const T&);
// the channel then writes that text once, as the value is sent, and
// receivers that want the text take the shared entry (`try_recv_entry`)
// rather than a copy of the value.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavolin {

// The receiver skipped `skipped` values that had been overwritten.
struct Lagged {
  std::uint64_t skipped;
  bool operator==(const Lagged&) const = default;
};
// The channel is closed and this receiver has read everything kept.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

// Left undefined: values carry no text unless a type specialises it.
template <class T>
struct BroadcastText;

// One sent value as every receiver shares it; `text` is empty unless the
// type has a BroadcastText.
template <class T>
struct BroadcastEntry {
  T value;
  std::string text;
};

template <class T>
using SharedEntry = std::shared_ptr<const BroadcastEntry<T>>;

namespace detail {

// A receiver waiting for a value: its handler, to be run on `executor` (which
// counts it as outstanding work while it waits).
struct BroadcastWaiter {
  std::uint64_t id;
  boost::asio::any_io_executor executor;
  std::move_only_function<void(boost::system::error_code)> resume;

  // Runs the handler on its executor, alone.
  void post(boost::system::error_code ec) && {
    boost::asio::post(executor, [resume = std::move(resume), ec]() mutable { resume(ec); });
  }
};

template <class Handler>
BroadcastWaiter make_waiter(std::uint64_t id, Handler handler) {
  boost::asio::any_io_executor executor = boost::asio::prefer(
      boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
  return {id, std::move(executor), [handler = std::move(handler)](boost::system::error_code ec) mutable {
            // The operation is over: drop the cancellation hook it installed.
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec);
          }};
}

// The waiters whose executors belong to some of the execution contexts: a
// receiver registers here under this lock alone, which it shares only with
// receivers of the same contexts and with a sender taking them all. A line
// of its own, so that threads registering in two shards do not share one.
struct alignas(64) WaiterShard {
  std::mutex mutex;
  // Taken whole at every send and rarely cancelled (a session's pairing
  // check, its end): a vector, searched on cancel.
  std::vector<BroadcastWaiter> waiters;
};

inline constexpr std::size_t kWaiterShards = 16;

inline std::size_t waiter_shard_of(const boost::asio::any_io_executor& executor) {
  const auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return (reinterpret_cast<std::uintptr_t>(&context) / alignof(std::max_align_t)) % kWaiterShards;
}

// A kept value with its number, which tells a reader whether the slot it read
// still holds the value it wanted or one sent a lap later.
template <class T>
struct BroadcastNode {
  std::uint64_t number;
  BroadcastEntry<T> entry;
};

template <class T>
struct BroadcastState {
  using Node = std::shared_ptr<const BroadcastNode<T>>;
  using Waiters = std::vector<BroadcastWaiter>;

  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  // Told apart from every other channel of the process, however their
  // memory is reused.
  const std::uint64_t id = next_id().fetch_add(1, std::memory_order_relaxed);
  static std::atomic<std::uint64_t>& next_id() {
    static std::atomic<std::uint64_t> id{0};
    return id;
  }

  // Held by senders, by subscribing and leaving, and by closing; never by a
  // receiver reading or waiting.
  std::mutex mutex;
  // Value number n lives at n % capacity. A sender stores the slot before it
  // counts the value in `sent`, so a reader that sees `sent` past n finds
  // value n or a later one there.
  std::vector<std::atomic<Node>> ring;
  std::atomic<std::uint64_t> sent{0};  // number of the next value sent
  std::atomic<bool> closed{false};     // set once, after the last value counted
  std::size_t senders = 0;             // under mutex
  std::size_t receivers = 0;           // under mutex
  std::atomic<std::uint64_t> next_waiter{0};
  std::array<WaiterShard, kWaiterShards> shards;

  std::uint64_t oldest_kept(std::uint64_t sent_now) const {
    return sent_now > ring.size() ? sent_now - ring.size() : 0;
  }

  // Every waiting receiver, to be woken once the locks are released: the
  // wake-ups are posts, and receivers must not queue behind them. Called
  // after `sent` or `closed` changed, so a receiver registering after its
  // shard was emptied sees the change and does not sleep.
  Waiters take_waiters() {
    Waiters woken;
    for (auto& shard : shards) {
      std::lock_guard lock(shard.mutex);
      if (shard.waiters.empty()) continue;
      if (woken.empty()) {
        woken.reserve(shard.waiters.size());
        woken.swap(shard.waiters);
      } else {
        for (auto& waiter : shard.waiters) woken.push_back(std::move(waiter));
        shard.waiters.clear();
      }
    }
    return woken;
  }

  // One post per executor, whose job resumes its waiters in the order they
  // came: the sessions of a venue share a few threads, and the sender (the
  // serial writer) pays for a post, not for each receiver.
  static void wake(Waiters& woken) {
    if (woken.empty()) return;
    if (woken.size() == 1) {
      std::move(woken.front()).post(boost::system::error_code{});
      return;
    }
    std::vector<bool> done(woken.size(), false);
    for (std::size_t first = 0; first < woken.size(); ++first) {
      if (done[first]) continue;
      std::vector<std::move_only_function<void(boost::system::error_code)>> group;
      for (std::size_t i = first; i < woken.size(); ++i) {
        if (done[i] || woken[i].executor != woken[first].executor) continue;
        done[i] = true;
        group.push_back(std::move(woken[i].resume));
      }
      boost::asio::post(woken[first].executor, [group = std::move(group)]() mutable {
        for (auto& resume : group) resume(boost::system::error_code{});
      });
    }
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      if (closed.load(std::memory_order_relaxed)) return;
      closed.store(true, std::memory_order_release);
    }
    Waiters woken = take_waiters();
    wake(woken);
  }
};

}  // namespace detail

template <class T>
class Broadcast {
 public:
  class Receiver;

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    assert(capacity > 0);
    state_->senders = 1;
  }
  Broadcast(const Broadcast& other) : state_(other.state_) { add_sender(); }
  Broadcast& operator=(const Broadcast& other) {
    if (state_ != other.state_) {
      drop_sender();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  ~Broadcast() { drop_sender(); }

  // Sends to every current receiver and returns how many there were; with
  // none (or after close) the value is dropped and 0 returned.
  std::size_t send(T value) {
    if (receiver_count() == 0) return 0;
    // Made outside the lock: a receiver that subscribes or leaves meanwhile
    // is settled below, under it.
    auto node = std::make_shared<detail::BroadcastNode<T>>(
        detail::BroadcastNode<T>{0, BroadcastEntry<T>{std::move(value), {}}});
    if constexpr (requires(const T& v) { BroadcastText<T>::encode(v); }) {
      node->entry.text = BroadcastText<T>::encode(node->entry.value);
    }
    // The value pushed out is released after the lock, by `overwritten`.
    typename detail::BroadcastState<T>::Node overwritten;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed.load(std::memory_order_relaxed) || state_->receivers == 0) return 0;
      const std::uint64_t number = state_->sent.load(std::memory_order_relaxed);
      node->number = number;
      overwritten = state_->ring[number % state_->ring.size()].exchange(std::move(node));
      state_->sent.store(number + 1, std::memory_order_release);
      receivers = state_->receivers;
    }
    auto woken = state_->take_waiters();
    detail::BroadcastState<T>::wake(woken);
    return receivers;
  }

  // A receiver of the values sent from now on.
  Receiver subscribe() { return Receiver(state_); }

  void close() { state_->close(); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->ring.size(); }

 private:
  void add_sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->close();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class Broadcast<T>::Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { leave(); }

  // The next result when one is ready now; none when the receiver is up to
  // date and the channel open.
  std::optional<RecvResult<T>> try_recv() {
    auto entry = try_recv_entry();
    if (!entry) return std::nullopt;
    if (auto* lagged = std::get_if<Lagged>(&*entry)) return RecvResult<T>(*lagged);
    if (std::holds_alternative<Closed>(*entry)) return RecvResult<T>(Closed{});
    return RecvResult<T>(std::in_place_index<0>, std::get<0>(*entry)->value);
  }

  // The same without a copy: the shared entry as the channel keeps it.
  std::optional<RecvResult<SharedEntry<T>>> try_recv_entry() { return take(); }

  // What try_recv_entries found besides the entries.
  struct Taken {
    std::uint64_t skipped = 0;  // lost before the first entry taken, as a Lagged reports
    bool closed = false;        // read to the end of a closed channel
  };

  // Takes up to `max` entries at once, under one lock, appending them to
  // `out` in order: the same as calling try_recv_entry until it gives none,
  // Closed or `max` entries, where a Lagged can only come first.
  Taken try_recv_entries(std::vector<SharedEntry<T>>& out, std::size_t max) {
    Taken taken;
    for (std::size_t n = 0; n < max;) {
      // A lap by the senders after some entries were taken is left for the
      // next call, so that the Lagged still comes first there.
      auto result = take(/*lag_allowed=*/n == 0);
      if (!result) break;
      if (auto* lagged = std::get_if<Lagged>(&*result)) {
        taken.skipped += lagged->skipped;
      } else if (std::holds_alternative<Closed>(*result)) {
        taken.closed = true;
        break;
      } else {
        out.push_back(std::move(std::get<0>(*result)));
        ++n;
      }
    }
    return taken;
  }

  // Waits for the next result. The receiver must stay in place while a recv
  // is pending. A cancelled wait throws operation_aborted and loses nothing.
  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      if (auto result = try_recv()) co_return std::move(*result);
      co_await async_wait_for_value(boost::asio::use_awaitable);
    }
  }

  // Completes, with no error, once something may be ready (a send or a close
  // happened since this receiver last looked), at once when something is;
  // a cancelled wait completes with operation_aborted. Takes nothing.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return async_wait_for_value(std::forward<CompletionToken>(token));
  }

 private:
  friend class Broadcast<T>;
  explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->sent.load(std::memory_order_relaxed);
  }

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    state_.reset();
  }

  // The next result, read without the channel's lock. With `lag_allowed`
  // false a lap is not reported: none is returned and nothing is consumed.
  std::optional<RecvResult<SharedEntry<T>>> take(bool lag_allowed = true) {
    using Result = RecvResult<SharedEntry<T>>;
    for (;;) {
      const std::uint64_t sent = state_->sent.load(std::memory_order_acquire);
      const std::uint64_t oldest = state_->oldest_kept(sent);
      if (next_ < oldest) {
        if (!lag_allowed) return std::nullopt;
        const std::uint64_t skipped = oldest - next_;
        next_ = oldest;
        return Result(Lagged{skipped});
      }
      if (next_ < sent) {
        auto& local = local_entry();
        if (local.entry && local.channel == state_->id && local.number == next_) {
          ++next_;
          return Result(std::in_place_index<0>, local.entry);
        }
        auto node = state_->ring[next_ % state_->ring.size()].load(std::memory_order_acquire);
        assert(node && node->number >= next_);
        if (node->number != next_) {
          // Overwritten since `sent` was read: what that send left kept
          // starts a lap after its own number.
          if (!lag_allowed) return std::nullopt;
          const std::uint64_t kept_from = node->number + 1 - state_->ring.size();
          const std::uint64_t skipped = kept_from - next_;
          next_ = kept_from;
          return Result(Lagged{skipped});
        }
        // This thread's own share of the value, which the other receivers
        // on it copy: a count that no other thread touches.
        auto holder = std::make_shared<const typename detail::BroadcastState<T>::Node>(std::move(node));
        SharedEntry<T> entry(holder, &(*holder)->entry);
        local = {state_->id, next_, entry};
        ++next_;
        return Result(std::in_place_index<0>, std::move(entry));
      }
      if (!state_->closed.load(std::memory_order_acquire)) return std::nullopt;
      // Closed after the last value was counted: one more look finds it.
      if (next_ < state_->sent.load(std::memory_order_acquire)) continue;
      return Result(Closed{});
    }
  }

  // The value this thread took last, of any channel of this type. All the
  // receivers a thread runs read the same value one after the other; had
  // each of them copied the channel's own share, every thread would write
  // the same count and the same slot for every receiver.
  struct LocalEntry {
    std::uint64_t channel = 0;
    std::uint64_t number = 0;
    SharedEntry<T> entry;
  };
  static LocalEntry& local_entry() {
    static thread_local LocalEntry local;
    return local;
  }

  // Whether something is ready or the channel closed, as a waiter checks it
  // under its shard's lock.
  bool ready() const {
    return next_ < state_->sent.load(std::memory_order_acquire) ||
           state_->closed.load(std::memory_order_acquire);
  }

  template <class CompletionToken>
  auto async_wait_for_value(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto waiter = detail::make_waiter(0, std::move(handler));
          const std::size_t shard_index = detail::waiter_shard_of(waiter.executor);
          auto& shard = state_->shards[shard_index];
          std::unique_lock lock(shard.mutex);
          if (ready()) {
            lock.unlock();
            std::move(waiter).post(boost::system::error_code{});
            return;
          }
          const std::uint64_t id = waiter.id = state_->next_waiter.fetch_add(1, std::memory_order_relaxed);
          shard.waiters.push_back(std::move(waiter));
          lock.unlock();
          if (slot.is_connected()) {
            std::weak_ptr<detail::BroadcastState<T>> weak = state_;
            slot.assign([weak, id, shard_index](boost::asio::cancellation_type) {
              auto state = weak.lock();
              if (!state) return;
              std::optional<detail::BroadcastWaiter> cancelled;
              {
                auto& shard = state->shards[shard_index];
                std::lock_guard lock(shard.mutex);
                auto it = std::find_if(shard.waiters.begin(), shard.waiters.end(),
                                       [id](const auto& waiter) { return waiter.id == id; });
                if (it == shard.waiters.end()) return;
                cancelled.emplace(std::move(*it));
                shard.waiters.erase(it);
              }
              std::move(*cancelled).post(boost::asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace tavolin
