#pragma once
// Helpers shared by the log-position, log-message and channel-manager tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "util/log.hpp"

namespace channel_test {

namespace asio = boost::asio;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-channels-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 07777u;
}

// Collects the records of one log target (or of all targets when empty).
class LogCapture {
 public:
  explicit LogCapture(std::string target = {}) {
    tavrine::log::set_observer([this, target](tavrine::log::Level l, std::string_view t, std::string_view msg) {
      if (!target.empty() && t != target) return;
      std::lock_guard g(m_);
      records_.push_back({l, std::string(t), std::string(msg)});
    });
  }
  ~LogCapture() { tavrine::log::set_observer(nullptr); }

  struct Record {
    tavrine::log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Record> records() const {
    std::lock_guard g(m_);
    return records_;
  }
  // How many records carry exactly this message.
  int count(std::string_view message) const {
    std::lock_guard g(m_);
    int n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }
  int count_containing(std::string_view part) const {
    std::lock_guard g(m_);
    int n = 0;
    for (const auto& r : records_) n += r.message.find(part) != std::string::npos;
    return n;
  }
  bool has(tavrine::log::Level level, std::string_view message) const {
    std::lock_guard g(m_);
    for (const auto& r : records_)
      if (r.level == level && r.message == message) return true;
    return false;
  }
  std::string dump() const {
    std::lock_guard g(m_);
    std::string out;
    for (const auto& r : records_) out += r.target + ": " + r.message + "\n";
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Record> records_;
};

// Runs `body` on an io_context served by one thread, as in the agent, until
// it finishes; an exception from the body fails the test. Detached tasks (the
// manager's liveness tasks) end with the io_context, even with blocking work
// still away: its result then goes nowhere.
inline void run_async(asio::awaitable<void> body) {
  asio::io_context io;
  std::exception_ptr failure;
  std::atomic<bool> done{false};
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run();
  ASSERT_TRUE(done.load());
  if (failure) std::rethrow_exception(failure);
}

}  // namespace channel_test
