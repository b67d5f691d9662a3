#pragma once
// The agent's logger: one line a record on standard error,
// "{time} [Velquor Agent] {LEVEL}: {message}". Each record carries its module
// path as target (not printed), which the per-module filters look at.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrine::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// Targets of the client libraries whose records never reach the output.
inline constexpr std::string_view kHttpClientTarget = "tavrine::net::http_client";
inline constexpr std::string_view kDockerClientTarget = "tavrine::net::docker_client";

// Installs the logger once with the global level; later calls are ignored.
// Before it is installed nothing is written.
void install(Level global_level);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The formatted line without its line feed, as it is written. Control
// characters of the message are escaped (\n, \r, \t, \xHH), so a record
// is always one line; printable text is unchanged.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view message);
std::string escape_controls(std::string_view text);
// A record that spans lines of its own making (a rendered table): its line
// feeds stay, other control characters are escaped. Text from outside in it
// must have gone through escape_controls.
void write_block(Level level, std::string_view target, std::string_view message);

// Tests can watch the records that pass the filters.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace tavrine::log
