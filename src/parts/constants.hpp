#pragma once
#include "util/log.hpp"

namespace tavrine::parts::constants {

// The global log level from the environment variable LOG_FILTER_LEVEL, read
// once: "error", "warn", "info", "debug" or "trace", exactly; anything else is info.
log::Level LOG_FILTER_LEVEL();

// The same rule on a given value (nullptr when the variable is unset).
log::Level parse_log_level(const char* value);

}  // namespace tavrine::parts::constants
