#pragma once
// The two flags shared across the agent, each an asynchronous mutex around one byte.
#include <cstdint>

#include "runtime/async_mutex.hpp"

namespace tavrine::parts::cc::cc_global {

// Written only by the online check.
enum class Mode : std::uint8_t { Online = 0, Autonomous = 1 };
// RefreshRequested asks the log supervisor to restart log tailing.
enum class LogRefresh : std::uint8_t { RefreshRequested = 0, UpToDate = 1 };

using ConnectionMode = runtime::Shared<Mode>;
using RefreshProgramLogs = runtime::Shared<LogRefresh>;

}  // namespace tavrine::parts::cc::cc_global
