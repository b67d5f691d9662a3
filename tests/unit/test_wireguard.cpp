#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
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

// Requests from many threads while runs are going: never two runs at once,
// and every request is followed by a run that starts after it.
TEST(WireguardRefreshRunner, RunsOneAtATimeAndOnceMoreForRequestsMeanwhile) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context io(4);
    std::atomic<int> active{0}, most{0}, started{0};
    auto runner = wg::RefreshRunner::create_with([&]() -> asio::awaitable<void> {
      const int now = ++active;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++started;
      co_await runtime::sleep_for(200us);
      --active;
    });
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    std::vector<std::thread> askers;
    for (int i = 0; i < 3; ++i)
      askers.emplace_back([&] {
        for (int k = 0; k < 5; ++k) runner->request(io.get_executor());
      });
    for (auto& t : askers) t.join();
    const int asked_before_last = started.load();
    // A request after all of the above must still lead to a run of its own.
    runner->request(io.get_executor());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Done once nothing runs and the last request has been served.
      if (active.load() == 0 && runner->completed() == static_cast<std::uint64_t>(started.load()) &&
          started.load() > asked_before_last)
        break;
      std::this_thread::sleep_for(100us);
    }
    work.reset();
    for (auto& t : threads) t.join();
    ASSERT_EQ(most.load(), 1) << "round " << round;
    ASSERT_GT(started.load(), asked_before_last) << "round " << round;
    // 16 requests never make more than one run and one follow-up per run in progress.
    ASSERT_LE(started.load(), 16) << "round " << round;
    ASSERT_GE(started.load(), 1);
  }
}

}  // namespace

}  // namespace test_wireguard
