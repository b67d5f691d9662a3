#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/rfc3339.hpp"
#include "util/utf8.hpp"

namespace test_codecs {

using namespace tavrine::util;

TEST(Base64, EncodesAllThreeAlphabets) {
  struct Case {
    std::string in, std, url, url_nopad;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\x01", 2), "AAE=", "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.std);
    EXPECT_EQ(base64url_encode(c.in), c.url);
    EXPECT_EQ(base64url_encode_nopad(c.in), c.url_nopad);
    EXPECT_EQ(base64_decode(c.std), c.in);
    EXPECT_EQ(base64url_decode(c.url), c.in);
    EXPECT_EQ(base64url_decode_nopad(c.url_nopad), c.in);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* std_bad[] = {"Zg=", "Zg", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm9v=", "Z===", "-_-_", "Zg==Zg==", "====",
                           "Zm8=Zm8="};
  for (const char* t : std_bad) EXPECT_FALSE(base64_decode(t).has_value()) << t;
  const char* url_bad[] = {"+/+/", "Zg", "Zh=="};
  for (const char* t : url_bad) EXPECT_FALSE(base64url_decode(t).has_value()) << t;
  const char* nopad_bad[] = {"Zg==", "Z", "Zh", "Zm9", "+/+/"};
  for (const char* t : nopad_bad) EXPECT_FALSE(base64url_decode_nopad(t).has_value()) << t;
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2025-03-01T09:30:05Z", 1740821405, 0},
      {"2025-03-01T09:30:05.5Z", 1740821405, 500000000},
      {"2025-03-01T09:30:05.123456789Z", 1740821405, 123456789},
      {"2025-03-01T09:30:05.1234567891Z", 1740821405, 123456789},
      {"2025-03-01T11:30:05+02:00", 1740821405, 0},
      {"2025-03-01T07:00:05-02:30", 1740821405, 0},
      {"2025-03-01t09:30:05z", 1740821405, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedTimes) {
  const char* bad[] = {"",
                       "2025-03-01",
                       "2025-03-01T09:30:05",
                       "2025-13-01T09:30:05Z",
                       "2025-02-29T09:30:05Z",
                       "2025-03-01T24:00:00Z",
                       "2025-03-01T09:60:00Z",
                       "2025-03-01T09:30:60Z",
                       "2025-03-01T09:30:05.Z",
                       "2025-03-01T09:30:05+0200",
                       "2025-03-01T09:30:05Z ",
                       "25-03-01T09:30:05Z",
                       "2025-03-01X09:30:05Z"};
  for (const char* t : bad) EXPECT_FALSE(parse_rfc3339(t).has_value()) << t;
}

TEST(Rfc3339, FormatsAndConverts) {
  EXPECT_EQ(format_rfc3339({1740821405, 0}), "2025-03-01T09:30:05Z");
  EXPECT_EQ(format_rfc3339({-1, 250000000}, 3), "1969-12-31T23:59:59.250Z");
  EXPECT_EQ(format_rfc3339({1740821405, 123456789}, 9), "2025-03-01T09:30:05.123456789Z");
  EXPECT_EQ(to_unix_nanos({1740821405, 5}), 1740821405000000005LL);
  // Beyond 2262 nanoseconds no longer fit in 64 bits.
  EXPECT_FALSE(to_unix_nanos(*parse_rfc3339("2300-01-01T00:00:00Z")).has_value());
  EXPECT_EQ(to_unix_micros({-1, 999999}), -999001);
  EXPECT_EQ(to_unix_micros({10, 1999}), 10000001);
}

TEST(Utf8, ValidatesAndReplacesLossily) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xe2\x82", "\xEF\xBF\xBD"},                             // truncated sequence: one replacement
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xe2\x82" "a", "\xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

}  // namespace test_codecs
