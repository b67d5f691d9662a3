#pragma once
// A made-up device for the REST client's tests: a configuration file, a file
// root with the system files the agent reads, a directory of fake commands to
// put on PATH, and a capture of the log records.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/log.hpp"

namespace vqtest {

namespace fs = std::filesystem;

struct TempTree {
  fs::path path;
  TempTree() {
    char tmpl[] = "/tmp/vq-api-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  fs::path write(const fs::path& relative, std::string_view text, bool executable = false) const {
    const fs::path p = path / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }
};

inline constexpr std::string_view kUnameAll = "Linux vq-dev 6.1.0-vq #1 SMP PREEMPT armv7l GNU/Linux\n";
inline constexpr std::string_view kUnameRelease = "6.1.0-vq\n";
inline constexpr std::string_view kKernelConfig = "CONFIG_ARM=y\nCONFIG_WIREGUARD=m\n# \"quoted\" \\ line\n";

struct FakeDevice {
  TempTree tree;
  fs::path config_path;
  fs::path root;
  fs::path bin;

  FakeDevice() {
    config_path = tree.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cr\xc3\xa9t\"x\nhttp_port: 8523\n");
    root = tree.path / "root";
    tree.write("root/proc/sys/kernel/ostype", "Linux\n");
    tree.write("root/proc/cpuinfo", "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nSerial\t\t: 00000000abcdef01\n");
    tree.write("root/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    tree.write("root/sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
    tree.write("root/sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
    tree.write("root/sys/devices/system/cpu/cpu1/topology/physical_package_id", "0\n");
    tree.write("root/sys/devices/system/cpu/cpu1/topology/core_id", "1\n");
    tree.write("root/boot/config-6.1.0-vq", kKernelConfig);
    bin = tree.path / "bin";
    fs::create_directories(bin);
    tree.write("bin/uname",
               "#!/bin/sh\ncase \"$1\" in\n  -a) printf '%s\\n' '" + std::string(kUnameAll.substr(0, kUnameAll.size() - 1)) +
                   "' ;;\n  -r) printf '%s\\n' '" + std::string(kUnameRelease.substr(0, kUnameRelease.size() - 1)) +
                   "' ;;\nesac\n",
               true);
  }
};

struct LogRecord {
  tavrine::log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord& o) const {
    return std::tie(level, target, message) == std::tie(o.level, o.target, o.message);
  }
};

// Collects the records of the given targets while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets) : targets_(std::move(targets)) {
    tavrine::log::set_observer([this](tavrine::log::Level level, std::string_view target, std::string_view message) {
      for (const auto& t : targets_) {
        if (t == target) {
          std::lock_guard l(m_);
          records_.push_back({level, std::string(target), std::string(message)});
        }
      }
    });
  }
  ~LogCapture() { tavrine::log::set_observer(nullptr); }
  std::vector<LogRecord> records() const {
    std::lock_guard l(m_);
    return records_;
  }

 private:
  std::vector<std::string> targets_;
  mutable std::mutex m_;
  std::vector<LogRecord> records_;
};

inline std::ostream& operator<<(std::ostream& os, const LogRecord& r) {
  return os << static_cast<int>(r.level) << " " << r.target << ": " << r.message;
}

}  // namespace vqtest
