// Every unit test runs with the logger installed, as the agent runs after start-up.
#include "util/log.hpp"

namespace log_setup {

namespace {
const bool installed = [] {
  tavrine::log::install(tavrine::log::Level::Debug);
  return true;
}();
}  // namespace

}  // namespace log_setup
