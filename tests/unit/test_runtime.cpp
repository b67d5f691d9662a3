#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/process.hpp"
#include "runtime/spawn.hpp"
#include "runtime/watch.hpp"
#include "util/log.hpp"

namespace test_runtime {

namespace asio = boost::asio;
using namespace tavrine;
using namespace std::chrono_literals;

namespace {

// Runs the io_context on one thread of its own, as the agent runs its one io
// thread, until `body` has finished.
void run_on_io_thread(asio::io_context& io, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  std::thread t([&] { io.run(); });
  t.join();
  ASSERT_TRUE(done);
}

}  // namespace

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  runtime::AsyncMutex m;
  std::mutex order_m;
  std::vector<int> order;
  run_on_io_thread(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await m.lock();
    std::atomic<int> finished{0};
    // Each waiter queues up while the lock is held, one after another.
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        {
          std::lock_guard l(order_m);
          order.push_back(i);
        }
        co_await runtime::sleep_for(1ms);
        ++finished;
      }, asio::detached);
      co_await runtime::sleep_for(2ms);
    }
    first.release();
    while (finished < 20) co_await runtime::sleep_for(5ms);
  }());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, AWaiterThatGivesUpLeavesTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  runtime::AsyncMutex m;
  run_on_io_thread(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await m.lock();
    // The first waiter races the lock against a short timer and gives up.
    bool gave_up = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(ex, 1ms);
      auto raced = m.lock() || timer.async_wait(asio::use_awaitable);
      auto won = co_await std::move(raced);
      gave_up = won.index() == 1;
    }, asio::detached);
    for (int i = 0; i < 5000 && !gave_up; ++i) co_await runtime::sleep_for(2ms);
    EXPECT_TRUE(gave_up);
    // The lock goes to the one still waiting, and is free once that lets go.
    bool got = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      got = true;
    }, asio::detached);
    co_await runtime::sleep_for(2ms);
    EXPECT_FALSE(got);
    held.release();
    for (int i = 0; i < 5000 && !got; ++i) co_await runtime::sleep_for(2ms);
    EXPECT_TRUE(got);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }());
}

TEST(AsyncMutex, GuardedValueIsExclusive) {
  asio::io_context io;
  auto counter = runtime::make_shared_guarded<int>(0);
  run_on_io_thread(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int t = 0; t < 8; ++t) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 500; ++i) {
          auto g = co_await counter->lock();
          const int v = *g;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          *g = v + 1;
        }
        ++done;
      }, asio::detached);
    }
    while (done < 8) co_await runtime::sleep_for(5ms);
    EXPECT_EQ(*co_await counter->lock(), 4000);
  }());
}

TEST(AsyncMutex, FlagsTellTheirWatchesOnlyAboutChanges) {
  asio::io_context io;
  enum class Flag { A, B };
  auto first = runtime::make_shared_guarded<Flag>(Flag::A);
  auto second = runtime::make_shared_guarded<int>(0);
  run_on_io_thread(io, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::make_watch<std::uint64_t>(0);
    std::function<void()> tell = [&tx] { tx.send(0); };
    co_await first->notify_changes(tell);
    co_await second->notify_changes(tell);

    {  // the same value written again is no change
      auto g = co_await first->lock();
      *g = Flag::A;
    }
    EXPECT_FALSE(rx.has_changed());
    {  // changed and changed back while held: nothing to tell
      auto g = co_await second->lock();
      *g = 7;
      *g = 0;
    }
    EXPECT_FALSE(rx.has_changed());
    {  // a change told by the guard it was moved to, once that one lets go
      auto g = co_await second->lock();
      *g = 1;
      auto moved = std::move(g);
      EXPECT_FALSE(rx.has_changed());
    }
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_FALSE(rx.has_changed());

    // A task asleep on the watch wakes for a change made by another task.
    bool woke = false;
    // The receiver goes in as a parameter: a coroutine's parameters live in its frame, a lambda's captures do not.
    auto sleeper = [&](runtime::WatchReceiver<std::uint64_t> r) -> asio::awaitable<void> {
      woke = co_await r.changed();
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, sleeper(rx), asio::detached);
    co_await runtime::sleep_for(5ms);
    EXPECT_FALSE(woke);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto g = co_await first->lock();
      *g = Flag::B;
    }, asio::detached);
    for (int i = 0; i < 400 && !woke; ++i) co_await runtime::sleep_for(5ms);
    EXPECT_TRUE(woke);
  }());
}

TEST(Interval, FirstTickAtOnceThenMakesUpMissedTicks) {
  asio::io_context io;
  run_on_io_thread(io, [&]() -> asio::awaitable<void> {
    runtime::Interval iv(co_await asio::this_coro::executor, 300ms);
    const auto t0 = std::chrono::steady_clock::now();
    co_await iv.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
    // Hold the task for more than three periods; the missed ticks then come
    // one after another instead of a period apart.
    std::this_thread::sleep_for(1000ms);
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) co_await iv.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 250ms);
    co_await iv.tick();  // the fourth lies in the future again
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1200ms);
  }());
}

TEST(Spawn, ContainsAndLogsATaskFailure) {
  asio::io_context io;
  std::vector<std::string> lines;
  log::set_observer([&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  runtime::spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("kaput");
    co_return;
  }(), "doomed");
  bool other_ran = false;
  runtime::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    other_ran = true;
    co_return;
  }(), "fine");
  io.run();
  log::set_observer(nullptr);
  EXPECT_TRUE(other_ran);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("doomed"), std::string::npos);
  EXPECT_NE(lines[0].find("kaput"), std::string::npos);
}

TEST(Watch, ChangedAndClosed) {
  asio::io_context io;
  run_on_io_thread(io, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::make_watch<int>(1);
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> seen;
    std::atomic<bool> finished{false};
    auto watcher = [&](runtime::WatchReceiver<int> r) -> asio::awaitable<void> {
      while (co_await r.changed()) seen.push_back(r.borrow());
      finished = true;
    };
    asio::co_spawn(ex, watcher(rx), asio::detached);
    co_await runtime::sleep_for(10ms);
    tx.send(2);
    co_await runtime::sleep_for(10ms);
    tx.send(3);
    co_await runtime::sleep_for(10ms);
    { auto gone = std::move(tx); }
    for (int i = 0; i < 100 && !finished; ++i) co_await runtime::sleep_for(5ms);
    EXPECT_TRUE(finished);
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  }());
}

TEST(Blocking, RunsOffTheRunTimeAndReturnsValuesAndErrors) {
  asio::io_context io;
  run_on_io_thread(io, [&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto id = co_await runtime::run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, caller);
    bool threw = false;
    try {
      co_await runtime::run_blocking([]() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Process, CapturesOutputAndInheritsNoDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::dup(1);
  auto r = runtime::run_process({"sh", "-c", "echo out; echo err >&2; ls /proc/self/fd; read x; echo rc=$?; exit 3"});
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->err, "err\n");
  // ls shows 0, 1, 2 and its own directory descriptor, nothing else; stdin is /dev/null.
  EXPECT_EQ(r->out, "out\n0\n1\n2\n3\nrc=1\n");
  auto missing = runtime::run_process({"definitely-not-a-command-vq"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto slow = runtime::run_process({"sleep", "5"}, {.timeout = 100ms});
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->term_signal, SIGKILL);
}

}  // namespace test_runtime
