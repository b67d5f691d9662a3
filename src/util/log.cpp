#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "util/escape.hpp"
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

namespace {

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

void write_line(Level level, std::string_view target, std::string_view message, std::string line);

}  // namespace

// Messages carry text from outside (identifiers from the cloud, answers of
// the Engine): a line feed or a terminal escape in it must not forge or hide
// a line of the log. Printable text, UTF-8 included, passes unchanged.
std::string escape_controls(std::string_view message) { return util::escape_text(message, util::kLogRecordEscapes); }

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view message) {
  const auto time = util::format_rfc3339(util::Timestamp{unix_seconds, 0});
  if (std::none_of(message.begin(), message.end(), is_control))
    return fmt::format("{} [Velquor Agent] {}: {}", time, level_name(level), message);
  return fmt::format("{} [Velquor Agent] {}: {}", time, level_name(level), escape_controls(message));
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  write_line(level, target, message, format_line(util::now_utc().seconds, level, message));
}

void write_block(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string text;
  std::size_t start = 0;
  for (;;) {
    const auto nl = message.find('\n', start);
    text += escape_controls(message.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    text += '\n';
    start = nl + 1;
  }
  write_line(level, target, message,
             fmt::format("{} [Velquor Agent] {}: {}", util::format_rfc3339(util::Timestamp{util::now_utc().seconds, 0}),
                         level_name(level), text));
}

namespace {

void write_line(Level level, std::string_view target, std::string_view message, std::string line) {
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

}  // namespace

void set_observer(Observer observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace tavrine::log
