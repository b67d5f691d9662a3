// The strict JSON reader shared by everything that reads records from outside.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace test_json {

using tavrine::util::JsonFaultOrder;
using tavrine::util::parse_json_strict;
using tavrine::util::read_json_strict;

TEST(StrictJson, AcceptsOneValueWithUniqueMembers) {
  for (const std::string text : {R"({"a":1,"b":{"a":2}})", R"([{"a":1},{"a":2}])", " {\"a\":[]} \n", R"({"":1})"}) {
    auto value = read_json_strict(text);
    EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
    EXPECT_TRUE(parse_json_strict(text).has_value()) << text;
  }
}

TEST(StrictJson, NamesTheFirstRepeatedMemberOrTheReadersError) {
  struct Case {
    std::string text;
    std::string repeated_first;  // the error with JsonFaultOrder::RepeatedMemberFirst
    std::string reader_first;    // with JsonFaultOrder::ReaderErrorFirst ("" : the reader's own text)
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a`", "duplicate field `a`"},
      {R"({"x":{"b":1,"c":2,"c":3,"b":4}})", "duplicate field `c`", "duplicate field `c`"},
      {R"({"":1,"":2})", "duplicate field ``", "duplicate field ``"},
      {R"({"a":1,"a":2,)", "duplicate field `a`", ""},
      {R"({"a":1} x)", "", ""},
  };
  for (const auto& c : cases) {
    auto repeated = read_json_strict(c.text, JsonFaultOrder::RepeatedMemberFirst);
    auto reader = read_json_strict(c.text, JsonFaultOrder::ReaderErrorFirst);
    ASSERT_FALSE(repeated.ok()) << c.text;
    ASSERT_FALSE(reader.ok()) << c.text;
    EXPECT_FALSE(parse_json_strict(c.text).has_value()) << c.text;
    if (c.repeated_first.empty())
      EXPECT_NE(repeated.error().find("parse error"), std::string::npos) << c.text << ": " << repeated.error();
    else
      EXPECT_EQ(repeated.error(), c.repeated_first) << c.text;
    if (c.reader_first.empty())
      EXPECT_NE(reader.error().find("parse error"), std::string::npos) << c.text << ": " << reader.error();
    else
      EXPECT_EQ(reader.error(), c.reader_first) << c.text;
  }
}

}  // namespace test_json
