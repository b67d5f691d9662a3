// The escaped forms of text from outside that log lines and error texts show:
// each caller keeps its own form, byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "channel_manager/manager.hpp"
#include "parts/assets/store.hpp"
#include "parts/lumivex/forwarder.hpp"
#include "util/escape.hpp"
#include "util/log.hpp"

namespace test_escape {

using namespace tavrine;

// Plain text, a quote, a backslash, the named controls, NUL, other controls,
// DEL and UTF-8.
const std::string kMixed = std::string("a\"b\\c\n\r\t") + std::string(1, '\0') + "\x01\x1f\x7f \xc3\xa9";

TEST(Escapes, EachCallerKeepsItsForm) {
  EXPECT_EQ(log::escape_controls(kMixed), "a\"b\\c\\n\\r\\t\\x00\\x01\\x1f\\x7f \xc3\xa9");
  EXPECT_EQ(channel_manager::manager::escape_debug(kMixed),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f} \xc3\xa9\"");
  EXPECT_EQ(parts::assets::quoted(std::filesystem::path(kMixed)),
            "\"a\\\"b\\\\c\\n\\r\\t\\u{0}\\u{1}\\u{1f}\\u{7f} \xc3\xa9\"");
  EXPECT_EQ(parts::lumivex::printable(kMixed), "a\"b\\\\c\\x0a\\x0d\\x09\\x00\\x01\\x1f\\x7f \xc3\xa9");
  // A path that is not UTF-8 is shown with its bad bytes replaced.
  EXPECT_EQ(parts::assets::quoted(std::filesystem::path("x\xff")), "\"x\xef\xbf\xbd\"");
}

TEST(Escapes, PlainTextPassesUnchanged) {
  const std::string plain = "Agent 1.0.25 on h\xc3\xb6st: ok";
  for (const auto& rules : {util::kLogRecordEscapes, util::kHexEscapes}) EXPECT_EQ(util::escape_text(plain, rules), plain);
  for (const auto& rules : {util::kDebugEscapes, util::kQuotedPathEscapes})
    EXPECT_EQ(util::escape_text(plain, rules), "\"" + plain + "\"");
  EXPECT_EQ(util::escape_text("", util::kDebugEscapes), "\"\"");
}

}  // namespace test_escape
