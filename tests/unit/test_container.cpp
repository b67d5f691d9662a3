// What a new program container is created with, and the banner that
// announces it on the program's log channel. (Creation and start on the
// real Engine are the end-to-end deployment tests.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parts/deploy/container.hpp"

namespace test_container {

using namespace tavrine;
namespace ct = tavrine::parts::deploy::container;
using nlohmann::json;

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

}  // namespace test_container
