#include <gtest/gtest.h>

#include <regex>

#include "parts/constants.hpp"
#include "core/errors.hpp"
#include "util/log.hpp"

namespace test_log {

using namespace tavrine;

TEST(Log, LineFormat) {
  EXPECT_EQ(log::format_line(1740821405, log::Level::Info, "Agent version 1.0.25"),
            "2025-03-01T09:30:05Z [Velquor Agent] INFO: Agent version 1.0.25");
}

// Text from outside cannot forge a second line or hide one behind terminal
// escapes; printable text, UTF-8 included, is written as it is.
TEST(Log, ControlCharactersAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"Program a\nb started", "Program a\\nb started"},
      {"x\r\n2025-03-01T09:30:05Z [Velquor Agent] ERROR: forged", "x\\r\\n2025-03-01T09:30:05Z [Velquor Agent] ERROR: forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[2Jgone", "\\x1b[2Jgone"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash \"quoted\" {braces} caf\u00e9 \u2713", "back\\slash \"quoted\" {braces} caf\u00e9 \u2713"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::format_line(0, log::Level::Warn, c.message), "1970-01-01T00:00:00Z [Velquor Agent] WARN: " + c.written)
        << c.written;
}

TEST(Log, LevelFromEnvironmentValue) {
  using parts::constants::parse_log_level;
  struct Case {
    const char* v;
    log::Level l;
  } cases[] = {{"error", log::Level::Error}, {"warn", log::Level::Warn},   {"info", log::Level::Info},
               {"debug", log::Level::Debug}, {"trace", log::Level::Trace}, {"Debug", log::Level::Info},
               {"INFO", log::Level::Info},   {"off", log::Level::Info},    {"", log::Level::Info},
               {" debug", log::Level::Info}, {nullptr, log::Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.v), c.l) << (c.v ? c.v : "(unset)");
}

TEST(Log, ClientLibrariesAreSilencedAtEveryLevel) {
  // The test binary installs the logger at debug.
  EXPECT_TRUE(log::enabled(log::Level::Debug, "tavrine::parts::api"));
  EXPECT_FALSE(log::enabled(log::Level::Trace, "tavrine::parts::api"));
  EXPECT_FALSE(log::enabled(log::Level::Error, log::kHttpClientTarget));
  EXPECT_FALSE(log::enabled(log::Level::Error, std::string(log::kDockerClientTarget) + "::stream"));
  EXPECT_TRUE(log::enabled(log::Level::Error, std::string(log::kDockerClientTarget) + "_other"));
}

TEST(LogDeathTest, FatalErrorLogsAndExitsWithOne) {
  EXPECT_EXIT(parts::errors::fatal_error("boom"), testing::ExitedWithCode(1),
              std::regex_replace(std::string("^[0-9T:-]+Z \\[Velquor Agent\\] ERROR: Error: boom\n$"), std::regex("x"), "x"));
}

}  // namespace test_log
