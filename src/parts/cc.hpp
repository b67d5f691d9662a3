#pragma once
// The command-and-control component: its start, and the online check that
// decides between online and autonomous mode.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "parts/api.hpp"
#include "core/cc_global.hpp"
#include "parts/cc/dispatcher.hpp"
#include "core/config.hpp"
#include "util/result.hpp"

namespace tavrine::parts::cc {

using cc_global::ConnectionMode;

inline constexpr std::uint16_t kC2cReconnectTime = 4;
inline constexpr std::chrono::seconds kOnlineCheckPeriod{4};

// The command channel and its token, from a fresh authentication; nothing
// when authentication failed.
using ChannelAndToken = std::pair<std::string, std::string>;
boost::asio::awaitable<std::optional<ChannelAndToken>> authenticate_to_cloud();

struct OnlineCheckOptions {
  std::chrono::steady_clock::duration period = kOnlineCheckPeriod;
  std::function<boost::asio::awaitable<std::optional<ChannelAndToken>>()> authenticate = authenticate_to_cloud;
  // Runs on every return to online mode, the first one after start-up included.
  std::function<void()> on_online;
};

// The online check: authenticates every period (first at once, missed ticks
// made up) and writes ConnectionMode. Never returns.
boost::asio::awaitable<void> periodically_check_online_state(ConnectionMode connection_mode,
                                                            OnlineCheckOptions options = {});

class CommandControl {
 public:
  // Loads the configuration twice (for the REST client and for itself); a
  // missing or malformed file is fatal.
  static CommandControl create();

  // Starts the component's tasks and returns; always succeeds.
  boost::asio::awaitable<Result<Unit>> initialize(ConnectionMode connection_mode,
                                                  RefreshProgramLogs refresh_program_logs);

 private:
  CommandControl(api::AgentApi api, config::AgentConfig config) : api_(std::move(api)), config_(std::move(config)) {}
  api::AgentApi api_;
  config::AgentConfig config_;
};

}  // namespace tavrine::parts::cc
