#pragma once
// Completion token for coroutines that look at an operation's error code
// themselves instead of catching it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::net {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tavrine::net
