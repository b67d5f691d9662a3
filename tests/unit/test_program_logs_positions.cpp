// The relay's positions in memory: when they reach the file, and what a
// restarted agent finds there.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "channel_test_support.hpp"
#include "channel_manager/log_positions.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "runtime/interval.hpp"

namespace test_program_logs_positions {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tavrine;
using namespace tavrine::parts::cc::program_logs;
using channel_test::read_file;
using channel_test::TempDir;

std::string record_text(const std::string& program_id, const std::string& micros, bool refresh = false) {
  return R"({"last_position":{")" + program_id + R"(":{"timestamp":")" + micros + R"("}},"refresh_tailing":)" +
         (refresh ? "true" : "false") + "}";
}

asio::awaitable<bool> eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000 && !condition(); ++i) co_await runtime::sleep_for(5ms);
  co_return condition();
}

// Line times and the positions they give (the time less 60 s, in microseconds).
constexpr const char* kT1 = "2024-01-01T00:01:00Z";
constexpr const char* kP1 = "1704067200000000";
constexpr const char* kT2 = "2024-01-01T00:01:05.5Z";
constexpr const char* kP2 = "1704067205500000";
constexpr const char* kT3 = "2024-01-01T00:02:00Z";

// One file per period for all programs together: the first delivered
// position is written at once, later ones (of any program) wait for the
// period; a flush writes what waits at once. The period is the store's, so
// an hour-long one makes "not yet" certain without timing anything.
TEST(PositionStore, WritesAtMostOneFilePerPeriodAndFlushesOnRequest) {
  TempDir tmp;
  auto store = std::make_shared<PositionStore>(tmp.path(), 1h);
  channel_test::run_async([&]() -> asio::awaitable<void> {
    co_await store->store_delivered("p1", kT1);
    EXPECT_TRUE(co_await eventually([&] { return store->writes() == 1 && store->unwritten() == 0; }));
    EXPECT_EQ(read_file(tmp.path() / "p1.json"), record_text("p1", kP1));

    co_await store->store_delivered("p1", kT2);
    co_await store->store_delivered("p2", kT3);
    co_await store->store_delivered("p1", "not a time");  // stores nothing
    EXPECT_EQ(store->unwritten(), 2u);
    // The users see the newest position at once; the file keeps the written one.
    auto p1 = co_await store->get("p1");
    EXPECT_TRUE(p1 && p1->get_timestamp("p1") == std::optional<std::string>(kP2));
    co_await runtime::sleep_for(100ms);
    EXPECT_EQ(store->writes(), 1u);
    EXPECT_EQ(read_file(tmp.path() / "p1.json"), record_text("p1", kP1));
    // A program first met through a delivered line had its file read (made) only.
    EXPECT_EQ(read_file(tmp.path() / "p2.json"), R"({"last_position":{},"refresh_tailing":false})");

    co_await store->flush("p1");
    EXPECT_EQ(read_file(tmp.path() / "p1.json"), record_text("p1", kP2));
    EXPECT_EQ(store->unwritten(), 1u);
    co_await store->flush_all();
    EXPECT_EQ(read_file(tmp.path() / "p2.json"), record_text("p2", "1704067260000000"));
    EXPECT_EQ(store->unwritten(), 0u);
    EXPECT_EQ(store->writes(), 3u);
  }());
}

// The writes made at once (a flag change here) count against the writer's
// period as well: a delivered position right after one waits, so the
// store's files are written at most once a period in all.
TEST(PositionStore, WritesMadeAtOnceDelayTheNextDeliveredPosition) {
  TempDir tmp;
  auto store = std::make_shared<PositionStore>(tmp.path(), 1h);
  channel_test::run_async([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await store->set_refresh_tailing("p1", true));
    EXPECT_EQ(store->writes(), 1u);
    co_await store->store_delivered("p2", kT1);
    co_await runtime::sleep_for(100ms);
    EXPECT_EQ(store->writes(), 1u);
    EXPECT_EQ(store->unwritten(), 1u);
    EXPECT_EQ(read_file(tmp.path() / "p2.json"), R"({"last_position":{},"refresh_tailing":false})");
    co_await store->flush_all();
    EXPECT_EQ(read_file(tmp.path() / "p2.json"), record_text("p2", kP1));
  }());
}

