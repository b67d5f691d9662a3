#pragma once
// JSON reading for records that arrive from outside: a member that occurs
// twice in one object makes the text unreadable instead of silently taking one.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrine::util {

// The parsed value, or nothing when the text is not JSON or repeats a member.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The parsed value, or nothing when the text is not JSON (repeated members: last wins).
std::optional<nlohmann::json> parse_json(std::string_view text);

}  // namespace tavrine::util
