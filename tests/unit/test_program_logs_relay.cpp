#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "parts/cc/program_logs/docker_access.hpp"
#include "parts/cc/program_logs/supervisor.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "parts/cc/program_state.hpp"
#include "runtime/interval.hpp"
#include "util/log.hpp"
#include "channel_test_support.hpp"
#include "support/engine.hpp"
#include "support/loopback_http_server.hpp"

namespace test_program_logs_relay {

namespace asio = boost::asio;
using namespace tavrine;
using namespace tavrine::parts::cc;
using namespace tavrine::parts::cc::program_logs;
using net::LogFrame;
namespace api = tavrine::parts::api;

TEST(TailLogLine, FramesBecomeLinesOrAreDropped) {
  const auto t0 = util::parse_rfc3339("2025-03-01T09:30:05.000000500Z");
  struct Case {
    LogFrame::Stream stream;
    std::string data;
    std::optional<util::Timestamp> after;
    std::optional<std::pair<std::string, std::string>> want;  // time text, text
  } cases[] = {
      {LogFrame::Stream::Stdout, "2025-03-01T09:30:05.1Z hello world\n", {}, {{"2025-03-01T09:30:05.1Z", "hello world\n"}}},
      {LogFrame::Stream::Stderr, "2025-03-01T09:30:05Z  two blanks", {}, {{"2025-03-01T09:30:05Z", " two blanks"}}},
      {LogFrame::Stream::Stdout, "2025-03-01T09:30:05Z ", {}, {{"2025-03-01T09:30:05Z", ""}}},
      {LogFrame::Stream::Stdout, "2025-03-01T09:30:05Z a\xff" "b", {}, {{"2025-03-01T09:30:05Z", "a\xef\xbf\xbd" "b"}}},
      {LogFrame::Stream::Stdin, "2025-03-01T09:30:05Z in", {}, {}},
      {LogFrame::Stream::Console, "2025-03-01T09:30:05Z tty", {}, {}},
      {LogFrame::Stream::Stdout, "2025-03-01T09:30:05Z", {}, {}},
      {LogFrame::Stream::Stdout, "yesterday hello", {}, {}},
      // Strictly later than the position, to the nanosecond.
      {LogFrame::Stream::Stdout, "2025-03-01T09:30:05.000000500Z same", t0, {}},
      {LogFrame::Stream::Stdout, "2025-03-01T09:30:05.0000005Z earlier", t0, {}},
      {LogFrame::Stream::Stdout, "2025-03-01T09:30:05.000000501Z later", t0, {{"2025-03-01T09:30:05.000000501Z", "later"}}},
      {LogFrame::Stream::Stdout, "2025-03-01T10:30:05+01:00 same instant", t0, {}},
  };
  for (const auto& c : cases) {
    auto line = read_log_line(LogFrame{c.stream, c.data}, c.after);
    ASSERT_EQ(line.has_value(), c.want.has_value()) << c.data;
    if (!line) continue;
    EXPECT_EQ(line->time_text, c.want->first);
    EXPECT_EQ(line->text, c.want->second);
  }
}

TEST(TailPosition, StoredTextsAndTheEnginesSince) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;  // as logged
    std::int32_t since;
  } cases[] = {
      {"1740821405123456", 1740821405, 1740821345},
      {"123", 0, -60},
      {"-1000", 0, -60},  // truncated toward zero
      {"-1000001", -1, -61},
      {"9223372036854775807", 9223372036854, 2147483647},
      {"-9223372036854775808", -9223372036854, -2147483647 - 1},
      {"", {}, 0},
      {"12x", {}, 0},
      {"+12", {}, 0},
      {" 12", {}, 0},
      {"99999999999999999999", {}, 0},
  };
  for (const auto& c : cases) {
    auto p = parse_position(c.text);
    ASSERT_EQ(p.has_value(), c.seconds.has_value()) << c.text;
    if (!p) continue;
    EXPECT_EQ(position_seconds(*p), *c.seconds) << c.text;
    EXPECT_EQ(since_for(*p, 60), c.since) << c.text;
  }
}

TEST(ProgramContainers, NamesAndFirstEntryWins) {
  std::vector<net::ContainerSummary> list(4);
  list[0].names = {"//abc"};
  list[0].state = "running";
  list[0].created = 10;
  list[1].names = {"/abc"};
  list[1].state = "exited";
  list[2].names = {"/nostate"};
  list[3].state = "running";  // no name
  auto map = container_map(list);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("abc").state, "running");
  EXPECT_EQ(map.at("abc").created, 10);
}

