#pragma once
// Blocking work (libcurl, file I/O, child processes) runs on one bounded pool
// of threads and is awaited; the awaiting task resumes on its own executor.
#include <exception>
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

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        blocking_pool().get_executor(),
        [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
          f();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // co_spawn needs a default-constructible result; std::optional gives one.
    auto r = co_await boost::asio::co_spawn(
        blocking_pool().get_executor(),
        [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
        boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace tavrine::runtime
