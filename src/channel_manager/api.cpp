#include "channel_manager/api.hpp"

#include <boost/beast/http/status.hpp>

#include "build_settings.hpp"
#include "util/log.hpp"

namespace tavrine::channel_manager::api {

namespace asio = boost::asio;

ChannelApiClient::ChannelApiClient(const parts::config::AgentConfig& config, std::string base_url,
                                   std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      timeout_(timeout) {}

std::string ChannelApiClient::default_base_url() { return build::kApiBaseUrl; }

std::string status_line(int status) {
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(reason);
}

asio::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  net::HttpRequest request;
  request.method = "GET";
  request.url = base_url_ + std::string(kChannelGrantsPath);
  request.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
  request.timeout = timeout_;
  auto response = co_await client_.send(std::move(request));
  if (!response) {
    log::error(kLogTarget, "Failed to send request: {}", response.error().message);
    co_return std::nullopt;
  }
  if (response->status >= 200 && response->status <= 299) {
    auto grants = api_response::decode_channel_grants(response->body);
    if (!grants) {
      log::error(kLogTarget, "Failed to deserialize response: {}", grants.error());
      co_return std::nullopt;
    }
    co_return std::move(*grants);
  }
  log::error(kLogTarget, "Get channel grants API call failed with status {}: Response body: {}",
             status_line(response->status), response->body);
  co_return std::nullopt;
}

}  // namespace tavrine::channel_manager::api