TEST(ProgramState, OverviewInListOrderWithExactBody) {
  std::vector<api::DeviceProgram> programs{{"p2", "Two", {}}, {"p1", "One \"q\"", true}, {"p3", "Three", {}}};
  ContainerMap containers{{"p1", {1700000000, "p1", "running"}},
                          {"p2", {std::nullopt, "p2", "exited"}},
                          {"stray", {5, "stray", "running"}}};
  auto overview = program_state::build_overview(programs, containers);
  EXPECT_EQ(program_state::to_json(overview).dump(),
            R"({"programs":[{"id":"p2","name":"Two","state":"exited","createdAt":null},)"
            R"({"id":"p1","name":"One \"q\"","state":"running","createdAt":1700000000},)"
            R"({"id":"p3","name":"Three","state":"not-deployed","createdAt":null}]})");
  EXPECT_EQ(program_state::to_json(program_state::build_overview({}, containers)).dump(), R"({"programs":[]})");
}

// The command link holds ConnectionMode while a requested report runs, so a
// cloud that never answers must not hold the report for long; an answer other
// than 200 is logged with its code and body.
TEST(ProgramState, ReportIsBoundedInTimeAndARejectionIsLogged) {
  struct Case {
    vqtest::Reply reply;
    bool logged;
  };
  const Case cases[] = {
      {vqtest::Reply::hang(), false},
      {vqtest::Reply(500, "store down"), true},
  };
  for (const auto& c : cases) {
    channel_test::TempDir tmp;
    vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest&) { return c.reply; });
    const auto config_path = tmp.path() / "default.yml";
    channel_test::write_file(config_path, "agent_id: agent-7\nagent_secret: s3cret-value\n");
    program_state::ReportOptions options;
    options.base_url = server.base_url();
    options.config_path = config_path;
    options.timeout = std::chrono::milliseconds(300);
    program_state::ProgramOverviewResponse response{{{"p1", "One", "running", 17}}};
    channel_test::LogCapture logs{std::string(program_state::kLogTarget)};
    const auto started = std::chrono::steady_clock::now();
    channel_test::run_async([&]() -> asio::awaitable<void> {
      auto pushed = co_await program_state::push_local_programs_state_to_cloud(response, options);
      EXPECT_FALSE(pushed);
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(logs.has(log::Level::Error,
                       "VQR-E10011 - Cannot notify the server of the local system state.. store down"),
              c.logged)
        << logs.dump();
  }
}

namespace {

struct Capture {
  std::mutex m;
  std::vector<std::string> lines;
  Capture() {
    log::set_observer([this](log::Level l, std::string_view target, std::string_view msg) {
      if (target != kSupervisorLogTarget && target != program_logs::kLogTarget) return;
      std::lock_guard g(m);
      lines.push_back(std::string(log::level_name(l)) + " " + std::string(msg));
    });
  }
  ~Capture() { log::set_observer(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard g(m);
    return std::exchange(lines, {});
  }
  std::size_t count(const std::string& line) {
    std::lock_guard g(m);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

std::atomic<bool> programs_fail{true};
std::atomic<int> programs_asked{0};

asio::awaitable<net::DockerResult<ContainerMap>> no_containers() { co_return ContainerMap{}; }
asio::awaitable<std::optional<std::vector<api::DeviceProgram>>> fake_programs() {
  ++programs_asked;
  if (programs_fail) co_return std::nullopt;
  co_return std::vector<api::DeviceProgram>{};
}

}  // namespace

TEST(ProgramLogSupervisor, StartsStopsAndRestartsTheLogTask) {
  Capture capture;
  programs_fail = true;
  programs_asked = 0;
  asio::io_context io(2);
  auto mode = runtime::make_shared_guarded<cc_global::Mode>(cc_global::Mode::Online);
  auto refresh = runtime::make_shared_guarded<cc_global::LogRefresh>(cc_global::LogRefresh::UpToDate);
  auto manager = runtime::make_shared_guarded<channel_manager::manager::ChannelManager>(nullptr);
  SupervisorOptions options;
  options.log_task.list_containers = no_containers;
  options.log_task.get_device_programs = fake_programs;

  const std::string refresh_shutdown =
      "DEBUG Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or "
      "starting of programs";
  std::vector<std::string> first, second, third;
  bool done = false;
  // Literals only: no temporaries with destructors in a co_await expression (g++ 12).
  auto wait_for = [&](const char* line) -> asio::awaitable<void> {
    for (int i = 0; i < 400 && capture.count(line) < 1; ++i) co_await runtime::sleep_for(std::chrono::milliseconds(10));
  };
  auto set_refresh = [&]() -> asio::awaitable<void> {
    auto r = co_await refresh->lock();
    *r = cc_global::LogRefresh::RefreshRequested;
  };
  auto scenario = [&]() -> asio::awaitable<void> {
    auto supervisor = send_program_logs(mode, manager, refresh, options);
    asio::co_spawn(io, std::move(supervisor), asio::detached);
    // The programs cannot be read: the log task ends by itself.
    co_await wait_for("ERROR Could not get remote state, so didn't start program logging.");
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
    programs_fail = false;
    first = capture.take();
    // A refresh finds it ended: no shutdown line, only the restart line.
    co_await set_refresh();
    co_await wait_for("INFO Starting fetching and sending program logs for any active program channels.");
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
    second = capture.take();
    // A running log task is shut down, then started again.
    co_await set_refresh();
    co_await wait_for("INFO Starting fetching and sending program logs for any active program channels.");
    {
      auto m = co_await mode->lock();
      *m = cc_global::Mode::Autonomous;
    }
    co_await wait_for("DEBUG Program logs task stopped gracefully.");
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
    third = capture.take();
    done = true;
    io.stop();
  };
  asio::co_spawn(io, scenario(), asio::detached);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "INFO Starting fetching and sending program logs for any active program channels.",
                       "ERROR Could not get remote state, so didn't start program logging."}));
  EXPECT_EQ(second, (std::vector<std::string>{
                        "DEBUG Program logs task stopped gracefully and will be restarted.",
                        "INFO Starting fetching and sending program logs for any active program channels."}));
  EXPECT_EQ(third, (std::vector<std::string>{
                       refresh_shutdown,
                       "DEBUG Shutdown signal received for program logs, exiting.",
                       "INFO Stopped fetching and sending program logs.",
                       "DEBUG Program logs task stopped gracefully and will be restarted.",
                       "INFO Starting fetching and sending program logs for any active program channels.",
                       "DEBUG Sent shutdown signal to program logs task.",
                       "DEBUG Shutdown signal received for program logs, exiting.",
                       "INFO Stopped fetching and sending program logs.",
                       "DEBUG Program logs task stopped gracefully."}));
  EXPECT_EQ(programs_asked, 3);
}

