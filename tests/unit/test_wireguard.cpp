#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>

#include "parts/cc/wireguard.hpp"
#include "runtime/interval.hpp"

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
// that still gets a run of its own.
TEST(WireguardRefreshRunner, RunsOneAtATimeAndOnceMoreForRequestsMeanwhile) {
  asio::io_context io;
  int active = 0, most = 0, started = 0;
  auto runner = wg::RefreshRunner::create_with([&]() -> asio::awaitable<void> {
    most = std::max(most, ++active);
    ++started;
    co_await runtime::sleep_for(20ms);
    --active;
  });
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    runner->request(ex);
    co_await runtime::sleep_for(1ms);  // expires before the run's 20 ms: the run is going
    EXPECT_EQ(started, 1);
    for (int task = 0; task < 3; ++task)
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        for (int k = 0; k < 5; ++k) {
          runner->request(co_await asio::this_coro::executor);
          co_await runtime::sleep_for(100us);
        }
      }, asio::detached);
    while (runner->completed() < 2) co_await runtime::sleep_for(1ms);
    co_await runtime::sleep_for(30ms);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(runner->completed(), 2u);
    runner->request(ex);
    while (runner->completed() < 3) co_await runtime::sleep_for(1ms);
    EXPECT_EQ(started, 3);
    done = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(most, 1);
}

}  // namespace

}  // namespace test_wireguard
