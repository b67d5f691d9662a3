// The start, stop and remove command handlers up to the Engine: reading the
// command's data, and the lines each logs when no Engine client can be built.
// (The commands on real containers are the end-to-end deployment tests.)
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "parts/cc/program_control.hpp"
#include "runtime/async_mutex.hpp"
#include "support/await_in_test.hpp"
#include "util/log.hpp"

namespace test_program_control {

using namespace tavrine;
namespace pc = tavrine::parts::cc::program_control;
using nlohmann::json;
using tavrine::parts::cc::cc_global::LogRefresh;
using tavrine::parts::cc::cc_global::RefreshProgramLogs;

namespace {

boost::asio::awaitable<int> ran(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}

}  // namespace

TEST(ProgramControl, ReadsTheProgramId) {
  struct Case {
    json data;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {{{"programId", "p1"}}, "p1"},
      {{{"programId", "p1"}, {"other", 5}}, "p1"},
      {json::array({"p1"}), "p1"},
      {json::parse(R"({"programId":"a","programId":"b"})"), "b"},
      {nullptr, std::nullopt},
      {5, std::nullopt},
      {"p1", std::nullopt},
      {true, std::nullopt},
      {json::object(), std::nullopt},
      {{{"programId", 5}}, std::nullopt},
      {{{"programId", nullptr}}, std::nullopt},
      {json::array(), std::nullopt},
      {json::array({"a", "b"}), std::nullopt},
      {json::array({5}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pc::read_program_id(c.data), c.id) << c.data.dump();
}

TEST(ProgramControl, EachCommandSaysWhatItCouldNotDo) {
  const char* old_host = ::getenv("DOCKER_HOST");
  const std::string saved = old_host ? old_host : "";
  ::setenv("DOCKER_HOST", "unix:///nonexistent/vq-program-control.sock", 1);

  std::mutex m;
  std::vector<std::pair<log::Level, std::string>> lines;
  log::set_observer([&](log::Level level, std::string_view target, std::string_view msg) {
    std::lock_guard g(m);
    if (target == pc::kLogTarget) lines.emplace_back(level, std::string(msg));
  });
  using Handler = std::function<boost::asio::awaitable<void>(json, RefreshProgramLogs)>;
  const Handler stop = [](json d, RefreshProgramLogs r) { return pc::handle_stop_program_message(std::move(d), r); };
  const Handler start = [](json d, RefreshProgramLogs r) { return pc::handle_start_program_message(std::move(d), r); };
  const Handler remove = [](json d, RefreshProgramLogs r) {
    return pc::handle_remove_program_message(std::move(d), r);
  };
  const std::string no_client = "Could not create Docker client to ";
  struct Case {
    const char* what;
    const Handler& handler;
    json data;
    std::vector<std::pair<log::Level, std::string>> expected;  // a line ending in ": " is a prefix
  };
  const std::vector<Case> cases = {
      {"stop, null data", stop, nullptr,
       {{log::Level::Error, "Got an advisory to stop a program but could not deserialize the request."}}},
      {"start, numeric id", start, {{"programId", 5}},
       {{log::Level::Error, "Got an advisory to start a program but could not deserialize the request."}}},
      {"remove, array of two", remove, json::array({"a", "b"}),
       {{log::Level::Error, "Got an advisory to remove a docker program but could not deserialize the request."}}},
      {"stop", stop, {{"programId", "p1"}},
       {{log::Level::Info, "Attempting to stop program 'p1'."},
        {log::Level::Error, no_client + "stop program 'p1': "}}},
      {"start, array form", start, json::array({"p1"}),
       {{log::Level::Info, "Attempting to start program 'p1'."},
        {log::Level::Error, no_client + "start program 'p1': "}}},
      {"remove", remove, {{"programId", "p1"}}, {{log::Level::Error, no_client + "remove program 'p1': "}}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(m);
      lines.clear();
    }
    auto refresh = runtime::make_shared_guarded<LogRefresh>(LogRefresh::UpToDate);
    vqtest::await_in_test(ran(c.handler(c.data, refresh)));
    std::lock_guard g(m);
    ASSERT_EQ(lines.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].first, c.expected[i].first) << c.what;
      const auto& want = c.expected[i].second;
      if (want.ends_with(": "))
        EXPECT_TRUE(lines[i].second.starts_with(want) && lines[i].second.size() > want.size())
            << c.what << ": " << lines[i].second;
      else
        EXPECT_EQ(lines[i].second, want) << c.what;
    }
  }
  log::set_observer(nullptr);
  if (old_host)
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  else
    ::unsetenv("DOCKER_HOST");
}

}  // namespace test_program_control
