// What a new program container is created with, and the banner that
// announces it on the program's log channel. (Creation and start on the
// real Engine are the end-to-end deployment tests.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "channel_test_support.hpp"
#include "parts/deploy/container.hpp"
#include "runtime/interval.hpp"
#include "ws_test_server.hpp"

namespace test_container {

using namespace tavrine;
using namespace std::chrono_literals;
namespace ct = tavrine::parts::deploy::container;
namespace asio = boost::asio;
using channel_manager::api_response::ChannelGrant;
using channel_manager::api_response::ChannelType;
using nlohmann::json;

namespace {

class OneGrant : public channel_manager::api::ChannelApiProvider {
 public:
  explicit OneGrant(std::string url) : url_(std::move(url)) {}
  asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override {
    co_return std::vector<ChannelGrant>{ChannelGrant{url_, "program-log-channel-p1", ChannelType{"program-log-channel", "p1"}}};
  }

 private:
  std::string url_;
};

}  // namespace

TEST(ContainerCreation, LabelsHostConfigAndBody) {
  parts::manifest::DeploymentManifest m;
  m.program.id = "p1";
  m.program.name = "My App";
  using Labels = std::map<std::string, std::string>;
  // An absent URL or icon is "none"; a present but empty one stays empty.
  EXPECT_EQ(ct::build_container_labels(m), (Labels{{"vqr.app.isVisible", "false"},
                                                   {"vqr.app.appUrl", "none"},
                                                   {"vqr.app.appIcon", "none"},
                                                   {"vqr.app.appName", "My App"}}));
  m.accessibility = {true, "http://127.0.0.1:8080/", ""};
  EXPECT_EQ(ct::build_container_labels(m), (Labels{{"vqr.app.isVisible", "true"},
                                                   {"vqr.app.appUrl", "http://127.0.0.1:8080/"},
                                                   {"vqr.app.appIcon", ""},
                                                   {"vqr.app.appName", "My App"}}));

  const json privileged_host = {{"NetworkMode", "host"},
                                {"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 0}}},
                                {"Privileged", true}};
  EXPECT_EQ(ct::build_host_config(std::nullopt), privileged_host);
  json with_bind = privileged_host;
  with_bind["Binds"] = {"/opt/velquor/programs/p1:/usr/src/app:rw"};
  EXPECT_EQ(ct::build_host_config(std::vector<std::string>{"/opt/velquor/programs/p1:/usr/src/app:rw"}), with_bind);

  // The value after the first "=" goes unchanged.
  m.program.environment_variables = {{"EQ", "a=b c"}, {"EMPTY", ""}};
  const auto env = ct::build_environment(m);
  EXPECT_EQ(env, (std::vector<std::string>{"EMPTY=", "EQ=a=b c"}));

  const auto labels = ct::build_container_labels(m);
  const auto bare = ct::build_create_body("reg/app:1", privileged_host, labels, {}, std::nullopt);
  EXPECT_EQ(bare, (json{{"Image", "reg/app:1"}, {"Labels", labels}, {"HostConfig", privileged_host}}));
  const std::vector<std::string> command = {"chrt", "-r", "99", "python", "-u", "./init.py"};
  const auto full = ct::build_create_body("reg/app:1", privileged_host, labels, env, command);
  EXPECT_EQ(full.at("Env"), json(env));
  EXPECT_EQ(full.at("Cmd"), json(command));
}

TEST(ContainerCreation, BannerTimeHasAsManyFractionDigitsAsNeeded) {
  constexpr std::int64_t t = 1797534005;  // 2026-12-17T19:00:05Z
  const std::string tail = " ########### Deployment ID build-7 Deployed #############";
  struct Case {
    std::uint32_t nanos;
    const char* time;
  };
  for (const auto& c : std::vector<Case>{{0, "2026-12-17T19:00:05+00:00"},
                                         {120'000'000, "2026-12-17T19:00:05.120+00:00"},
                                         {123'456'000, "2026-12-17T19:00:05.123456+00:00"},
                                         {123'456'789, "2026-12-17T19:00:05.123456789+00:00"},
                                         {1, "2026-12-17T19:00:05.000000001+00:00"}})
    EXPECT_EQ(ct::deployment_banner({t, c.nanos}, "build-7"), std::string(c.time) + tail) << c.nanos;
}

// The banner task: a line sent on the program's channel, nothing said for a
// program without one, and a failed send logged with the error's debug form.
TEST(ContainerCreation, BannerTaskLogsAFailedSend) {
  channel_test::TempDir tmp;
  channel_test::WsTestServer server;
  auto provider = std::make_shared<OneGrant>(server.url("echo", "program-log-channel-p1"));
  channel_test::LogCapture logs(std::string(ct::kLogTarget));
  channel_test::run_async([&]() -> asio::awaitable<void> {
    channel_manager::manager::ChannelManagerOptions options;
    options.refresh_period = 1h;
    options.log_positions_dir = tmp.path();
    auto refresh = runtime::make_shared_guarded<parts::cc::cc_global::LogRefresh>(
        parts::cc::cc_global::LogRefresh::UpToDate);
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, refresh, options);
    co_await ct::send_deployment_banner("p1", "2026-12-17T19:00:05+00:00 ### Deployed ###", manager);
    co_await ct::send_deployment_banner("p2", "2026-12-17T19:00:05+00:00 ### Deployed ###", manager);
    // A time that does not parse makes the send itself fail.
    co_await ct::send_deployment_banner("p1", "yesterday ### Deployed ###", manager);
    for (int i = 0; i < 3000 && server.texts("program-log-channel-p1").empty(); ++i) co_await runtime::sleep_for(5ms);
  }());
  EXPECT_EQ(server.texts("program-log-channel-p1").size(), 1u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u) << logs.dump();
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, R"(Error while sending log: CannotSendMsgErr("Failed to parse timestamp"))");
}

}  // namespace test_container
