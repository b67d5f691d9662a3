#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_manager/log_message.hpp"
#include "util/base64.hpp"
#include "util/rfc3339.hpp"

namespace test_log_message {

using namespace tavrine;
using namespace tavrine::parts::cc::program_logs;

TEST(LogMessage, CreatePayloadTable) {
  struct Case {
    std::string body, time, inner;
  } cases[] = {
      {"hello", "1970-01-01T00:00:01Z", R"({"body":"hello","createdAt":1000000000})"},
      {"x", "2024-01-01T02:00:00+02:00", R"({"body":"x","createdAt":1704067200000000000})"},
      {"x", "2024-01-01T00:00:00Z", R"({"body":"x","createdAt":1704067200000000000})"},
      {"", "1969-12-31T23:59:59.5Z", R"({"body":"","createdAt":-500000000})"},
      {"x", "2300-01-01T00:00:00Z", R"({"body":"x","createdAt":null})"},
      // The ends of the signed 64-bit nanosecond range and one beyond each.
      {"x", "2262-04-11T23:47:16.854775807Z", R"({"body":"x","createdAt":9223372036854775807})"},
      {"x", "2262-04-11T23:47:16.854775808Z", R"({"body":"x","createdAt":null})"},
      {"x", "1677-09-21T00:12:43.145224192Z", R"({"body":"x","createdAt":-9223372036854775808})"},
      {"x", "1677-09-21T00:12:43.145224191Z", R"({"body":"x","createdAt":null})"},
      // Quote, backslash, line break and other control characters escaped; UTF-8 kept.
      {"say \"hi\"\\\n\t\x01 \xc3\xa9", "1970-01-01T00:00:00Z",
       "{\"body\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001 \xc3\xa9\",\"createdAt\":0}"},
      // Bytes that are not UTF-8 become U+FFFD.
      {"a\xff" "b\xc3", "1970-01-01T00:00:00Z", "{\"body\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\",\"createdAt\":0}"},
  };
  for (const auto& c : cases) {
    auto message = create_payload(c.body, c.time);
    ASSERT_TRUE(message) << c.time;
    ASSERT_TRUE(message->is_object());
    ASSERT_EQ(message->size(), 1u);
    const std::string payload = message->at("payload").get<std::string>();
    EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(util::base64_decode(payload), c.inner) << c.time;
    EXPECT_EQ(message->dump(), R"({"payload":")" + util::base64_encode(c.inner) + R"("})");
  }
}

// The text built without a JSON value is the JSON value's text, for bodies of
// every length modulo three (each Base64 padding) and bodies with escapes.
TEST(LogMessage, BuiltTextIsThePayloadsText) {
  std::string inner;
  for (const std::string body : {"", "a", "ab", "abc", "abcd", "abcde", "abcdef", "line 12\n", "q\"\\\x01\xc3\xa9"}) {
    for (const char* time : {"1970-01-01T00:00:00Z", "2024-05-06T07:08:09.123456789Z", "2300-01-01T00:00:00Z"}) {
      const auto t = util::parse_rfc3339(time);
      ASSERT_TRUE(t);
      auto payload = create_payload(body, time);
      ASSERT_TRUE(payload);
      EXPECT_EQ(log_message_text(body, *t, inner), payload->dump()) << body << " " << time;
    }
  }
}

TEST(LogMessage, TimeThatIsNotRfc3339Fails) {
  for (const char* t : {"", "yesterday", "2024-01-01 00:00:00", "2024-01-01T00:00:00", "1700000000"}) {
    auto message = create_payload("hello", t);
    ASSERT_FALSE(message) << t;
    EXPECT_EQ(message.error(), "Failed to parse timestamp");
  }
}

}  // namespace test_log_message
