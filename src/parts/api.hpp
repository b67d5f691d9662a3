#pragma once
// The cloud REST client: authentication and the calls around it. Each user
// builds its own AgentApi from a fresh configuration, right where it needs
// one; nothing is cached between calls.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "net/http_client.hpp"
#include "core/config.hpp"
#include "parts/system_info.hpp"
#include "util/result.hpp"

namespace tavrine::parts::api {

inline constexpr std::string_view kLogTarget = "tavrine::parts::api";

// Authentication's whole exchange must end within this time.
inline constexpr std::chrono::milliseconds kAuthorizeTimeout{30'000};
// The architecture this build is made for.
inline constexpr std::string_view kArchitecture = "armv7";

inline constexpr std::string_view kAuthenticatePath = "/agent/authenticate";
inline constexpr std::string_view kProgramsPath = "/agent/authenticated/programs";
inline constexpr std::string_view kRelayChangesCompletedPath =
    "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
inline constexpr std::string_view kRelayChangesError = "Could not notify API of completion of relay changes";

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct LumivexTunnelResponse {
  std::string consumer_token;
  std::string producer_token;
};

struct TerminalTunnelResponse {
  std::optional<std::string> requests_channel;
  std::string requests_token;
  std::optional<std::string> responses_channel;
  std::string responses_token;
  std::optional<std::string> consume_ws_url;
  std::optional<std::string> produce_ws_url;
};

// The answer to a successful authentication.
struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;  // `commandAndControlChannel`
  LumivexTunnelResponse lumivex_tunnel;                          // `lumivexTunnel`
  std::optional<TerminalTunnelResponse> terminal_tunnel;         // `terminalTunnel`, missing or null: none
};

// The body of a 401 answer.
struct AuthorizeError {
  std::string message;
};

// One program registered for the device.
struct DeviceProgram {
  std::string id;
  std::string name;
  std::optional<bool> hard_realtime;  // `hardRealtime`, missing or null: none
};

// Decoders of the answer bodies. Members that are not listed are ignored; a
// required member that is missing or of the wrong type fails the whole body.
Result<AuthorizeResponse> decode_authorize_response(std::string_view body);
Result<AuthorizeError> decode_authorize_error(std::string_view body);
Result<std::vector<DeviceProgram>> decode_device_programs_response(std::string_view body);

class AgentApi {
 public:
  // The base URL has no trailing slash; request URLs are the base URL followed
  // by the endpoint path. System facts are read below `file_root`.
  explicit AgentApi(config::AgentConfig config, std::string base_url = build::kApiBaseUrl,
                    std::chrono::milliseconds authorize_timeout = kAuthorizeTimeout,
                    std::filesystem::path file_root = system_info::kSystemRoot);

  // Logs in with the agent's credentials, fingerprint and device facts. The
  // decoded answer, or nothing after any failure (logged as the failure
  // requires). Ends the process on an undetectable or unsupported operating
  // system, a fingerprint failure or missing credentials.
  boost::asio::awaitable<std::optional<AuthorizeResponse>> authorize() const;

  // The authentication body with its members in their fixed order (blocking:
  // runs `uname` and reads system files).
  nlohmann::ordered_json authentication_body() const;

  // The device's programs in the answer's order, or nothing after a failure
  // (logged at error level).
  boost::asio::awaitable<std::optional<std::vector<DeviceProgram>>> get_device_programs() const;

  // Tells the cloud the relay configuration has been applied. The error is
  // the client's when the request was not sent, else "Could not notify API
  // of completion of relay changes".
  boost::asio::awaitable<Result<Unit>> notify_relay_changes_completed() const;

  // For the other REST calls, which use the same base URL and headers.
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  // "Content-Type" and "Accept", both "application/json".
  static net::Headers json_headers();
  // The JSON headers and "Agent-Id" and "Agent-Secret" from the configuration
  // (fatal when either key is missing).
  net::Headers authenticated_headers() const;

  const std::string& base_url() const { return base_url_; }
  const config::AgentConfig& config() const { return config_; }
  const net::HttpClient& client() const { return client_; }

 private:
  config::AgentConfig config_;
  net::HttpClient client_;
  std::string base_url_;
  std::chrono::milliseconds authorize_timeout_;
  std::filesystem::path file_root_;
};

}  // namespace tavrine::parts::api
