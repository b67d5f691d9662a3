#pragma once
// A periodic timer whose first tick completes at once and which makes up
// missed ticks one after another (the next deadline is the last one plus the period).
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavrine::runtime {

class Interval {
 public:
  Interval(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period);
  boost::asio::awaitable<void> tick();
  std::chrono::steady_clock::duration period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// Waits for the given time on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tavrine::runtime
