#include "util/log.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "util/rfc3339.hpp"

namespace tavrine::log {
namespace {

std::atomic<int> g_level{0};  // 0: not installed
std::mutex g_observer_mutex;
Observer g_observer;

bool starts_with_target(std::string_view target, std::string_view prefix) {
  return target.substr(0, prefix.size()) == prefix &&
         (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void install(Level global_level) {
  int expected = 0;
  g_level.compare_exchange_strong(expected, static_cast<int>(global_level));
}

bool enabled(Level level, std::string_view target) {
  const int global = g_level.load(std::memory_order_relaxed);
  if (global == 0 || static_cast<int>(level) > global) return false;
  return !starts_with_target(target, kHttpClientTarget) && !starts_with_target(target, kDockerClientTarget);
}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view message) {
  return fmt::format("{} [Velquor Agent] {}: {}", util::format_rfc3339(util::Timestamp{unix_seconds, 0}),
                     level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line = format_line(util::now_utc().seconds, level, message);
  line += '\n';
  // One write per record, so that concurrent records never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  std::lock_guard lock(g_observer_mutex);
  if (g_observer) g_observer(level, target, message);
}

void set_observer(Observer observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace tavrine::log
