// The Docker manager against the real Engine (skipped without one), with a
// short removal wait and a private log-position directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "parts/deploy/docker.hpp"
#include "parts/deploy/registry/pull.hpp"
#include "support/await_in_test.hpp"
#include "support/engine.hpp"
#include "util/base64.hpp"
#include "util/rfc3339.hpp"

namespace test_docker_manager {

using namespace tavrine;
using namespace tavrine::parts::deploy::docker;
using tavrine::parts::cc::cc_global::LogRefresh;
using vqtest::kEngineSocket;
using vqtest::shell;
namespace fs = std::filesystem;

namespace {

class DockerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kEngineSocket)) GTEST_SKIP() << "no Docker Engine on " << kEngineSocket;
    static int counter = 0;
    name_ = "vqtest-dm-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    dir_ = fs::temp_directory_path() / (name_ + "-positions");
    fs::create_directories(dir_);
    refresh_ = runtime::make_shared_guarded<LogRefresh>(LogRefresh::UpToDate);
  }
  void TearDown() override {
    shell("docker rm -f " + name_ + " >/dev/null 2>&1");
    fs::remove_all(dir_);
  }
  DockerManager manager() {
    return DockerManager(net::DockerClient(kEngineSocket), DockerManagerOptions{std::chrono::milliseconds(50), dir_});
  }
  LogRefresh take_refresh() {
    return vqtest::await_in_test([](RefreshProgramLogs r) -> boost::asio::awaitable<LogRefresh> {
      auto g = co_await r->lock();
      const auto v = *g;
      *g = LogRefresh::UpToDate;
      co_return v;
    }(refresh_));
  }
  std::string state() { return shell("docker inspect -f '{{.State.Status}}' " + name_ + " 2>/dev/null"); }

  std::string name_;
  fs::path dir_;
  RefreshProgramLogs refresh_;
};

}  // namespace

TEST(DockerManagerHelpers, DefaultTagAndNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"busybox", "busybox:latest"},
                                         {"127.0.0.1:5000/a/b", "127.0.0.1:5000/a/b:latest"},
                                         {"127.0.0.1:5000/a/b:1", "127.0.0.1:5000/a/b:1"},
                                         {"reg/a@sha256:abc", "reg/a@sha256:abc"},
                                         {"a:2", "a:2"}})
    EXPECT_EQ(with_default_tag(c.in), c.out) << c.in;

  std::vector<net::ContainerSummary> list(4);
  list[0].names = {"//abc"};
  list[0].state = "running";
  list[0].created = 5;
  list[1].names = {"/abc"};
  list[1].state = "exited";
  list[2].names = {"/nostate"};
  list[3].state = "running";  // no name
  const auto map = program_statuses(list);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("abc"), (ProgramStatus{5, "abc", "running"}));

  // The pull from the agent's own registry sends the shared header with the
  // user name, the password and the registry URL: exactly these bytes.
  parts::deploy::registry::RegistryCredentials own;
  own.username = "u";
  own.password = "p w\"\u00e9/";
  own.serveraddress = "reg:5000/";
  const auto header = parts::deploy::registry::registry_auth_header(own);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(*header, "eyJwYXNzd29yZCI6InAgd1wiw6kvIiwic2VydmVyYWRkcmVzcyI6InJlZzo1MDAwLyIsInVzZXJuYW1lIjoidSJ9");
  EXPECT_EQ(*util::base64url_decode(*header),
            "{\"password\":\"p w\\\"\u00e9/\",\"serveraddress\":\"reg:5000/\",\"username\":\"u\"}");
}

TEST_F(DockerManagerTest, StopStartRemoveFollowTheContainersState) {
  auto m = manager();
  // Nothing there yet.
  auto r = vqtest::await_in_test(m.stop_container(name_, refresh_));
  ASSERT_TRUE(r.ok()) << r.error().detailed();
  EXPECT_EQ(*r, ContainerLifecycleOutcome::NotFound);
  EXPECT_EQ(take_refresh(), LogRefresh::UpToDate);

  // Created, never started: already stopped, no request.
  shell("docker create --stop-timeout 1 --name " + name_ + " --network host vqr-test/busybox:latest sleep 300 >/dev/null");
  // A container whose name merely starts with ours is never taken for it.
  shell("docker rm -f " + name_ + "-2 >/dev/null 2>&1; docker run -d --name " + name_ +
        "-2 --network host vqr-test/busybox:latest sleep 300 >/dev/null");
  auto found = vqtest::await_in_test(m.find_container_by_name(name_));
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->names.front(), "/" + name_);
  r = vqtest::await_in_test(m.stop_container(name_, refresh_));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ContainerLifecycleOutcome::AlreadyStopped);
  EXPECT_EQ(take_refresh(), LogRefresh::UpToDate);

  const auto before = util::to_unix_micros(util::now_utc());
  r = vqtest::await_in_test(m.start_container(name_, refresh_));
  ASSERT_TRUE(r.ok()) << r.error().detailed();
  EXPECT_EQ(*r, ContainerLifecycleOutcome::Started);
  EXPECT_EQ(take_refresh(), LogRefresh::RefreshRequested);
  EXPECT_EQ(state(), "running");
  {
    std::ifstream f(dir_ / (name_ + ".json"));
    auto j = nlohmann::json::parse(f);
    EXPECT_EQ(j["refresh_tailing"], false);
    const auto ts = std::stoll(j["last_position"][name_]["timestamp"].get<std::string>());
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, util::to_unix_micros(util::now_utc()));
  }

  r = vqtest::await_in_test(m.start_container(name_, refresh_));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ContainerLifecycleOutcome::AlreadyRunning);
  EXPECT_EQ(take_refresh(), LogRefresh::UpToDate);

  r = vqtest::await_in_test(m.stop_container(name_, refresh_));
  ASSERT_TRUE(r.ok()) << r.error().detailed();
  EXPECT_EQ(*r, ContainerLifecycleOutcome::Stopped);
  EXPECT_EQ(take_refresh(), LogRefresh::RefreshRequested);
  EXPECT_EQ(state(), "exited");

  auto statuses = vqtest::await_in_test(m.list_containers());
  ASSERT_TRUE(statuses.ok());
  EXPECT_EQ(statuses->at(name_).state, "exited");
  EXPECT_EQ(statuses->at(name_ + "-2").state, "running");

  auto removed = vqtest::await_in_test(m.remove_container(name_, refresh_));
  ASSERT_TRUE(removed.ok()) << removed.error().detailed();
  EXPECT_EQ(take_refresh(), LogRefresh::RefreshRequested);
  EXPECT_EQ(state(), "");
  // The look-alike is untouched.
  EXPECT_EQ(shell("docker inspect -f '{{.State.Status}}' " + name_ + "-2"), "running");
  shell("docker rm -f " + name_ + "-2 >/dev/null 2>&1");

  removed = vqtest::await_in_test(m.remove_container(name_, refresh_));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(take_refresh(), LogRefresh::UpToDate);
}

TEST_F(DockerManagerTest, APullFromAnUnreachableRegistryIsAnError) {
  auto m = manager();
  auto r = vqtest::await_in_test(m.pull_image("vqtest/none:1", "127.0.0.1:1/", "u", "p"));
  ASSERT_FALSE(r.ok());
}

TEST(DockerManager, NeedsASocket) {
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  auto m = DockerManager::create();
  ::unsetenv("DOCKER_HOST");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, net::DockerError::Kind::Socket);
}

}  // namespace test_docker_manager
