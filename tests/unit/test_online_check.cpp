#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "parts/cc.hpp"
#include "runtime/interval.hpp"

namespace test_online_check {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tavrine;
using parts::cc::ChannelAndToken;
using parts::cc::cc_global::Mode;

namespace {

struct Script {
  std::mutex m;
  std::vector<bool> answers;  // consumed one per check; the last one repeats
  std::vector<std::chrono::steady_clock::time_point> calls;
  int online_hooks = 0;
};

parts::cc::OnlineCheckOptions options_for(Script& s, std::chrono::milliseconds period) {
  parts::cc::OnlineCheckOptions o;
  o.period = period;
  o.authenticate = [&s]() -> asio::awaitable<std::optional<ChannelAndToken>> {
    bool ok;
    {
      std::lock_guard l(s.m);
      s.calls.push_back(std::chrono::steady_clock::now());
      ok = s.answers.size() > 1 ? s.answers.front() : s.answers.back();
      if (s.answers.size() > 1) s.answers.erase(s.answers.begin());
    }
    if (!ok) co_return std::nullopt;
    co_return ChannelAndToken{"c", "t"};
  };
  o.on_online = [&s] {
    std::lock_guard l(s.m);
    ++s.online_hooks;
  };
  return o;
}

}  // namespace

TEST(OnlineCheck, ModeFollowsEachCheckAndEveryReturnOnlineRunsTheHook) {
  asio::io_context io;
  Script s;
  s.answers = {true, false, false, true, false, true, true};
  auto mode = runtime::make_shared_guarded<Mode>(Mode::Autonomous);
  std::vector<Mode> seen;
  asio::co_spawn(io, parts::cc::periodically_check_online_state(mode, options_for(s, 100ms)), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Look between checks: half a period after each one.
    co_await runtime::sleep_for(50ms);
    runtime::Interval looks(co_await asio::this_coro::executor, 100ms);
    for (int i = 0; i < 7; ++i) {
      co_await looks.tick();
      seen.push_back(*co_await mode->lock());
    }
    io.stop();
  }, asio::detached);
  io.run();
  using M = Mode;
  EXPECT_EQ(seen, (std::vector<M>{M::Online, M::Autonomous, M::Autonomous, M::Online, M::Autonomous, M::Online,
                                  M::Online}));
  EXPECT_EQ(s.online_hooks, 3);
}

TEST(OnlineCheck, MissedChecksAreMadeUpAfterTheModeWasHeld) {
  asio::io_context io;
  Script s;
  s.answers = {true};
  auto mode = runtime::make_shared_guarded<Mode>(Mode::Autonomous);
  std::size_t before_release = 0;
  std::chrono::steady_clock::time_point released;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    {
      // Another holder keeps the mode for about five periods.
      auto held = co_await mode->lock();
      asio::co_spawn(io, parts::cc::periodically_check_online_state(mode, options_for(s, 100ms)), asio::detached);
      co_await runtime::sleep_for(520ms);
      std::lock_guard l(s.m);
      before_release = s.calls.size();
      released = std::chrono::steady_clock::now();
    }
    co_await runtime::sleep_for(300ms);
    io.stop();
  }, asio::detached);
  io.run();
  // While held, the first check waited for the lock; then the missed ticks
  // come one after another instead of a period apart (a period apart, the
  // 150 ms after the release would hold two checks at most).
  EXPECT_EQ(before_release, 1u);
  std::size_t burst = 0;
  for (auto t : s.calls)
    if (t >= released && t < released + 150ms) ++burst;
  EXPECT_GE(burst, 4u);
}

}  // namespace test_online_check
