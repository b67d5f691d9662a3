#pragma once
// Reading JSON records that arrive from files or from the cloud: one value,
// blanks after it allowed, a member repeated in one object refused. Unlike
// util::parse_json_strict this keeps the reader's error text for the caller.
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrine::parts::cc::program_logs {

Result<nlohmann::json> read_json_unique_members(std::string_view text);

}  // namespace tavrine::parts::cc::program_logs
