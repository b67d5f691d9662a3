#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/config.hpp"
#include "core/terminal_identity.hpp"
#include "util/log.hpp"

namespace test_terminal_identity {

using tavrine::parts::config::AgentConfig;
namespace ti = tavrine::parts::terminal_identity;
namespace fs = std::filesystem;

namespace {

struct TempConfig {
  fs::path dir;
  fs::path file;
  explicit TempConfig(const std::string& text) {
    char tmpl[] = "/tmp/vq-identity-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "default.yml";
    std::ofstream(file) << text;
  }
  ~TempConfig() {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
  YAML::Node yaml() const { return YAML::LoadFile(file.string()); }
};

struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  Lines() {
    tavrine::log::set_observer([this](tavrine::log::Level, std::string_view target, std::string_view msg) {
      if (target != ti::kLogTarget) return;
      std::lock_guard l(m);
      lines.emplace_back(msg);
    });
  }
  ~Lines() { tavrine::log::set_observer({}); }
  std::size_t count(const std::string& s) {
    std::lock_guard l(m);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), s));
  }
};

const std::string kEnrolled = "Enrolled a new Noise identity for the terminal capability";
const std::string kMalformed = "Noise identity in config is malformed; regenerating";

}  // namespace

TEST(TerminalIdentity, CreatedOnceKeptInTheFileWithOtherKeys) {
  TempConfig c("agent_id: a\nagent_secret: s\nhttp_port: 8080\nextra: [1, 2]\n");
  Lines lines;
  const auto cfg = AgentConfig::create(c.file);
  auto first = ti::load_or_create(cfg);
  ASSERT_TRUE(first);
  auto again = ti::load_or_create(AgentConfig::create(c.file));
  ASSERT_TRUE(again);
  EXPECT_EQ(first->public_key, again->public_key);
  EXPECT_EQ(lines.count(kEnrolled), 1u);
  const auto y = c.yaml();
  EXPECT_EQ(y["noise_public_key"].as<std::string>(), ti::to_hex(first->public_key));
  EXPECT_EQ(y["noise_private_key"].as<std::string>().size(), 64u);
  EXPECT_EQ(y["http_port"].as<int>(), 8080);
  EXPECT_EQ(y["extra"].size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ti::ensure_public_key_hex(cfg), ti::to_hex(first->public_key));
}

