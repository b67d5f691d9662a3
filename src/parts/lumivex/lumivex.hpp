#pragma once
// The HTTP relay tunnel: while the agent is online it holds a consumer socket
// of the message service on which the cloud's HTTP requests arrive, and a
// producer socket on which their answers go back. Every request is
// acknowledged, then forwarded to the service on the device by a request
// task of its own; one writer task per connection owns the producer socket.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "build_settings.hpp"
#include "parts/api.hpp"
#include "core/cc_global.hpp"
#include "parts/lumivex/forwarder.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace tavrine::parts::lumivex {

inline constexpr std::string_view kProducerTopic = "lumivex-upstream";
inline constexpr std::size_t kWriterQueueCapacity = 64;
// Answers waiting for the producer, in bytes: one answer of the largest size
// beside a few small ones, not 64 of them.
inline constexpr std::size_t kWriterQueueBytes = 40u * 1024u * 1024u;
inline constexpr std::uint64_t kMaxSocketMessage = 67'108'864;

struct TunnelOptions {
  std::string consumer_gateway = build::kConsumerGateway;
  std::string producer_gateway = build::kProducerGateway;
  // Authentication before every connection attempt; empty: AgentApi::authorize.
  std::function<boost::asio::awaitable<std::optional<api::LumivexTunnelResponse>>()> authenticate;
  std::chrono::steady_clock::duration autonomous_pause = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration initial_backoff = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(60);
  ForwardLimits forward_limits;
};

// gateway "/" topic "/" subscription "?token=" token "&subscriptionType=Failover";
// the token is form-encoded, and an error when the topic or subscription
// would not stay a path.
Result<std::string> consumer_url(std::string_view gateway, std::string_view topic, std::string_view subscription,
                                 std::string_view token);
// gateway "/" topic "?token=" token (form-encoded).
using util::producer_url;

// The first `limit` bytes, cut back to the start of a UTF-8 character (how
// much of a producer receipt is logged).
std::string_view cut_utf8(std::string_view s, std::size_t limit);

// The back-off as logged: whole seconds and "s".
std::string backoff_text(std::chrono::steady_clock::duration d);

// Runs for the life of the process; returns only when no agent id is
// configured or the forwarding client cannot be built.
boost::asio::awaitable<void> lumivex_tunnel_task(cc::cc_global::ConnectionMode connection_mode,
                                                 TunnelOptions options);

}  // namespace tavrine::parts::lumivex
