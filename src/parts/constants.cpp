#include "parts/constants.hpp"

#include <cstdlib>
#include <string_view>

namespace tavrine::parts::constants {

log::Level parse_log_level(const char* value) {
  if (value == nullptr) return log::Level::Info;
  const std::string_view v(value);
  if (v == "error") return log::Level::Error;
  if (v == "warn") return log::Level::Warn;
  if (v == "info") return log::Level::Info;
  if (v == "debug") return log::Level::Debug;
  if (v == "trace") return log::Level::Trace;
  return log::Level::Info;
}

log::Level LOG_FILTER_LEVEL() {
  static const log::Level level = parse_log_level(std::getenv("LOG_FILTER_LEVEL"));
  return level;
}

}  // namespace tavrine::parts::constants
