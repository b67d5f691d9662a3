#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/config.hpp"
#include "core/errors.hpp"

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

// A parse is kept only while the file is unchanged: every kind of change is
// seen at the next load, both right after the file was written (within the
// same timestamp tick, where only kernels without fine-grained change times
// would repeat a stamp) and once the file has aged and its parse is kept.
TEST(AgentConfig, EveryChangeOfTheFileIsSeenAtTheNextLoad) {
  const std::string before = "agent_id: a1\nagent_secret: s\ndevice_name: aaaa\n";
  const std::string after = "agent_id: a1\nagent_secret: s\ndevice_name: bbbb\n";
  auto in_place = [&](const fs::path& p) { std::ofstream(p, std::ios::trunc) << after; };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::optional<std::string> device_name;  // nothing: the file no longer loads
  };
  const std::vector<Case> cases = {
      {"same size in place", in_place, "bbbb"},
      {"same size in place, modification time put back",
       [&](const fs::path& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         in_place(p);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "bbbb"},
      {"renamed over",
       [&](const fs::path& p) {
         std::ofstream(p.string() + ".new") << after;
         fs::rename(p.string() + ".new", p);
       },
       "bbbb"},
      {"the agent's own rewrite",
       [](const fs::path& p) { ASSERT_FALSE(AgentConfig::create(p).rewrite({{"device_name", "bbbb"}})); }, "bbbb"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, std::nullopt},
      {"made malformed", [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "agent_id: [aaaaaaaaaaaaaaaa\n"; },
       std::nullopt},
  };
  auto device_name = [](const fs::path& p) -> std::optional<std::string> {
    auto cfg = AgentConfig::try_load(p);
    if (!cfg) return std::nullopt;
    return cfg->get_device_name().value_or("(none)");
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<fs::path> aged;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    aged.push_back(write(*dirs.back(), before));
  }
  for (const auto& c : cases) {
    TempDir d;
    const auto p = write(d, before);
    ASSERT_EQ(device_name(p), "aaaa") << c.name;
    c.change(p);
    EXPECT_EQ(device_name(p), c.device_name) << "fresh file, " << c.name;
  }
  // Past every file system's timestamp granularity the parse is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& p = aged[i];
    ASSERT_EQ(device_name(p), "aaaa") << cases[i].name;
    // Readers on several threads share the kept parse.
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&] {
        for (int k = 0; k < 200; ++k) {
          auto cfg = AgentConfig::create(p);
          if (cfg.get_device_name() != "aaaa" || cfg.get_agent_id() != "a1" || cfg.get_http_port() != 8523) ++wrong;
        }
      });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    cases[i].change(p);
    EXPECT_EQ(device_name(p), cases[i].device_name) << "aged file, " << cases[i].name;
  }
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
