#pragma once
// The one way our hand-written asynchronous operations (the lock, the
// broadcast channel) hold a waiting coroutine: its completion handler is
// type-erased into a callable that any thread may call, and that call only
// posts the handler to the handler's own executor. So a waiter never resumes
// inline inside whoever woke it (a release, a send), and the executor counts
// the waiter as outstanding work, so that `run()` does not return under it.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <functional>
#include <utility>

namespace tavolin::detail {

template <class... Args>
using Completion = std::move_only_function<void(Args...)>;

template <class... Args, class Handler>
Completion<Args...> posting_completion(Handler handler) {
  auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), work = std::move(work)](Args... args) mutable {
    boost::asio::post(work, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      // The operation is over: drop the cancellation hook it installed.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(args)...);
    });
  };
}

}  // namespace tavolin::detail
