#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel_test_support.hpp"
#include "channel_manager/log_positions.hpp"

namespace test_log_positions {

using namespace tavrine;
using namespace tavrine::parts::cc::program_logs;
using channel_test::LogCapture;
using channel_test::read_file;
using channel_test::TempDir;
using channel_test::write_file;
namespace asio = boost::asio;

TEST(LogPositions, PositionIsLineTimeLessOneMinuteInMicroseconds) {
  struct Case {
    const char* time;
    std::optional<std::string> want;
  } cases[] = {
      {"1970-01-01T00:01:00.000123Z", "123"},
      {"1970-01-01T01:01:00.000123456+01:00", "123"},  // offset applied, below a microsecond dropped
      {"1970-01-01T00:00:59.999Z", "-1000"},            // toward earlier times
      {"1970-01-01T00:00:59.9999999Z", "-1"},
      {"1970-01-01T00:00:00Z", "-60000000"},
      {"1969-12-31T23:59:59.0000005Z", "-61000000"},
      {"1970-01-01T00:30:00-00:30", "3540000000"},
      {"2024-01-01T00:01:00Z", "1704067200000000"},
      {"2106-02-07T06:29:16Z", "4294967296000000"},  // past 32-bit seconds
      {"9999-12-31T23:59:59.999999Z", "253402300739999999"},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(position_for_line_time(c.time), c.want) << c.time;
}

TEST(LogPositions, LoadCreatesMissingFileAndDirectoryWithExactModes) {
  TempDir tmp;
  const auto dir = tmp.path() / "programs" / "log_positions";
  const mode_t old = ::umask(022);
  auto loaded = LogPositions::load("p1", dir);
  ::umask(old);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->last_position.empty());
  EXPECT_FALSE(loaded->refresh_tailing);
  EXPECT_EQ(read_file(dir / "p1.json"), R"({"last_position":{},"refresh_tailing":false})");
  EXPECT_EQ(channel_test::mode_of(dir / "p1.json"), 0640u);
  EXPECT_EQ(channel_test::mode_of(dir), 0750u);
  // Only the one file: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_EQ(LogPositions::load("p1", dir)->to_json_text(), loaded->to_json_text());
}

TEST(LogPositions, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  const auto dir = tmp.path() / "lp";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  LogPositions record;
  record.set_position("p1", "123");
  ASSERT_TRUE(record.save("p1", dir));
  EXPECT_EQ(channel_test::mode_of(dir), 0755u);
  EXPECT_EQ(read_file(dir / "p1.json"), R"({"last_position":{"p1":{"timestamp":"123"}},"refresh_tailing":false})");
  EXPECT_EQ(channel_test::mode_of(dir / "p1.json"), 0640u);
  // A file with another mode gets 0640 back on the next save.
  ::chmod((dir / "p1.json").c_str(), 0666);
  record.refresh_tailing = true;
  ASSERT_TRUE(record.save("p1", dir));
  EXPECT_EQ(channel_test::mode_of(dir / "p1.json"), 0640u);
  EXPECT_EQ(read_file(dir / "p1.json"), R"({"last_position":{"p1":{"timestamp":"123"}},"refresh_tailing":true})");
  EXPECT_EQ(record.get_timestamp("p1"), "123");
  EXPECT_EQ(record.get_timestamp("p2"), std::nullopt);
}

TEST(LogPositions, RefusedProgramIdsTouchNothing) {
  TempDir tmp;
  const auto dir = tmp.path() / "lp";
  const std::string ids[] = {"", ".", "..", "/", "a/b", "../x", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    EXPECT_FALSE(LogPositions::load(id, dir)) << id;
    EXPECT_FALSE(LogPositions::create().save(id, dir)) << id;
    Result<Unit> modified = Unit{};
    channel_test::run_async([&]() -> asio::awaitable<void> {
      modified = co_await modify_log_positions(id, [](LogPositions&) { return true; }, dir);
      co_await update_log_position(id, "2024-01-01T00:00:00Z", dir);
    }());
    EXPECT_FALSE(modified) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(LogPositions, UpdateStoresPositionAndKeepsFlag) {
  TempDir tmp;
  const auto dir = tmp.path();
  LogPositions flagged;
  flagged.refresh_tailing = true;
  ASSERT_TRUE(flagged.save("p2", dir));
  channel_test::run_async([&]() -> asio::awaitable<void> {
    co_await update_log_position("p1", "1970-01-01T00:01:00.000123Z", dir);
    co_await update_log_position("p2", "1970-01-01T00:00:59.999Z", dir);
  }());
  EXPECT_EQ(read_file(dir / "p1.json"), R"({"last_position":{"p1":{"timestamp":"123"}},"refresh_tailing":false})");
  EXPECT_EQ(read_file(dir / "p2.json"), R"({"last_position":{"p2":{"timestamp":"-1000"}},"refresh_tailing":true})");
}

TEST(LogPositions, UnparsableTimeIsLoggedAndStoresNothing) {
  TempDir tmp;
  const auto dir = tmp.path();
  LogCapture logs{std::string(kLogTarget)};
  channel_test::run_async([&]() -> asio::awaitable<void> {
    co_await update_log_position("p1", "yesterday", dir);
  }());
  EXPECT_TRUE(logs.has(log::Level::Debug, "Failed to parse log timestamp: yesterday")) << logs.dump();
  // The load created the file; nothing else was written.
  EXPECT_EQ(read_file(dir / "p1.json"), R"({"last_position":{},"refresh_tailing":false})");
}

TEST(LogPositions, UnreadableFilesFailToLoadAndAreReplacedByTheNextUpdate) {
  struct Case {
    const char* content;
    const char* error_part;
  } cases[] = {
      {R"({"last_position":{}})", "missing field `refresh_tailing`"},
      {R"({"refresh_tailing":true})", "missing field `last_position`"},
      {R"({"last_position":{},"refresh_tailing":true,"refresh_tailing":false})", "duplicate field `refresh_tailing`"},
      {R"({"last_position":{"p1":{"timestamp":1}},"refresh_tailing":true})", "`timestamp`"},
      {R"({"last_position":{},"refresh_tailing":"yes"})", "`refresh_tailing`"},
      {R"({"last_position":{},"refresh_tailing":false} x)", "parse error"},
      {R"({"last_position":{},"refr)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp.path() / "p1.json", c.content);
    auto loaded = LogPositions::load("p1", tmp.path());
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
    channel_test::run_async([&]() -> asio::awaitable<void> {
      co_await update_log_position("p1", "1970-01-01T00:01:00.000123Z", tmp.path());
    }());
    EXPECT_EQ(read_file(tmp.path() / "p1.json"),
              R"({"last_position":{"p1":{"timestamp":"123"}},"refresh_tailing":false})")
        << c.content;
  }
  // Blanks after the value and unknown members are fine.
  TempDir tmp;
  write_file(tmp.path() / "p1.json",
             "{\"x\":1,\"last_position\":{\"p1\":{\"timestamp\":\"5\",\"y\":2}},\"refresh_tailing\":true}\n ");
  auto loaded = LogPositions::load("p1", tmp.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->refresh_tailing);
  EXPECT_EQ(loaded->get_timestamp("p1"), "5");
}

// Many concurrent read-change-writes of one program's file, from several
// threads: no change is lost, the flag set in the middle survives every later
// position update, and a reader never finds the file empty or partial.
TEST(LogPositions, APathThatIsNoRegularFileFailsToLoadAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string error_end;
  };
  const std::vector<Case> cases = {
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, ": Is a directory"},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": Invalid argument"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto path = tmp.path() / "p1.json";
    c.make(path);
    std::promise<Result<LogPositions>> done;
    auto result = done.get_future();
    std::thread loader([&] { done.set_value(LogPositions::load("p1", tmp.path())); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the load waits for a writer";
      // A reader waiting on a FIFO goes on once a writer has opened it.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    loader.join();
    auto loaded = result.get();
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), "read " + path.string() + c.error_end) << c.what;
  }
}

