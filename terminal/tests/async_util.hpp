#pragma once
// Runs coroutines to their end in tests, with a generous guard against hangs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>

namespace edge_terminal::test {

// Runs `task` on `io` until the io_context has no more work; returns false if it was still
// running after `guard` (a hang, not a measure of speed).
inline bool run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                       std::chrono::seconds guard = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  io.run_for(guard);
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace edge_terminal::test
