#pragma once
// Where the terminal library's log lines go. The library depends on nothing of the agent;
// the agent installs a sink at start-up that hands the lines to its own logger. Without a
// sink, lines go to standard error.

#include <functional>
#include <string_view>

namespace edge_terminal {

enum class LogLevel { Error, Warn, Info, Debug };
using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink (an empty function restores the default). Safe to call at any time.
void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view line);

}  // namespace edge_terminal
