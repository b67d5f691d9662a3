#pragma once
// The tunnel and session manager: the terminal protocol engine of one connection of the
// terminal tunnel. Whole envelopes come in on one queue and go out on another; in between
// it answers Noise handshakes, opens, feeds and closes shell sessions, answers keep-alives
// and reaps idle sessions and tunnels.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "edge_terminal/cap.hpp"
#include "edge_terminal/frame.hpp"
#include "edge_terminal/noise.hpp"
#include "edge_terminal/record.hpp"
#include "edge_terminal/result.hpp"

namespace edge_terminal {

// A queue of whole envelopes between the tunnel's sockets and the manager.
using EnvelopeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;
inline constexpr std::size_t kEnvelopeQueueCapacity = 256;

inline constexpr std::chrono::seconds kDefaultIdleTtl{300};
inline constexpr const char* kIdleTtlEnv = "TERMINAL_IDLE_TTL_SECS";

struct TerminalConfig {
  std::chrono::seconds idle_ttl = kDefaultIdleTtl;
  std::vector<std::string> shell{"/bin/bash", "-l"};
  std::string cwd = "/root";
  std::size_t max_sessions = 8;
  std::size_t max_sessions_per_tunnel = 4;
  std::size_t max_tunnels = 4;
  // Keyboard input queued for one session that its shell has not read yet. A client that
  // goes past it loses the session rather than stalling every other tunnel.
  std::size_t session_input_limit = 2 * 1024 * 1024;
  // How often idle sessions and tunnels are looked for.
  std::chrono::milliseconds reap_period{15'000};

  // The defaults, with the idle time read from TERMINAL_IDLE_TTL_SECS.
  static TerminalConfig defaults();
};

// The idle time a TERMINAL_IDLE_TTL_SECS value gives (nullptr: unset). An unusable value
// logs a warning and gives the default.
std::chrono::seconds idle_ttl_from(const char* value);

struct TunnelError {
  enum class Kind { Frame, Noise, Terminal, Io, ChannelClosed };
  Kind kind;
  std::string text;
  std::string message() const { return kind == Kind::ChannelClosed ? "outbound channel closed" : text; }
};

// Runs until `inbound` is closed (success) or an error ends it. Shells of every session
// receive a hang-up when it ends. `outbound` is closed when it ends.
boost::asio::awaitable<Result<void, TunnelError>> run_tunnel(TerminalConfig config, Bytes static_private_key,
                                                             std::shared_ptr<CapVerifier> verifier,
                                                             std::shared_ptr<EnvelopeChannel> inbound,
                                                             std::shared_ptr<EnvelopeChannel> outbound);

}  // namespace edge_terminal
