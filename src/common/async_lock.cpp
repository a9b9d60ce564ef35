#include "common/async_lock.h"

#include "common/async_completion.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <list>
#include <mutex>

namespace tavolin {

namespace detail {

// Every field of a waiter, its timer included, is touched only under the
// state's mutex (the timer's handler runs its decisions under it too), which
// is what makes a release, an expiry and a cancellation on three threads
// agree on one outcome: whoever moves `phase` away from `queued` first wins.
struct Waiter {
  enum class Phase { queued, granted, withdrawn };
  Phase phase = Phase::queued;
  Completion<boost::system::error_code, std::optional<AsyncMutexGuard>> complete;
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

struct AsyncMutexState : std::enable_shared_from_this<AsyncMutexState> {
  mutable std::mutex mutex;
  bool locked = false;  // stays true across a hand-over
  std::list<std::shared_ptr<Waiter>> queue;

  AsyncMutexGuard make_guard() { return AsyncMutexGuard(shared_from_this()); }

  bool try_acquire() {
    std::lock_guard lock(mutex);
    if (locked) return false;
    locked = true;
    return true;
  }

  // Takes the lock or joins the queue, atomically. Returns true when taken.
  bool acquire_or_enqueue(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (!locked) {
      locked = true;
      return true;
    }
    waiter->position = queue.insert(queue.end(), waiter);
    return false;
  }

  void release() {
    decltype(Waiter::complete) complete;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        locked = false;
        return;
      }
      std::shared_ptr<Waiter> next = std::move(queue.front());
      queue.pop_front();
      next->phase = Waiter::Phase::granted;
      complete = std::move(next->complete);
      if (next->timer) next->timer->cancel();
    }
    complete(boost::system::error_code{}, make_guard());
  }

  // Takes a still-queued waiter out; its completion when it was, else empty.
  decltype(Waiter::complete) withdraw(Waiter& waiter) {
    std::lock_guard lock(mutex);
    if (waiter.phase != Waiter::Phase::queued) return {};
    waiter.phase = Waiter::Phase::withdrawn;
    queue.erase(waiter.position);
    if (waiter.timer) waiter.timer->cancel();
    return std::move(waiter.complete);
  }
};

}  // namespace detail

namespace {

using detail::AsyncMutexState;
using detail::Waiter;

// Queues `handler` (void(error_code, std::optional<AsyncMutexGuard>)) for the
// lock; with a timeout, it completes with none when that passes first.
template <class Handler>
void initiate_acquire(Handler handler, std::shared_ptr<AsyncMutexState> state,
                      std::optional<std::chrono::steady_clock::duration> timeout) {
  auto waiter = std::make_shared<Waiter>();
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto executor = boost::asio::get_associated_executor(handler);
  waiter->complete = detail::posting_completion<boost::system::error_code, std::optional<AsyncMutexGuard>>(
      std::move(handler));
  if (timeout) waiter->timer = std::make_unique<boost::asio::steady_timer>(executor);

  // Arm the timer before the waiter becomes visible in the queue, so
  // that a hand-over, which cancels it, always finds it armed.
  std::unique_lock lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    lock.unlock();
    waiter->complete(boost::system::error_code{}, state->make_guard());
    return;
  }
  waiter->position = state->queue.insert(state->queue.end(), waiter);
  if (waiter->timer) {
    waiter->timer->expires_after(*timeout);
    waiter->timer->async_wait([state, waiter](boost::system::error_code ec) {
      if (ec) return;  // cancelled by a hand-over or a withdrawal
      if (auto complete = state->withdraw(*waiter)) {
        complete(boost::system::error_code{}, std::nullopt);
      }
    });
  }
  lock.unlock();

  if (slot.is_connected()) {
    std::weak_ptr<Waiter> weak = waiter;
    slot.assign([state, weak](boost::asio::cancellation_type) {
      auto waiter = weak.lock();
      if (!waiter) return;
      if (auto complete = state->withdraw(*waiter)) {
        complete(boost::asio::error::operation_aborted, std::nullopt);
      }
    });
  }
}

// Waits for the lock; with a timeout, completes with none when it passes.
auto async_acquire(std::shared_ptr<AsyncMutexState> state,
                   std::optional<std::chrono::steady_clock::duration> timeout) {
  using Signature = void(boost::system::error_code, std::optional<AsyncMutexGuard>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [state = std::move(state), timeout](auto handler) {
        initiate_acquire(std::move(handler), state, timeout);
      },
      boost::asio::use_awaitable);
}

}  // namespace

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::release() noexcept {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  if (state_->try_acquire()) co_return state_->make_guard();
  auto guard = co_await async_acquire(state_, std::nullopt);
  co_return std::move(*guard);
}

boost::asio::awaitable<std::optional<AsyncMutexGuard>> AsyncMutex::lock_for(
    std::chrono::steady_clock::duration timeout) {
  if (state_->try_acquire()) co_return state_->make_guard();
  if (timeout <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
  co_return co_await async_acquire(state_, timeout);
}

void AsyncMutex::async_lock(const boost::asio::any_io_executor& executor,
                            std::move_only_function<void(AsyncMutexGuard)> granted) {
  // Without a cancellation slot the wait ends only with the hold.
  auto handler = boost::asio::bind_executor(
      executor, [granted = std::move(granted)](boost::system::error_code,
                                               std::optional<AsyncMutexGuard> guard) mutable {
        AsyncMutexGuard hold;
        if (guard) hold = std::move(*guard);
        granted(std::move(hold));
      });
  initiate_acquire(std::move(handler), state_, std::nullopt);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  if (state_->try_acquire()) return state_->make_guard();
  return std::nullopt;
}

AsyncMutexGuard AsyncMutex::lock_blocking() {
  auto waiter = std::make_shared<Waiter>();
  // Shared with the releasing thread, which may still be inside set_value
  // when this thread wakes and returns.
  auto granted = std::make_shared<std::promise<AsyncMutexGuard>>();
  auto future = granted->get_future();
  waiter->complete = [granted](boost::system::error_code, std::optional<AsyncMutexGuard> guard) {
    granted->set_value(std::move(*guard));
  };
  if (state_->acquire_or_enqueue(waiter)) return state_->make_guard();
  return future.get();
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

AsyncMutex& db_write_lock() {
  // Never destroyed: guards parked in other process-wide slots and detached
  // tasks may still use it while the process exits.
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

}  // namespace tavolin
