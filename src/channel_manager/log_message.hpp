#pragma once
// The log-line message published on a program's channel: {"payload": <Base64>}
// where the Base64 (standard alphabet, padded) holds the compact JSON
// {"body":<text>,"createdAt":<nanoseconds since the epoch, or null>}.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "util/rfc3339.hpp"

namespace tavrine::parts::cc::program_logs {

inline constexpr const char* kFailedToParseTimestamp = "Failed to parse timestamp";

// The inner document's compact JSON text. Text that is not valid UTF-8 is
// replaced lossily first. The failure is "Failed to parse timestamp" when
// `time` is not RFC 3339.
Result<std::string> create_inner_document(std::string body, std::string time);

// The whole message as a JSON value (sent as its compact text).
Result<nlohmann::json> create_payload(std::string body, std::string time);

// The message's compact text for a line whose time is already parsed, the
// same text as `create_payload(...).dump()`, built without a JSON value.
// `body` must be valid UTF-8. `inner` is a work buffer kept between calls.
std::string log_message_text(std::string_view body, const util::Timestamp& time, std::string& inner);

}  // namespace tavrine::parts::cc::program_logs
