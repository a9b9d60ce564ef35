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
// A value is kept once, immutable, however many receivers read it. A type
// that goes out as text may specialise `BroadcastText<T>` with
//   static std::string encode(const T&);
// the channel then writes that text once, as the value is sent, and
// receivers that want the text take the shared entry (`try_recv_entry`)
// rather than a copy of the value.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<SharedEntry<T>> ring;  // value number n lives at n % capacity
  std::uint64_t sent = 0;            // number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  std::uint64_t next_waiter = 0;
  // Few at a time and rarely cancelled: a vector, searched on cancel.
  using Waiters = std::vector<BroadcastWaiter>;
  Waiters waiters;

  std::uint64_t oldest_kept() const { return sent > ring.size() ? sent - ring.size() : 0; }

  // Every waiting receiver, to be woken once the mutex is released: the
  // wake-ups are posts, and receivers must not queue on the mutex behind
  // them.
  Waiters take_waiters() {
    Waiters woken;
    woken.reserve(waiters.size());
    woken.swap(waiters);
    return woken;
  }

  // One post per executor, whose job resumes its waiters in the order they
  // came: the sessions of a venue share a few threads, and the sender (the
  // serial writer) pays for a post, not for each receiver.
  static void wake(Waiters& woken) {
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
    Waiters woken;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      woken = take_waiters();
    }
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
    auto entry = std::make_shared<BroadcastEntry<T>>(BroadcastEntry<T>{std::move(value), {}});
    if constexpr (requires(const T& v) { BroadcastText<T>::encode(v); }) {
      entry->text = BroadcastText<T>::encode(entry->value);
    }
    std::shared_ptr<const BroadcastEntry<T>> kept = std::move(entry);
    // The entry pushed out is released after the lock, by `overwritten`.
    std::shared_ptr<const BroadcastEntry<T>> overwritten;
    typename detail::BroadcastState<T>::Waiters woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receivers == 0) return 0;
      overwritten = std::exchange(state_->ring[state_->sent % state_->ring.size()], std::move(kept));
      ++state_->sent;
      woken = state_->take_waiters();
      receivers = state_->receivers;
    }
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
  std::optional<RecvResult<SharedEntry<T>>> try_recv_entry() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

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
    std::lock_guard lock(state_->mutex);
    for (std::size_t n = 0; n < max;) {
      auto result = take_locked();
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
    next_ = state_->sent;
  }

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    state_.reset();
  }

  std::optional<RecvResult<SharedEntry<T>>> take_locked() {
    using Result = RecvResult<SharedEntry<T>>;
    const std::uint64_t oldest = state_->oldest_kept();
    if (next_ < oldest) {
      const std::uint64_t skipped = oldest - next_;
      next_ = oldest;
      return Result(Lagged{skipped});
    }
    if (next_ < state_->sent) {
      const auto& slot = state_->ring[next_ % state_->ring.size()];
      ++next_;
      return Result(std::in_place_index<0>, slot);
    }
    if (state_->closed) return Result(Closed{});
    return std::nullopt;
  }

  template <class CompletionToken>
  auto async_wait_for_value(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto waiter = detail::make_waiter(0, std::move(handler));
          std::unique_lock lock(state_->mutex);
          if (next_ < state_->sent || state_->closed) {
            lock.unlock();
            std::move(waiter).post(boost::system::error_code{});
            return;
          }
          const std::uint64_t id = waiter.id = state_->next_waiter++;
          state_->waiters.push_back(std::move(waiter));
          lock.unlock();
          if (slot.is_connected()) {
            std::weak_ptr<detail::BroadcastState<T>> weak = state_;
            slot.assign([weak, id](boost::asio::cancellation_type) {
              auto state = weak.lock();
              if (!state) return;
              std::optional<detail::BroadcastWaiter> cancelled;
              {
                std::lock_guard lock(state->mutex);
                auto it = std::find_if(state->waiters.begin(), state->waiters.end(),
                                       [id](const auto& waiter) { return waiter.id == id; });
                if (it == state->waiters.end()) return;
                cancelled.emplace(std::move(*it));
                state->waiters.erase(it);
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