// A position that waits for its period is written without any later
// delivered line to wake the writer: at the latest a period after it is due.
TEST(PositionStore, AWaitingPositionIsWrittenWithoutFurtherLines) {
  TempDir tmp;
  auto store = std::make_shared<PositionStore>(tmp.path(), 200ms);
  channel_test::run_async([&]() -> asio::awaitable<void> {
    co_await store->store_delivered("p1", kT1);
    co_await store->store_delivered("p1", kT2);
    EXPECT_TRUE(co_await eventually([&] { return store->writes() == 2 && store->unwritten() == 0; }));
    EXPECT_EQ(read_file(tmp.path() / "p1.json"), record_text("p1", kP2));
    // Due again by now: the next delivered line is written in its own wake-up.
    co_await runtime::sleep_for(250ms);
    co_await store->store_delivered("p2", kT3);
    EXPECT_TRUE(co_await eventually([&] { return store->writes() == 3 && store->unwritten() == 0; }));
  }());
}

// While `refresh_tailing` is set, a delivered line moves no position, in
// memory or in the file; a flag change is written at once, and only a change.
TEST(PositionStore, HeldPositionsStayAndFlagChangesAreWrittenAtOnce) {
  TempDir tmp;
  auto store = std::make_shared<PositionStore>(tmp.path(), 1h);
  channel_test::run_async([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await store->set_refresh_tailing("p1", true));
    EXPECT_EQ(read_file(tmp.path() / "p1.json"), R"({"last_position":{},"refresh_tailing":true})");
    const auto writes = store->writes();
    EXPECT_TRUE(co_await store->set_refresh_tailing("p1", true));
    EXPECT_EQ(store->writes(), writes);
    co_await store->store_delivered("p1", kT1);
    auto p1 = co_await store->get("p1");
    EXPECT_TRUE(p1 && !p1->get_timestamp("p1"));
    EXPECT_EQ(store->unwritten(), 0u);
    EXPECT_TRUE(co_await store->set_refresh_tailing("p1", false));
    EXPECT_EQ(read_file(tmp.path() / "p1.json"), R"({"last_position":{},"refresh_tailing":false})");
  }());
}

// A restart (a new store over the same files) after lines were delivered but
// before their position was written finds the earlier position: tailing then
// sends those lines again, none is skipped.
TEST(PositionStore, RestartBeforeTheWriteSendsTheDeliveredLinesAgain) {
  TempDir tmp;
  auto before = std::make_shared<PositionStore>(tmp.path(), 1h);
  std::optional<std::string> found;
  channel_test::run_async([&]() -> asio::awaitable<void> {
    co_await before->store_delivered("p1", kT1);
    EXPECT_TRUE(co_await eventually([&] { return before->writes() == 1; }));
    co_await before->store_delivered("p1", kT2);  // delivered, not written
    EXPECT_EQ(before->unwritten(), 1u);

    auto after = std::make_shared<PositionStore>(tmp.path(), 1h);
    auto record = co_await after->get("p1");
    EXPECT_TRUE(record.ok());
    if (record.ok()) found = record->get_timestamp("p1");
  }());
  ASSERT_EQ(found, std::optional<std::string>(kP1));
  const auto position = parse_position(*found);
  ASSERT_TRUE(position);
  // Every line delivered since the written position is read again.
  for (const char* time : {kT1, kT2}) {
    const net::LogFrame frame{net::LogFrame::Stream::Stdout, std::string(time) + " again\n"};
    EXPECT_TRUE(read_log_line(frame, position)) << time;
  }
}

}  // namespace test_program_logs_positions
