#pragma once
// The relay tunnel's messages: the consumer envelope and its acknowledgement,
// the tunnel record (a request from the cloud or the agent's response) and
// the producer envelope. Everything is compact JSON; payloads are standard,
// padded Base64, decoded strictly.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tavrine::parts::lumivex {

inline constexpr std::string_view kLogTarget = "tavrine::parts::lumivex";

struct TunnelRequest {
  std::string request_id;
  std::string guid;
  std::string forward_url;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // Base64; nothing: no body, "": an empty body
};

struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::vector<std::pair<std::string, std::string>>> header_pairs;
  std::optional<std::string> body;  // Base64; nothing: no or empty body
};

using TunnelMessage = std::variant<TunnelRequest, TunnelResponse>;

struct Unwrapped {
  TunnelMessage message;
  std::string message_id;
};

// Consumer text -> the tunnel record and the envelope's messageId, or the
// first error met (envelope JSON, Base64, or the record's JSON).
Result<Unwrapped> unwrap_from_pulsar(std::string_view text);

// The record's JSON text alone (compact, `type` first, fields in their order).
std::string serialize(const TunnelMessage& message);

// The producer message: {"payload": Base64 of the record, "context": request id}.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view request_id);

// wrap_for_pulsar for a response whose body is given raw (empty: null): the
// same text, built in one pass without the intermediate Base64 and record
// copies, so a large answer takes little more memory than its final text.
std::string wrap_response_for_pulsar(const TunnelResponse& response, std::string_view raw_body,
                                     std::string_view request_id);
// The same for a body held as blocks (in order); each block is freed once it
// is encoded, and `body_blocks` is left empty.
std::string wrap_response_for_pulsar(const TunnelResponse& response, std::vector<std::string>& body_blocks,
                                     std::string_view request_id);
// The length of that text, without building it.
std::size_t wrapped_response_size(const TunnelResponse& response, std::size_t raw_body_bytes,
                                  std::string_view request_id);

// Length of wrap_for_pulsar's text for a response with this request id,
// status, no headers, empty header_pairs and a body of `body_bytes` bytes,
// without building it.
std::size_t wrapped_size_for_body(std::string_view request_id, std::uint16_t status, std::size_t body_bytes);

// {"messageId": <id>}
std::string ack_text(std::string_view message_id);

// A JSON string literal for the text (quotes, backslash and control
// characters escaped; bytes that are not UTF-8 replaced).
std::string json_string(std::string_view text);

}  // namespace tavrine::parts::lumivex