TEST(LogPositions, ConcurrentChangesOfOneFileAreSerialised) {
  TempDir tmp;
  const auto dir = tmp.path();
  const auto file = dir / "p1.json";
  ASSERT_TRUE(LogPositions::load("p1", dir));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto parsed = LogPositions::from_json_text(read_file(file));
      ++reads;
      if (!parsed) ++bad_reads;
    }
  });
  constexpr int kIncrements = 150;
  constexpr int kPositionUpdates = 150;
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> pending{kIncrements + kPositionUpdates + 1};
    auto finish = [&](std::exception_ptr) { --pending; };
    for (int i = 0; i < kIncrements + kPositionUpdates; ++i) {
      if (i == (kIncrements + kPositionUpdates) / 2)
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          co_await modify_log_positions("p1", [](LogPositions& r) { return r.refresh_tailing = true; }, dir);
        }, finish);
      if (i % 2 == 0 && i / 2 < kIncrements) {
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          co_await modify_log_positions("p1", [](LogPositions& r) {
            const auto n = std::stoll(r.get_timestamp("counter").value_or("0"));
            r.set_position("counter", std::to_string(n + 1));
            return true;
          }, dir);
        }, finish);
      } else {
        asio::co_spawn(ex, update_log_position("p1", "2024-01-01T00:01:00Z", dir), finish);
      }
    }
    while (pending > 0) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  stop = true;
  reader.join();
  auto final_record = LogPositions::load("p1", dir);
  ASSERT_TRUE(final_record) << final_record.error();
  EXPECT_TRUE(final_record->refresh_tailing);
  EXPECT_EQ(final_record->get_timestamp("counter"), std::to_string(kIncrements));
  EXPECT_EQ(final_record->get_timestamp("p1"), "1704067200000000");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

}  // namespace test_log_positions
