// The blocking pool's growth and lifetime, and the async mutex's fast path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"

namespace test_blocking_pool {

namespace asio = boost::asio;
using namespace tavrine;
using namespace std::chrono_literals;

namespace {

// A gate the jobs of a test wait at until it opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

// The caller's io_context ends the moment its task has the result: the pool
// thread that delivered it must no longer be using that context (its work
// count, its executor, its strand).
TEST(Blocking, CallerContextMayEndAsSoonAsTheResultArrives) {
  for (int i = 0; i < 200; ++i) {
    auto io = std::make_unique<asio::io_context>();
    int got = 0;
    bool threw = false;
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
      got = co_await runtime::run_blocking([i] { return i; });
      try {
        co_await runtime::run_blocking([]() { throw std::runtime_error("x"); });
      } catch (const std::runtime_error&) {
        threw = true;
      }
    }, asio::detached);
    io->run();
    io.reset();
    ASSERT_EQ(got, i);
    ASSERT_TRUE(threw);
  }
}

TEST(Blocking, ResultsReachTasksOnAStrandOfAMultiThreadedContext) {
  for (int round = 0; round < 20; ++round) {
    auto io = std::make_unique<asio::io_context>();
    std::atomic<int> sum{0};
    for (int t = 0; t < 4; ++t) {
      asio::co_spawn(asio::make_strand(*io), [&]() -> asio::awaitable<void> {
        for (int i = 1; i <= 5; ++i) sum += co_await runtime::run_blocking([i] { return i; });
      }, asio::detached);
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) ts.emplace_back([&] { io->run(); });
    for (auto& t : ts) t.join();
    io.reset();
    ASSERT_EQ(sum, 60);
  }
}

TEST(BlockingPool, GrowsWithDemandUpToItsBoundAndRetiresIdleThreads) {
  runtime::BlockingPool pool(3, 200ms);
  EXPECT_EQ(pool.threads(), 0u);

  // One job after another needs one thread.
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> ran{false};
    pool.submit_fn([&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle_threads() == 1; }));
  }
  EXPECT_EQ(pool.threads(), 1u);

  // Five jobs at once: three threads, the other two jobs wait for one.
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i)
    pool.submit_fn([&] {
      ++started;
      gate.wait();
      ++finished;
    });
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 3);
  EXPECT_EQ(pool.threads(), 3u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return finished == 5; }));

  // Nothing to do: every thread ends after its idle time.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::atomic<bool> again{false};
  pool.submit_fn([&] { again = true; });
  ASSERT_TRUE(eventually([&] { return again.load(); }));
}

TEST(BlockingPool, DestructionRunsQueuedJobsAndWaitsForThem) {
  std::atomic<int> done{0};
  {
    runtime::BlockingPool pool(1, 10s);
    for (int i = 0; i < 10; ++i)
      pool.submit_fn([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
  }
  EXPECT_EQ(done, 10);
}

// A free lock is taken without resuming the task on top of its own stack:
// a task that locks in a loop keeps a flat stack.
TEST(AsyncMutex, UncontendedLocksInALoopKeepTheStackFlat) {
  asio::io_context io;
  runtime::AsyncMutex m;
  int count = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100000; ++i) {
      auto g = co_await m.lock();
      ++count;
    }
  }, asio::detached);
  // A thread of our own with a known 8 MiB stack.
  std::thread t([&] { io.run(); });
  t.join();
  EXPECT_EQ(count, 100000);
}

// A context destroyed while a call is still away waits for the call's work
// (which may use the awaiting task's frame) and then drops its result; the
// pool never posts into the dead context.
TEST(Blocking, AContextThatEndsDropsTheCallsStillAway) {
  std::atomic<bool> work_returned{false}, resumed{false};
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::string frame_local(1000, 'x');
      const auto n = co_await runtime::run_blocking([&] {
        std::this_thread::sleep_for(100ms);
        work_returned = true;
        return frame_local.size();
      });
      resumed = n > 0;
    }, asio::detached);
    io.run_for(10ms);  // stops with the call still away
  }
  EXPECT_TRUE(work_returned);
  EXPECT_FALSE(resumed);
}

}  // namespace test_blocking_pool
