#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_list.hpp"

namespace test_wait_list {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tavrine::runtime::WaitList;

namespace {

// One step of a scenario. After each step the io thread runs whatever became
// ready; nothing may have resumed inside the step itself.
enum class Op {
  Wait,        // waiter `who` starts waiting
  WaitOrTimer, // waiter `who` waits, raced against a short timer with ||
  NotifyOne,   // `woke`: what notify_one() must return
  NotifyAll,
  Cancel,      // a terminal cancellation for waiter `who`
  NotifyOneThenCancel,  // `who` is cancelled after the notify, before it resumes
  Destroy,     // the list goes away with its waiters
};

struct Step {
  Op op;
  int who = -1;
  bool woke = true;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> resumed;  // in resumption order
  std::size_t left;                  // waiters still listed at the end
};

asio::awaitable<void> waiter(WaitList& list, std::vector<std::string>& log, int who, bool race_timer) {
  try {
    if (race_timer) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      auto raced = list.wait() || timer.async_wait(asio::use_awaitable);
      auto winner = co_await std::move(raced);
      log.push_back(std::to_string(who) + (winner.index() == 0 ? " woken" : " timed out"));
    } else {
      co_await list.wait();
      log.push_back(std::to_string(who) + " woken");
    }
  } catch (const boost::system::system_error& e) {
    log.push_back(std::to_string(who) + (e.code() == asio::error::operation_aborted ? " aborted" : " failed"));
  }
}

}  // namespace

TEST(WaitList, ServesWaitersAsTheTableSays) {
  using enum Op;
  const std::vector<Case> cases = {
      {"notify_one wakes in arrival order",
       {{Wait, 0}, {Wait, 1}, {Wait, 2}, {NotifyOne}, {NotifyOne}, {NotifyOne}},
       {"0 woken", "1 woken", "2 woken"},
       0},
      {"notify_all wakes everyone waiting, oldest first",
       {{Wait, 0}, {Wait, 1}, {Wait, 2}, {NotifyAll}},
       {"0 woken", "1 woken", "2 woken"},
       0},
      {"a notify before the wait is not remembered",
       {{NotifyOne, -1, false}, {NotifyAll}, {Wait, 0}},
       {},
       1},
      {"a notify after the wait wakes it",
       {{NotifyOne, -1, false}, {Wait, 0}, {NotifyOne}, {NotifyOne, -1, false}},
       {"0 woken"},
       0},
      {"a cancelled waiter leaves and the next notify reaches the next one",
       {{Wait, 0}, {Wait, 1}, {Wait, 2}, {Cancel, 1}, {NotifyOne}, {NotifyOne}, {NotifyOne, -1, false}},
       {"1 aborted", "0 woken", "2 woken"},
       0},
      {"cancelling the oldest hands the next notify to the second",
       {{Wait, 0}, {Wait, 1}, {Cancel, 0}, {NotifyOne}},
       {"0 aborted", "1 woken"},
       0},
      {"a waiter woken before its cancellation keeps the wake-up",
       {{Wait, 0}, {Wait, 1}, {NotifyOneThenCancel, 0}, {NotifyOne}},
       {"0 woken", "1 woken"},
       0},
      {"a cancellation after the wake-up changes nothing",
       {{Wait, 0}, {NotifyOne}, {Cancel, 0}, {Wait, 1}, {NotifyOne}},
       {"0 woken", "1 woken"},
       0},
      {"a wait raced against a timer leaves the list when the timer wins",
       {{Wait, 0}, {WaitOrTimer, 1}, {Wait, 2}, {NotifyOne}, {NotifyOne}, {NotifyOne, -1, false}},
       {"1 timed out", "0 woken", "2 woken"},
       0},
      {"destroying the list aborts its waiters in order",
       {{Wait, 0}, {Wait, 1}, {Wait, 2}, {Cancel, 1}, {Destroy}},
       {"1 aborted", "0 aborted", "2 aborted"},
       0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto list = std::make_unique<WaitList>();
    std::vector<std::string> log;
    std::vector<asio::cancellation_signal> signals(3);
    auto settle = [&] {
      io.restart();
      io.poll();
    };
    for (const auto& s : c.steps) {
      const std::size_t before = log.size();
      // Each step runs on the io thread, as the agent's tasks do: there a
      // cancellation reaches the waiter at once, not through the queue.
      asio::post(io, [&] {
        switch (s.op) {
          case Wait:
          case WaitOrTimer:
            asio::co_spawn(io, waiter(*list, log, s.who, s.op == WaitOrTimer),
                           asio::bind_cancellation_slot(signals[s.who].slot(), asio::detached));
            break;
          case NotifyOne:
            EXPECT_EQ(list->notify_one(), s.woke);
            break;
          case NotifyAll:
            list->notify_all();
            break;
          case Cancel:
            signals[s.who].emit(asio::cancellation_type::terminal);
            break;
          case NotifyOneThenCancel:
            EXPECT_TRUE(list->notify_one());
            signals[s.who].emit(asio::cancellation_type::terminal);
            break;
          case Destroy:
            list.reset();
            break;
        }
        EXPECT_EQ(log.size(), before) << "resumed inside the call";
      });
      settle();
      if (s.op == WaitOrTimer) {
        // The timer is the only thing that can end this wait.
        for (int i = 0; i < 10'000 && log.size() == before; ++i) io.run_one_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_EQ(log, c.resumed);
    EXPECT_EQ(list ? list->size() : 0, c.left);
    // Whatever still waits is aborted with the list, before the io_context goes.
    list.reset();
    settle();
  }
}

}  // namespace test_wait_list
