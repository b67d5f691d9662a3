#pragma once
// Blocking work (libcurl, file I/O, child processes) runs on one bounded pool
// of threads and is awaited; the awaiting task resumes on its own executor.
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::runtime {

inline constexpr std::size_t kBlockingThreads = 16;

boost::asio::thread_pool& blocking_pool();

namespace detail {
template <class R>
boost::asio::awaitable<R> unwrap(boost::asio::awaitable<std::optional<R>> op) {
  auto r = co_await std::move(op);
  co_return std::move(*r);
}
}  // namespace detail

// Not a coroutine on purpose: the function object is moved into the pool's
// task here, outside any coroutine frame (g++ 12 mishandles closures that are
// captured from coroutine parameters).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
      f();
      co_return;
    };
    return boost::asio::co_spawn(blocking_pool().get_executor(), std::move(task), boost::asio::use_awaitable);
  } else {
    // co_spawn needs a default-constructible result; std::optional gives one.
    auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(f());
    };
    return detail::unwrap<R>(
        boost::asio::co_spawn(blocking_pool().get_executor(), std::move(task), boost::asio::use_awaitable));
  }
}

}  // namespace tavrine::runtime