namespace {

std::string tailed_container;

asio::awaitable<net::DockerResult<ContainerMap>> one_container() {
  co_return ContainerMap{{tailed_container, {1, tailed_container, "running"}}};
}
asio::awaitable<std::optional<std::vector<api::DeviceProgram>>> listed_twice() {
  co_return std::vector<api::DeviceProgram>{
      {tailed_container, "Twice", {}}, {"vqtest-no-container", "None", {}}, {tailed_container, "Twice", {}}};
}

}  // namespace

// A program listed twice is tailed once, a program without a container not at
// all; a stop is seen while a tailer waits, and the log task ends only after
// its tailers have ended.
TEST(ProgramLogTask, OneTailerPerProgramAndTheTaskOutlivesItsTailers) {
  if (!std::filesystem::exists(vqtest::kEngineSocket)) GTEST_SKIP() << "no Docker Engine";
  tailed_container = "vqtest-logtask-" + std::to_string(::getpid());
  vqtest::shell("docker rm -f " + tailed_container + " >/dev/null 2>&1");
  const auto id = vqtest::shell("docker run -d --name " + tailed_container +
                                " --network host vqr-test/busybox:latest sleep 300");
  ASSERT_EQ(id.size(), 64u) << id;
  channel_test::TempDir tmp;
  // A stored position for both programs: each tailer that starts says so and then waits.
  for (const std::string& pid : {tailed_container, std::string("vqtest-no-container")})
    channel_test::write_file(tmp.path() / (pid + ".json"),
                             R"({"last_position":{")" + pid + R"(":{"timestamp":"1700000000000000"}},"refresh_tailing":false})");
  LogTaskOptions options;
  options.list_containers = one_container;
  options.get_device_programs = listed_twice;
  options.tail.positions_dir = tmp.path();
  options.tail.backtrack_wait = std::chrono::hours(1);
  auto manager = runtime::make_shared_guarded<channel_manager::manager::ChannelManager>(nullptr);
  Capture capture;
  const std::string backtracking =
      "DEBUG Backtracking logs for program_id: " + tailed_container + " with the position timestamp: 1700000000";
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::make_watch(false);
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto task = start_program_logs(manager, std::move(rx), options);
    asio::co_spawn(ex, std::move(task), [ended](std::exception_ptr) { *ended = true; });
    for (int i = 0; i < 1000 && capture.count(backtracking) < 1; ++i)
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    co_await runtime::sleep_for(std::chrono::milliseconds(300));
    tx.send(true);
    for (int i = 0; i < 1000 && !*ended; ++i) co_await runtime::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*ended);
  }());
  vqtest::shell("docker rm -f " + tailed_container + " >/dev/null 2>&1");
  EXPECT_EQ(capture.take(), (std::vector<std::string>{
                                "INFO Starting fetching and sending program logs for any active program channels.",
                                backtracking,
                                "DEBUG Shutdown signal received for program logs, exiting.",
                                "DEBUG Cancellation signal received for program logs.",
                                "INFO Stopped fetching and sending program logs."}));
}

}  // namespace test_program_logs_relay
