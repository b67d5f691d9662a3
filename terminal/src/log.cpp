#include "edge_terminal/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace edge_terminal {

namespace {
std::mutex sink_mutex;
std::shared_ptr<const LogSink> current_sink;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "?";
}
}  // namespace

void set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

void log_line(LogLevel level, std::string_view line) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) {
    (*sink)(level, line);
    return;
  }
  std::string out = std::string(level_name(level)) + " edge_terminal: " + std::string(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace edge_terminal
