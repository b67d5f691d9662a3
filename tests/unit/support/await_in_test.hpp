#pragma once
// Runs one awaitable to its end on a private io_context and returns its value.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vqtest {

template <class T>
T await_in_test(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace vqtest
