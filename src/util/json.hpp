#pragma once
// JSON reading for records that arrive from outside: a member that occurs
// twice in one object makes the text unreadable instead of silently taking one.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrine::util {

// Which fault names a text that both repeats a member and breaks off later:
// the repeated member (met first) or the reader's own error.
enum class JsonFaultOrder { RepeatedMemberFirst, ReaderErrorFirst };

// One JSON value (blanks after it allowed). A member repeated in one object
// refuses the text with "duplicate field `NAME`" (the first one met), any other
// fault with the reader's own error text.
Result<nlohmann::json> read_json_strict(std::string_view text,
                                        JsonFaultOrder order = JsonFaultOrder::ReaderErrorFirst);

// The parsed value, or nothing when the text is not JSON or repeats a member.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The parsed value, or nothing when the text is not JSON (repeated members: last wins).
std::optional<nlohmann::json> parse_json(std::string_view text);

}  // namespace tavrine::util
