#pragma once
// The completion token of the coroutines that wait on sockets, signals and
// timers: an operation's error comes back as a value beside its result
// (`auto [ec, n] = co_await stream.async_read_some(buffer, kAwait)`), never
// as an exception thrown into the coroutine.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavolin {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tavolin
