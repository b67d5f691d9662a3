#pragma once
// The channel grants the cloud hands out: one WebSocket channel per program.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrine::channel_manager::api_response {

inline constexpr std::string_view kProgramLogChannelType = "program-log-channel";
inline constexpr std::string_view kProgramLogChannelPrefix = "program-log-channel-";

struct ChannelType {
  std::string type;        // `type`; only "program-log-channel" is accepted
  std::string program_id;  // `programId`
  friend bool operator==(const ChannelType&, const ChannelType&) = default;
};

struct ChannelGrant {
  std::string url;           // `url`: ws or wss, carries the channel's token in its query
  std::string channel_name;  // `channelName`: the key the channel is kept under
  ChannelType channel_type;  // `channelType`
  friend bool operator==(const ChannelGrant&, const ChannelGrant&) = default;
};

// "program-log-channel-" followed by the program id.
std::string program_log_channel_name(std::string_view program_id);

// Decodes the grants answer: a JSON array of grants, each an object with
// `url`, `channelName` and `channelType` (itself an object with `type` and
// `programId`), or an array of exactly those fields in that order. All fields
// are required text; other members are ignored; a member repeated in one
// object is an error.
Result<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body);
Result<ChannelGrant> decode_channel_grant(const nlohmann::json& value);

}  // namespace tavrine::channel_manager::api_response
