#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "parts/config.hpp"
#include "parts/errors.hpp"

namespace test_config {

using tavrine::parts::config::AgentConfig;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vq-config-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

fs::path write(const TempDir& d, const std::string& text) {
  auto p = d.path / "default.yml";
  std::ofstream(p) << text;
  return p;
}

}  // namespace

TEST(AgentConfig, HttpPortTable) {
  struct Case {
    const char* line;
    std::uint16_t port;
  } cases[] = {
      {"", 8523},
      {"http_port: 0", 8523},
      {"http_port: 65536", 8523},
      {"http_port: -1", 8523},
      {"http_port: eighty", 8523},
      {"http_port: 80.5", 8523},
      {"http_port:", 8523},
      {"http_port: 65535", 65535},
      {"http_port: 1", 1},
      {"http_port: 8080", 8080},
      {"http_port: \"8080\"", 8523},
  };
  TempDir d;
  for (const auto& c : cases) {
    auto cfg = AgentConfig::create(write(d, std::string("agent_id: a\nagent_secret: s\n") + c.line + "\n"));
    EXPECT_EQ(cfg.get_http_port(), c.port) << c.line;
  }
}

// Integers take one optional sign and must fit in 64 bits; anything else is
// not an integer (so not a port, and plain text where text is expected).
TEST(AgentConfig, IntegerSettingsAreStrict) {
  struct Case {
    const char* value;
    std::uint16_t port;                // as http_port
    std::optional<std::string> text;   // as device_name
  } cases[] = {
      {"--8080", 8523, "--8080"},
      {"+-1", 8523, "+-1"},
      {"-+1", 8523, "-+1"},
      {"++1", 8523, "++1"},
      {"--9223372036854775808", 8523, "--9223372036854775808"},
      {"9223372036854775807", 8523, std::nullopt},
      {"-9223372036854775808", 8523, std::nullopt},
      {"0x7fffffffffffffff", 8523, std::nullopt},
      {"0x8000000000000000", 8523, "0x8000000000000000"},
      {"-0x8000000000000000", 8523, std::nullopt},
      {"0x-1", 8523, "0x-1"},
      {"65535", 65535, std::nullopt},
      {"+8080", 8080, std::nullopt},
      {"0x1F90", 8080, std::nullopt},
      {"65536", 8523, std::nullopt},
      {"0", 8523, std::nullopt},
      {"-0", 8523, std::nullopt},
  };
  TempDir d;
  for (const auto& c : cases) {
    auto port = AgentConfig::create(write(d, std::string("agent_id: a\nagent_secret: s\nhttp_port: ") + c.value + "\n"));
    EXPECT_EQ(port.get_http_port(), c.port) << c.value;
    auto name = AgentConfig::create(write(d, std::string("agent_id: a\nagent_secret: s\ndevice_name: ") + c.value + "\n"));
    EXPECT_EQ(name.get_device_name(), c.text) << c.value;
  }
}

TEST(AgentConfig, GettersAndTextTypes) {
  TempDir d;
  auto cfg = AgentConfig::create(write(d, "agent_id: a1\nagent_secret: ''\n"));
  EXPECT_EQ(cfg.get_agent_id(), "a1");
  EXPECT_EQ(cfg.get_agent_secret(), "");
  EXPECT_FALSE(cfg.get_device_name().has_value());

  struct Case {
    const char* value;
    std::optional<std::string> name;
  } names[] = {{"plain name", "plain name"}, {"\"123\"", "123"}, {"'true'", "true"}, {"123", std::nullopt},
               {"true", std::nullopt},       {"~", std::nullopt},  {"[a, b]", std::nullopt}, {"''", ""}};
  for (const auto& c : names) {
    auto v = AgentConfig::create(write(d, std::string("agent_id: a\nagent_secret: s\ndevice_name: ") + c.value + "\n"));
    EXPECT_EQ(v.get_device_name(), c.name) << c.value;
  }
}