TEST(TerminalIdentity, ConcurrentCallersGetOnePair) {
  TempConfig c("agent_id: a\nagent_secret: s\n");
  Lines lines;
  // Every caller holds a view loaded before any pair existed, as start-up's tasks do.
  std::vector<AgentConfig> views;
  for (int i = 0; i < 8; ++i) views.push_back(AgentConfig::create(c.file));
  std::vector<std::optional<std::string>> keys(views.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < views.size(); ++i) threads.emplace_back([&, i] { keys[i] = ti::ensure_public_key_hex(views[i]); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(lines.count(kEnrolled), 1u);
}

TEST(TerminalIdentity, InvalidPairsAreReplaced) {
  const std::string priv = "4a" + std::string(62, '1');
  struct Case {
    std::string lines;
    bool malformed_line;
  } cases[] = {
      {"noise_public_key: " + std::string(64, 'a') + "\n", false},                 // only one key
      {"noise_private_key: abc\nnoise_public_key: " + std::string(64, 'a'), true},  // odd digits
      {"noise_private_key: " + std::string(62, '1') + "zz\nnoise_public_key: " + std::string(64, 'a'), true},
      {"noise_private_key: \"\"\nnoise_public_key: \"\"", true},
      {"noise_private_key: \"" + std::string(32, '1') + "\"\nnoise_public_key: \"" + std::string(32, '2') + "\"", true},  // 16 bytes
      {"noise_private_key: " + priv + "\nnoise_public_key: " + std::string(64, 'b'), true},  // halves do not match
  };
  for (const auto& k : cases) {
    TempConfig c("agent_id: a\nagent_secret: s\n" + k.lines + "\n");
    Lines lines;
    auto pair = ti::load_or_create(AgentConfig::create(c.file));
    ASSERT_TRUE(pair) << k.lines;
    EXPECT_EQ(pair->private_key.size(), 32u);
    EXPECT_EQ(edge_terminal::public_key_of(pair->private_key).value(), pair->public_key);
    EXPECT_EQ(lines.count(kMalformed), k.malformed_line ? 1u : 0u) << k.lines;
    EXPECT_EQ(lines.count(kEnrolled), 1u) << k.lines;
    EXPECT_EQ(c.yaml()["noise_public_key"].as<std::string>(), ti::to_hex(pair->public_key));
  }
}

TEST(TerminalIdentity, UpperCaseHexIsAcceptedAndReturnedLowerCase) {
  auto pair = edge_terminal::generate_keypair();
  ASSERT_TRUE(pair);
  std::string priv = ti::to_hex(pair->private_key), pub = ti::to_hex(pair->public_key);
  for (auto& ch : priv) ch = static_cast<char>(std::toupper(ch));
  for (auto& ch : pub) ch = static_cast<char>(std::toupper(ch));
  TempConfig c("agent_id: a\nagent_secret: s\nnoise_private_key: \"" + priv + "\"\nnoise_public_key: \"" + pub + "\"\n");
  Lines lines;
  EXPECT_EQ(ti::ensure_public_key_hex(AgentConfig::create(c.file)), ti::to_hex(pair->public_key));
  EXPECT_EQ(lines.count(kEnrolled), 0u);
}

TEST(TerminalIdentity, UnwritableFileKeepsOnePairAndRetries) {
  // Two ways the file cannot be rewritten: a read-only directory (root writes into it
  // anyway, so that case runs only for other users) and a directory standing where the
  // file was after the configuration had been loaded, which stops root as well.
  enum class Block { ReadOnlyDir, DirectoryInPlace };
  for (const Block block : {Block::ReadOnlyDir, Block::DirectoryInPlace}) {
    if (block == Block::ReadOnlyDir && ::geteuid() == 0) continue;
    SCOPED_TRACE(block == Block::ReadOnlyDir ? "read-only directory" : "directory in place of the file");
    const std::string text = "agent_id: a\nagent_secret: s\n";
    TempConfig c(text);
    const auto cfg = AgentConfig::create(c.file);
    if (block == Block::ReadOnlyDir) {
      ::chmod(c.dir.c_str(), 0500);
    } else {
      fs::remove(c.file);
      fs::create_directories(c.file / "blocker");
    }
    Lines lines;
    auto a = ti::ensure_public_key_hex(cfg);
    auto b = ti::ensure_public_key_hex(cfg);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(lines.count("Failed to persist Noise identity; will retry next authenticate"), 2u);
    EXPECT_EQ(lines.count(kEnrolled), 0u);

    // Once the file can be written, the next call stores the pair it has been handing out.
    if (block == Block::ReadOnlyDir) {
      ::chmod(c.dir.c_str(), 0700);
    } else {
      fs::remove_all(c.file);
      std::ofstream(c.file) << text;
    }
    EXPECT_EQ(ti::ensure_public_key_hex(cfg), a);
    EXPECT_EQ(lines.count(kEnrolled), 1u);
    EXPECT_EQ(c.yaml()["noise_public_key"].as<std::string>(), *a);
    EXPECT_EQ(ti::ensure_public_key_hex(AgentConfig::create(c.file)), a);
    EXPECT_EQ(lines.count(kEnrolled), 1u);
  }
}

TEST(TerminalIdentity, KeysRemovedOrSpoiltAfterALoadGetANewPair) {
  // Each case starts from a stored pair that this process has loaded, then changes the file.
  struct Case {
    const char* name;
    std::string keys;  // the Noise keys of the changed file
    bool malformed_line;
  } cases[] = {
      {"both keys removed", "", false},
      {"private key removed", "noise_public_key: KEEP_PUB\n", false},
      {"private key spoilt", "noise_private_key: zz\nnoise_public_key: KEEP_PUB\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string base = "agent_id: a\nagent_secret: s\n";
    TempConfig c(base);
    auto old = ti::ensure_public_key_hex(AgentConfig::create(c.file));
    ASSERT_TRUE(old);
    ASSERT_EQ(ti::ensure_public_key_hex(AgentConfig::create(c.file)), old);

    std::string keys = k.keys;
    if (auto at = keys.find("KEEP_PUB"); at != std::string::npos) keys.replace(at, 8, *old);
    std::ofstream(c.file, std::ios::trunc) << base << keys;
    Lines lines;
    auto fresh = ti::load_or_create(AgentConfig::create(c.file));
    ASSERT_TRUE(fresh);
    EXPECT_NE(ti::to_hex(fresh->public_key), *old);
    EXPECT_EQ(edge_terminal::public_key_of(fresh->private_key).value(), fresh->public_key);
    EXPECT_EQ(lines.count(kMalformed), k.malformed_line ? 1u : 0u);
    EXPECT_EQ(lines.count(kEnrolled), 1u);
    EXPECT_EQ(c.yaml()["noise_public_key"].as<std::string>(), ti::to_hex(fresh->public_key));
    EXPECT_EQ(c.yaml()["noise_private_key"].as<std::string>(), ti::to_hex(fresh->private_key));
    // The new pair is the one from now on.
    EXPECT_EQ(ti::ensure_public_key_hex(AgentConfig::create(c.file)), ti::to_hex(fresh->public_key));
    EXPECT_EQ(lines.count(kEnrolled), 1u);
  }
}

}  // namespace test_terminal_identity
