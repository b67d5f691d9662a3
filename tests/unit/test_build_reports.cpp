#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "parts/api/add_build_log.hpp"
#include "support/await_in_test.hpp"
#include "support/fake_device.hpp"
#include "support/loopback_http_server.hpp"

namespace test_build_reports {

using namespace tavrine;
namespace bl = tavrine::parts::api::add_build_log;
using vqtest::LogCapture;
using vqtest::LogRecord;
using vqtest::LoopbackHttpServer;
using vqtest::Reply;
using Level = log::Level;

namespace {

constexpr const char* kTarget = "tavrine::parts::api::add_build_log";
const std::string kAddLog = "/agent/authenticated/builds/add-log";
const std::string kFailed = "/agent/authenticated/builds/set-status/failed";
const std::string kCompleted = "/agent/authenticated/builds/set-status/completed";

LogRecord info(std::string m) { return {Level::Info, kTarget, std::move(m)}; }
LogRecord error(std::string m) { return {Level::Error, kTarget, std::move(m)}; }

}  // namespace

// Error and info lines against a cloud that takes the line, refuses it, or
// never answers it; and which status calls follow.
TEST(BuildReports, BuildLogLineTable) {
  struct Case {
    const char* name;
    bool is_error;
    Reply add_log;  // the cloud's answer to the line; the failed status always gets 200
    bool ok;
    std::vector<std::string> calls;
    std::vector<LogRecord> lines;
  };
  const Case cases[] = {
      {"info, 200", false, Reply(200, "{}"), true, {kAddLog}, {info("Informed cloud of build log message: Done.")}},
      {"error, 200", true, Reply(200, "{}"), true, {kAddLog, kFailed},
       {info("Informed cloud of build log message: Done."), info("Informed cloud of build deployment failure.")}},
      {"info, 500", false, Reply(500, "boom"), true, {kAddLog},
       {error("Could not inform cloud of build log message; 500, boom: Done.")}},
      // The failed status follows only an error line that the cloud took.
      {"error, 500", true, Reply(500, "boom"), true, {kAddLog},
       {error("Could not inform cloud of build log message; 500, boom: Done.")}},
      {"error, 404", true, Reply(404, "no such build"), true, {kAddLog},
       {error("Could not inform cloud of build log message; 404, no such build: Done.")}},
      {"info, 500 with a body that is not text", false, Reply(500, "\xff\xfe"), true, {kAddLog},
       {error("Could not inform cloud of build log message; 500, : Done.")}},
      {"info, no answer", false, Reply::close(), false, {kAddLog}, {}},
      {"error, no answer", true, Reply::close(), false, {kAddLog}, {}},
  };
  for (const auto& c : cases) {
    vqtest::FakeDevice device;
    LoopbackHttpServer server([&](const vqtest::RecordedRequest& r) {
      return r.target == kAddLog ? c.add_log : Reply(200, "");
    });
    LogCapture logs({kTarget});
    const auto r = vqtest::await_in_test(
        bl::add_log_to_build_deployment("b-42", "Done.", c.is_error, server.base_url(), device.config_path));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(server.targets(), c.calls) << c.name;
    EXPECT_EQ(logs.records(), c.lines) << c.name;

    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty()) << c.name;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, std::string(R"({"buildId":"b-42","buildLogType":")") + (c.is_error ? "error" : "info") +
                                R"(","message":"[Agent] Done."})")
        << c.name;
    for (const auto& req : reqs) {
      ASSERT_NE(req.header("Agent-Id"), nullptr);
      EXPECT_EQ(*req.header("Agent-Id"), "agent-7");
      ASSERT_NE(req.header("Agent-Secret"), nullptr);
      EXPECT_EQ(*req.header("Content-Type"), "application/json");
      EXPECT_EQ(*req.header("Accept"), "application/json");
    }
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].body, R"({"buildId":"b-42"})") << c.name;
    }
  }
}

TEST(BuildReports, StatusCallsTable) {
  struct Case {
    const char* name;
    bool completed;
    Reply reply;
    std::vector<LogRecord> lines;
  };
  const Case cases[] = {
      {"completed, 200", true, Reply(200, ""), {info("Informed cloud of build deployment completion.")}},
      {"completed, 500", true, Reply(500, "down"),
       {error("Could not inform cloud of build deployment completion; 500, down.")}},
      {"failed, 200", false, Reply(200, ""), {info("Informed cloud of build deployment failure.")}},
      {"failed, 404", false, Reply(404, "no such build"),
       {error("Could not inform cloud of build deployment failure; 404, no such build.")}},
  };
  for (const auto& c : cases) {
    vqtest::FakeDevice device;
    LoopbackHttpServer server([&](const auto&) { return c.reply; });
    LogCapture logs({kTarget});
    const auto r = vqtest::await_in_test(
        c.completed ? bl::mark_build_deployment_as_completed("b-9", server.base_url(), device.config_path)
                    : bl::mark_build_deployment_as_failed("b-9", server.base_url(), device.config_path));
    EXPECT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(server.targets(), std::vector<std::string>{c.completed ? kCompleted : kFailed}) << c.name;
    EXPECT_EQ(server.requests()[0].body, R"({"buildId":"b-9"})") << c.name;
    EXPECT_EQ(logs.records(), c.lines) << c.name;
  }
}

TEST(BuildReports, AnUnreachableCloudReturnsTheErrorWithoutALine) {
  vqtest::FakeDevice device;
  const std::string base = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::closed_port());
  LogCapture logs({kTarget});
  for (bool is_error : {false, true}) {
    const auto r = vqtest::await_in_test(
        bl::add_log_to_build_deployment("b-1", "Pull failed", is_error, base, device.config_path));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_FALSE(vqtest::await_in_test(bl::mark_build_deployment_as_completed("b-1", base, device.config_path)).ok());
  EXPECT_FALSE(vqtest::await_in_test(bl::mark_build_deployment_as_failed("b-1", base, device.config_path)).ok());
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace test_build_reports
