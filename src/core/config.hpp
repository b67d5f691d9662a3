#pragma once
// The agent's configuration file, "config/default.yml": a read view built
// fresh wherever a value is needed, and the whole-file rewrite.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace YAML {
class Node;
}

namespace tavrine::parts::config {

inline constexpr std::string_view kLogTarget = "tavrine::parts::config";
inline constexpr const char* kDefaultConfigPath = "config/default.yml";
inline constexpr std::uint16_t kDefaultHttpPort = 8523;

class AgentConfig {
 public:
  // Loads "config/default.yml" from the working directory. A missing,
  // unreadable or malformed file is fatal. A file whose inode, size and
  // modification and change times are those of an earlier load is not parsed
  // again (config.cpp says when such a stamp can be trusted).
  static AgentConfig create();
  static AgentConfig create(std::filesystem::path path);
  // The same load, reporting failure instead of ending the process.
  static std::optional<AgentConfig> try_load(std::filesystem::path path);

  // Fatal when the key is missing.
  std::string get_agent_id() const;
  std::string get_agent_secret() const;
  // The integer value when it lies in 1..65535, else 8523.
  std::uint16_t get_http_port() const;
  // The text, or nothing when the key is missing or is not text.
  std::optional<std::string> get_device_name() const;
  // Any top-level key read as text (the same rule as the device name).
  std::optional<std::string> get_text(std::string_view key) const;

  // Stores the device name by the whole-file rewrite; every failure is fatal.
  void set_device_name(std::string_view name) const;

  // Whole-file rewrite: re-reads the file under one process-wide lock, sets each
  // given key to the given text, and replaces the file in one step (mode 0600).
  // Every other key keeps its value and its type. Returns the failure's text
  // ("Could not deserialize config into map", "Could not serialize updated
  // config", "Failed to write updated config to file"), or nothing on success.
  std::optional<std::string> rewrite(const std::vector<std::pair<std::string, std::string>>& values) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  AgentConfig(std::filesystem::path path, std::shared_ptr<const YAML::Node> root);
  std::filesystem::path path_;
  std::shared_ptr<const YAML::Node> root_;
};

}  // namespace tavrine::parts::config
