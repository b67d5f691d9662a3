#pragma once
// Runs coroutines in tests, with a generous guard against hangs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>

namespace edge_terminal::test {

// Runs `io` until `done()` holds; false if it does not within `guard` (a hang, not a
// measure of speed) or if `io` runs out of work first.
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done, std::chrono::seconds guard = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) {
      if (done()) break;
      return false;
    }
  }
  return true;
}

// Runs `task` to its end (other work on `io` may stay pending).
inline bool run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                       std::chrono::seconds guard = std::chrono::seconds(60)) {
  auto done = std::make_shared<bool>(false);
  auto failure = std::make_shared<std::exception_ptr>();
  boost::asio::co_spawn(io, std::move(task), [done, failure](std::exception_ptr e) {
    *failure = e;
    *done = true;
  });
  const bool finished = run_until(io, [&] { return *done; }, guard);
  if (*failure) std::rethrow_exception(*failure);
  return finished;
}

}  // namespace edge_terminal::test
