#pragma once
// The command link's message forms: the envelope the message service
// delivers, its payload, the acknowledgement, and subscription names.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavrine::parts::cc::cc_handler {

inline constexpr std::string_view kLogTarget = "tavrine::parts::cc::cc_handler";

struct MessageEnvelope {
  std::string payload;     // standard Base64 of the command's UTF-8 JSON text
  std::string messageId;   // the message service's id, echoed in the acknowledgement

  // A JSON object with text members `payload` and `messageId` (others are
  // ignored, a repeated member is refused), or an array of exactly those two texts.
  static std::optional<MessageEnvelope> parse(std::string_view text);

  // The payload as text, or the reason it is not Base64 of UTF-8.
  Result<std::string> decode_payload() const;
};

// {"ack":true,"messageId":"..."}
std::string ack_frame(const std::string& message_id);

// Whether a carried-out payload is acknowledged: it is JSON with a text
// `type`, and that type's row of the dispatcher's table (if it has one) says so.
bool should_acknowledge(std::string_view payload);

// Ten characters of A-Z, a-z, 0-9. Each is the top six bits of a fresh 32-bit
// draw; 62 and 63 are drawn again.
std::string get_subscription_name();
std::string get_subscription_name(const std::function<std::uint32_t()>& draw);

}  // namespace tavrine::parts::cc::cc_handler
