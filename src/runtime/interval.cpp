#include "runtime/interval.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::runtime {

namespace asio = boost::asio;

Interval::Interval(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period)
    : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}

asio::awaitable<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  next_ += period_;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tavrine::runtime
