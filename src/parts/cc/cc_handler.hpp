#pragma once
// The command link: a consumer socket of the message service that receives
// the cloud's commands, carries them out one at a time and acknowledges them.
// Three endless tasks share the socket slot and the unanswered-ping counter:
// the connector, the pinger and the reader.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/websocket.hpp"
#include "core/cc_global.hpp"
#include "parts/cc/dispatcher.hpp"
#include "util/result.hpp"

namespace tavrine::parts::cc::cc_handler {

using ChannelAndToken = std::pair<std::string, std::string>;
using CommandSocket = runtime::Shared<std::optional<net::WebSocket>>;
using PingCounter = runtime::Shared<std::uint16_t>;

inline constexpr std::uint16_t kMaxLostPings = 3;

struct CommandLinkOptions {
  std::string gateway;  // the consumer gateway; empty: the build's
  // Authentication for each connection attempt; empty: authenticate_to_cloud.
  std::function<boost::asio::awaitable<std::optional<ChannelAndToken>>()> authenticate;
  const CommandHandlers* handlers = nullptr;  // nullptr: the agent's own
  std::chrono::steady_clock::duration connector_wait = std::chrono::seconds(2);
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(2);
  std::chrono::steady_clock::duration reader_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration read_wait = std::chrono::milliseconds(50);
  // How long the connector and the reader rest between looks at an autonomous agent.
  std::chrono::steady_clock::duration autonomous_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

// gateway "/" channel "/" subscription "?subscriptionType=Key_Shared&receiverQueueSize=50&token=..."
// An error when the channel would change the URL's structure.
Result<std::string> consumer_url(std::string_view gateway, std::string_view channel, std::string_view subscription,
                                 std::string_view token);

// Starts the pinger, the connector and the reader as detached tasks and returns.
void start_nubo_worker_loop(const boost::asio::any_io_executor& ex, cc_global::ConnectionMode connection_mode,
                            ChannelManagerHandle channel_manager, cc_global::RefreshProgramLogs refresh_program_logs,
                            CommandLinkOptions options = {});

// The reader's step for one text frame: decode, carry out, acknowledge.
boost::asio::awaitable<void> pre_prepare_message_proc(std::string text, net::WebSocket& socket,
                                                      ChannelManagerHandle channel_manager,
                                                      cc_global::RefreshProgramLogs refresh_program_logs,
                                                      const CommandHandlers& handlers);

}  // namespace tavrine::parts::cc::cc_handler
