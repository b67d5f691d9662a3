#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/cc/wireguard.hpp"
#include "runtime/interval.hpp"
#include "runtime/watch.hpp"

namespace test_wireguard {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tavrine;
namespace wg = parts::cc::wireguard;

namespace {

std::tm at(int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(WireguardQuietWindow, FiveToThreeMinutesPastFiveLocalTime) {
  const struct {
    std::tm time;
    bool quiet;
  } cases[] = {
      {at(5, 0, 0), true},   {at(5, 1, 30), true},   {at(5, 2, 59), true}, {at(5, 3, 0), false},
      {at(4, 59, 59), false}, {at(17, 1, 0), false}, {at(0, 0, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wg::in_quiet_window(c.time), c.quiet) << c.time.tm_hour << ":" << c.time.tm_min;
}

TEST(WireguardConfigResponse, DecodesOnlyAnObjectWithATextMember) {
  EXPECT_EQ(wg::decode_config_response(R"({"wireguardConfigFile":"W0ludGVyZmFjZV0K","x":1})").value(),
            "W0ludGVyZmFjZV0K");
  for (const char* bad : {"", "[]", "null", R"({"wireguardConfigFile":null})", R"({"wireguardConfigFile":5})",
                          R"({"other":"x"})", "{not json"}) {
    EXPECT_FALSE(wg::decode_config_response(bad).ok()) << bad;
  }
}

TEST(WireguardConfigFile, NameAndDirectory) {
  wg::WireguardOptions options;
  EXPECT_EQ(wg::config_file(options), "/etc/wireguard/velquor0.conf");
  options.interface_name = "vqt1";
  options.config_dir = "/tmp/x";
  EXPECT_EQ(wg::config_file(options), "/tmp/x/vqt1.conf");
}

// Requests from several tasks while a run is going: never two runs at once,
// the requests made meanwhile fold into one run after it, and a request after
// that still gets a run of its own. Each run lasts until the test lets it end.
TEST(WireguardRefreshRunner, RunsOneAtATimeAndOnceMoreForRequestsMeanwhile) {
  asio::io_context io;
  int active = 0, most = 0, started = 0;
  auto watch = runtime::make_watch<int>(0);
  auto& release = watch.first;
  auto runner = wg::RefreshRunner::create_with([&]() -> asio::awaitable<void> {
    most = std::max(most, ++active);
    ++started;
    auto rx = release.subscribe();
    co_await rx.changed();
    --active;
  });
  auto until = [](std::function<bool()> done) -> asio::awaitable<void> {
    while (!done()) co_await runtime::sleep_for(1ms);
  };
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    runner->request(ex);
    std::function<bool()> first_started = [&] { return started == 1; };
    co_await until(first_started);
    int asked = 0;
    for (int task = 0; task < 3; ++task)
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        for (int k = 0; k < 5; ++k) {
          runner->request(co_await asio::this_coro::executor);
          ++asked;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      }, asio::detached);
    std::function<bool()> all_asked = [&] { return asked == 15; };
    co_await until(all_asked);
    EXPECT_EQ(started, 1);
    release.send(1);
    std::function<bool()> second_started = [&] { return started == 2; };
    co_await until(second_started);
    release.send(2);
    std::function<bool()> two_done = [&] { return runner->completed() == 2; };
    co_await until(two_done);
    co_await runtime::sleep_for(20ms);
    EXPECT_EQ(started, 2);
    runner->request(ex);
    std::function<bool()> third_started = [&] { return started == 3; };
    co_await until(third_started);
    release.send(3);
    std::function<bool()> three_done = [&] { return runner->completed() == 3; };
    co_await until(three_done);
    finished = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(started, 3);
}

}  // namespace

}  // namespace test_wireguard
