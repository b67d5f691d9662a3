#pragma once
// The terminal tunnel: connects the terminal engine (edge_terminal's run_tunnel) to the
// cloud's message service. Clients publish their envelopes to a requests topic, which the
// agent consumes over one secure WebSocket; the agent publishes its envelopes to a responses
// topic over another. One tunnel manager runs per connection; the task reconnects with
// back-off for the life of the process.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "build_settings.hpp"
#include "core/cc_global.hpp"
#include "core/config.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace tavrine::net {
class WebSocket;
struct WebSocketOptions;
}

namespace edge_terminal {
struct AgentKeypair;
class CapVerifier;
}

namespace tavrine::parts::terminal_tunnel {

inline constexpr std::string_view kLogTarget = "tavrine::parts::terminal_tunnel";
inline constexpr std::uint64_t kMaxSocketMessage = 64ull * 1024 * 1024;
// The largest envelope: its header and one Noise message.
inline constexpr std::size_t kMaxEnvelope = 22 + 65'535;
// Events read ahead of the consumer loop (and of the producer's receipt reader): a few, so
// that a flood of messages, each up to the message size limit, waits in the kernel and at
// the service instead of in the agent's memory.
inline constexpr std::size_t kReadAhead = 4;

// Everything tests redirect; the defaults are the production values.
struct TunnelOptions {
  std::string consumer_gateway = build::kConsumerGateway;
  std::string producer_gateway = build::kProducerGateway;
  std::filesystem::path config_path = config::kDefaultConfigPath;
  std::chrono::steady_clock::duration autonomous_pause = std::chrono::seconds(5);
  std::chrono::steady_clock::duration no_grant_wait = std::chrono::seconds(30);
  std::chrono::steady_clock::duration reconnect_wait = std::chrono::seconds(1);
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(60);
  std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(60);
};

// The settings of both sockets: the 64 MiB message limit and a read-ahead of kReadAhead.
net::WebSocketOptions socket_options();

// The URL without trailing "/" when it is a wss URL; otherwise nothing (logged).
std::optional<std::string> require_wss(std::string_view label, std::string_view url);

// TCP keep-alive beneath TLS (60 s idle, 15 s between probes); the outcome is logged.
void enable_tcp_keepalive(net::WebSocket& ws, std::string_view label);

// The socket URLs. Topics and the subscription go in as path segments and must stay
// path segments; tokens are form-encoded.
Result<std::string> consumer_url(std::string_view gateway, std::string_view topic, std::string_view subscription,
                                 std::string_view token);
using util::producer_url;

// The decoded `payload` and the `messageId` of a consumer message.
Result<std::pair<std::string, std::string>> unwrap_bytes_from_pulsar(std::string_view text);

// The acknowledgement of a consumer message: {"messageId":"...","ack":true}.
std::string ack_text(std::string_view message_id);

// Serves one connection over its two open sockets until it is torn down, as every round of
// the task does once it has connected; tests drive it directly. `identity` must outlive it.
boost::asio::awaitable<void> serve_sockets(std::shared_ptr<net::WebSocket> consumer, std::shared_ptr<net::WebSocket> producer,
                                           const edge_terminal::AgentKeypair& identity,
                                           std::shared_ptr<edge_terminal::CapVerifier> verifier,
                                           std::shared_ptr<const TunnelOptions> options);

// Options are shared, not copied: g++ 12 mishandles aggregates handed to coroutines by value.
boost::asio::awaitable<void> terminal_tunnel_task(cc::cc_global::ConnectionMode connection_mode,
                                                 std::shared_ptr<const TunnelOptions> options);

// Starts the task, detached. No defaulted options argument: start-up
// calls this from a coroutine, where g++ 12 destroys such an argument twice.
void start(const boost::asio::any_io_executor& ex, cc::cc_global::ConnectionMode connection_mode);
void start(const boost::asio::any_io_executor& ex, cc::cc_global::ConnectionMode connection_mode, TunnelOptions options);

}  // namespace tavrine::parts::terminal_tunnel
