#pragma once
// Where the channel manager gets its grants: the cloud REST API.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channel_manager/api_response.hpp"
#include "net/http_client.hpp"
#include "core/config.hpp"

namespace tavrine::channel_manager::api {

inline constexpr std::string_view kLogTarget = "tavrine::channel_manager::api";
inline constexpr std::string_view kChannelGrantsPath = "/agent/authenticated/web-socket-channels";
inline constexpr std::chrono::milliseconds kChannelGrantsTimeout{30'000};

using api_response::ChannelGrant;

class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The granted channels, or nothing when they could not be obtained (the
  // provider has logged why).
  virtual boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

class ChannelApiClient final : public ChannelApiProvider {
 public:
  // Reads the agent id and secret once, now (a missing key is fatal).
  explicit ChannelApiClient(const parts::config::AgentConfig& config, std::string base_url = default_base_url(),
                            std::chrono::milliseconds timeout = kChannelGrantsTimeout);

  // GET <base>/agent/authenticated/web-socket-channels with "Accept",
  // "Agent-ID" and "Agent-Secret"; any 2xx answer is decoded as grants.
  boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

  static std::string default_base_url();

 private:
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
  std::chrono::milliseconds timeout_;
  net::HttpClient client_;
};

// "401 Unauthorized": the status number and its standard reason phrase.
std::string status_line(int status);

}  // namespace tavrine::channel_manager::api