TEST(AgentConfig, RewriteKeepsEveryKeyAndItsType) {
  TempDir d;
  auto p = write(d,
                 "# comment\nagent_id: a1\nagent_secret: s3cret\nhttp_port: 9000\nnoise_private_key: \"00ff\"\n"
                 "noise_public_key: abcd\nextra:\n  nested: [1, two, \"3\"]\n  flag: true\nratio: 0.5\nempty:\n"
                 "quoted_num: \"42\"\n");
  struct Case {
    std::string name;
  } cases[] = {{"123"}, {"true"}, {"edge: box #1"}, {"null"}, {""}, {"line\nbreak"}};
  for (const auto& c : cases) {
    AgentConfig::create(p).set_device_name(c.name);
    auto cfg = AgentConfig::create(p);
    EXPECT_EQ(cfg.get_device_name(), c.name);
    EXPECT_EQ(cfg.get_agent_id(), "a1");
    EXPECT_EQ(cfg.get_agent_secret(), "s3cret");
    EXPECT_EQ(cfg.get_http_port(), 9000);
    EXPECT_EQ(cfg.get_text("noise_private_key"), "00ff");
    EXPECT_EQ(cfg.get_text("noise_public_key"), "abcd");
    EXPECT_EQ(cfg.get_text("quoted_num"), "42");
    YAML::Node root = YAML::LoadFile(p.string());
    EXPECT_EQ(root["extra"]["nested"][0].as<int>(), 1);
    EXPECT_EQ(root["extra"]["nested"][2].Tag(), "!");
    EXPECT_TRUE(root["extra"]["flag"].as<bool>());
    EXPECT_DOUBLE_EQ(root["ratio"].as<double>(), 0.5);
    EXPECT_TRUE(root["empty"].IsNull());
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(AgentConfig, ConcurrentRewritesKeepEachOthersKeys) {
  TempDir d;
  auto p = write(d, "agent_id: a1\nagent_secret: s\n");
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!stop) {
      if (!AgentConfig::try_load(p)) ++broken;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        auto cfg = AgentConfig::create(p);
        if (w % 2 == 0)
          cfg.set_device_name("dev-" + std::to_string(w) + "-" + std::to_string(i));
        else
          ASSERT_FALSE(cfg.rewrite({{"noise_public_key", "k" + std::to_string(w) + std::to_string(i)}}));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  auto cfg = AgentConfig::create(p);
  EXPECT_TRUE(cfg.get_device_name().has_value());
  EXPECT_TRUE(cfg.get_text("noise_public_key").has_value());
  EXPECT_EQ(cfg.get_agent_id(), "a1");
}

TEST(AgentConfigDeathTest, FatalErrorsEndWithStatusOne) {
  TempDir d;
  EXPECT_EXIT(AgentConfig::create(d.path / "missing.yml"), testing::ExitedWithCode(1),
              "Error: VQR-E10007 - The configuration YAML file is malformed or missing.");
  auto bad = write(d, "agent_id: [unclosed\n");
  EXPECT_EXIT(AgentConfig::create(bad), testing::ExitedWithCode(1), "VQR-E10007");
  auto no_secret = write(d, "agent_id: a\n");
  auto cfg = AgentConfig::create(no_secret);
  EXPECT_EQ(cfg.get_agent_id(), "a");
  EXPECT_EXIT(cfg.get_agent_secret(), testing::ExitedWithCode(1),
              "Error: VQR-E10009 - The configuration YAML file is missing the Agent secret key.");
  auto no_id = write(d, "agent_secret: s\n");
  EXPECT_EXIT(AgentConfig::create(no_id).get_agent_id(), testing::ExitedWithCode(1),
              "Error: VQR-E10008 - The configuration YAML file is missing the agent ID key.");
  // The device name cannot be written when the directory is gone.
  auto p = write(d, "agent_id: a\nagent_secret: s\n");
  auto view = AgentConfig::create(p);
  fs::remove_all(d.path);
  EXPECT_EXIT(view.set_device_name("x"), testing::ExitedWithCode(1), "Error: VQR-E10007 - ");
}

TEST(ErrorCode, CodesAndMessages) {
  using tavrine::parts::errors::ErrorCode;
  EXPECT_EQ(tavrine::parts::errors::code(ErrorCode::InvalidCredentials), "VQR-E10000");
  EXPECT_EQ(tavrine::parts::errors::code(ErrorCode::UnknownAuthenticationError), "VQR-E10002");
  EXPECT_EQ(tavrine::parts::errors::coded(ErrorCode::ConfigMalformedOrMissing),
            "VQR-E10007 - The configuration YAML file is malformed or missing.");
  EXPECT_EQ(tavrine::parts::errors::code(ErrorCode::InvalidJsonResponse), "VQR-E10016");
  EXPECT_EQ(tavrine::parts::errors::message(ErrorCode::RelayChangeNotifyFailed).back(), 's');
}

}  // namespace test_config
