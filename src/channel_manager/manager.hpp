#pragma once
// The channel manager: one producer WebSocket per granted program-log channel,
// kept in a map by channel name, with the keep-alive, refresh and inbound
// tasks that keep the channels usable.
//
// Lock order: the manager's own mutex (held by its users across a call), then
// the socket map, then one channel, then a log-position file (innermost).
// `RefreshProgramLogs` is taken only when neither the map nor a channel is held.
// A connection is opened without holding the map; only the finished socket is
// stored under the lock, so a host that never answers blocks nobody else.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "channel_manager/api.hpp"
#include "channel_manager/api_response.hpp"
#include "channel_manager/sockets.hpp"
#include "net/websocket.hpp"
#include "core/cc_global.hpp"
#include "channel_manager/log_positions.hpp"
#include "core/config.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/watch.hpp"
#include "util/result.hpp"

namespace tavrine::channel_manager::manager {

inline constexpr std::string_view kLogTarget = "tavrine::channel_manager::manager";
// The start-up lines belong to the command-and-control component that starts the manager.
inline constexpr std::string_view kStartLogTarget = "tavrine::parts::cc";

using api::ChannelApiProvider;
using api_response::ChannelGrant;
using parts::cc::cc_global::RefreshProgramLogs;

class ChannelProviderErr : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    WebSocketConnErr,
    UnknownWebSocketTypeReturned,
    CannotSendMsgErr,
    NoChannelFound,
    NoGrants,
    TimeoutErr,
    NoAcknowledgmentErr,
    SocketErr,
  };

  ChannelProviderErr() = default;
  ChannelProviderErr(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "No channel grants: No channel grants found."
  const std::string& display() const { return display_; }
  // NoGrants("No channel grants found."), the text escaped as a debug string.
  std::string debug() const;
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Kind kind_ = Kind::SocketErr;
  std::string text_;
  std::string display_;
};

std::string_view kind_name(ChannelProviderErr::Kind kind);
// The text quoted and escaped: backslash, quote, \t \r \n \0, other control
// characters as \u{..}.
std::string escape_debug(std::string_view text);

using ChannelResult = Result<Unit, ChannelProviderErr>;

// The WebSocket settings of a log channel: a bounded handshake and a write
// deadline, so neither a silent host nor a peer that stopped reading can hold
// a channel user for long.
net::WebSocketOptions default_channel_websocket_options();

struct ChannelManagerOptions {
  std::chrono::steady_clock::duration refresh_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration keep_alive_wait = std::chrono::seconds(3);
  // The pause after pinging a channel that already has an unanswered ping.
  std::chrono::steady_clock::duration unanswered_ping_pause = std::chrono::seconds(2);
  // A channel with more pings in flight than this is removed.
  std::uint16_t max_pings_in_flight = 2;
  // The least time from one inbound round to the next. Between rounds the
  // task sleeps until a channel queues an event or a channel is stored, so
  // idle channels cost no wake-ups; a round takes every queued event.
  std::chrono::steady_clock::duration inbound_round_wait = std::chrono::milliseconds(5);
  // Told at the start of every inbound round, with the map held (diagnostics
  // and tests).
  std::function<void()> on_inbound_round;
  std::size_t batch_chunk_size = 100;
  std::chrono::steady_clock::duration batch_chunk_pause = std::chrono::milliseconds(10);
  // Told the size of every chunk once it is written (diagnostics and tests).
  std::function<void(std::size_t)> on_batch_chunk_sent;
  net::WebSocketOptions websocket = default_channel_websocket_options();
  std::filesystem::path log_positions_dir = parts::cc::program_logs::kLogPositionsDir;
  // The positions of that directory; empty: the process's store of it.
  std::shared_ptr<parts::cc::program_logs::PositionStore> positions;
};

class ChannelManager {
 public:
  explicit ChannelManager(std::shared_ptr<ChannelApiProvider> api, ChannelManagerOptions options = {});

  // Fetches the grants and opens every granted channel; a grant that cannot be
  // opened is skipped with a warning. Then starts the keep-alive, refresh and
  // inbound tasks on the calling coroutine's executor. Fails only when the
  // grants could not be obtained (and then starts no task).
  boost::asio::awaitable<ChannelResult> initialize(RefreshProgramLogs refresh);

  // Opens the grant's channel and stores it under its name (closing any
  // channel it replaces), then asks for log tailing to restart.
  boost::asio::awaitable<ChannelResult> add_managed_channel(const ChannelGrant& grant, RefreshProgramLogs refresh);

  // Fetches the grants again and opens those not stored yet; a grant that
  // cannot be opened is skipped with a warning.
  boost::asio::awaitable<ChannelResult> update_managed_channels(RefreshProgramLogs refresh);

  // Sends one line on the program's channel. On failure the program's
  // position is set back to the line's time (less 60 s).
  boost::asio::awaitable<ChannelResult> send_program_log(std::string program_id, std::string body,
                                                         std::string time);

  // Sends ready messages on the program's channel in chunks, each followed by
  // a short pause. On failure the position is set back to `resume_time`.
  // With a `delivered_time` (the time of the batch's last line), that time
  // less 60 s becomes the program's position once the cloud's receipts show
  // that it has taken every message of the batch.
  boost::asio::awaitable<ChannelResult> send_program_batch_logs(std::string program_id,
                                                                std::vector<std::string> messages,
                                                                std::string resume_time,
                                                                std::string delivered_time = {});

  // The three liveness tasks; each returns once its task is started.
  void handle_keep_alives(const boost::asio::any_io_executor& ex) const;
  void handle_channels(const boost::asio::any_io_executor& ex, RefreshProgramLogs refresh) const;
  void handle_message_processing(const boost::asio::any_io_executor& ex) const;

  const sockets::SharedSocketMap& sockets() const { return sockets_; }
  const std::shared_ptr<ChannelApiProvider>& api() const { return api_; }
  const ChannelManagerOptions& options() const { return options_; }
  const std::shared_ptr<parts::cc::program_logs::PositionStore>& positions() const { return positions_; }

 private:
  // Skipped grants are reported once at warning level, then at debug level
  // until the grant works again. Shared by every copy of the manager.
  struct SkippedGrants {
    std::set<std::string> reported;
  };
  void report_skipped(const ChannelGrant& grant, const ChannelProviderErr& error) const;
  void forget_skipped(const std::string& channel_name) const;
  bool was_skipped(const std::string& channel_name) const;
  // The channel WebSocket settings, with every queued event waking the
  // inbound task.
  net::WebSocketOptions channel_websocket_options() const;

  std::shared_ptr<ChannelApiProvider> api_;
  sockets::SharedSocketMap sockets_;
  ChannelManagerOptions options_;
  std::shared_ptr<SkippedGrants> skipped_;
  // Bumped whenever a channel is stored and whenever a stored channel's
  // socket queues an event: the inbound task sleeps on it between rounds
  // that found nothing. A version counter, not an edge: an event queued
  // while a round runs still wakes the sleep after it. Shared by every copy
  // of the manager; the sockets hold it weakly.
  std::shared_ptr<runtime::WatchSender<Unit>> inbound_wake_;
  std::shared_ptr<parts::cc::program_logs::PositionStore> positions_;
};

using SharedChannelManager = runtime::Shared<ChannelManager>;

// Whether a receipt of the message service says that it took the message:
// {"result":"ok",...}; anything else (an error result, an unreadable frame)
// says it did not.
bool receipt_taken(std::string_view text);

// The debug table of the keep-alive: channel names and pings in flight.
std::string render_pings_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

struct ChannelManagerStartOptions {
  std::filesystem::path config_path = parts::config::kDefaultConfigPath;
  std::string api_base_url = api::ChannelApiClient::default_base_url();
  ChannelManagerOptions manager;
};

// Component start: builds the grant client from the configuration file and
// the manager over it, and initialises it under its lock. Logs "Failed to
// initialize channel manager: {}" (the error's debug form) or "Channel manager
// initialized successfully."; the liveness tasks run only after a successful
// initialisation. The manager is returned either way.
boost::asio::awaitable<SharedChannelManager> start_channel_manager(RefreshProgramLogs refresh,
                                                                   ChannelManagerStartOptions options = {});
// The same over a given grant provider.
boost::asio::awaitable<SharedChannelManager> start_channel_manager(std::shared_ptr<ChannelApiProvider> provider,
                                                                   RefreshProgramLogs refresh,
                                                                   ChannelManagerOptions options = {});

}  // namespace tavrine::channel_manager::manager

template <>
struct fmt::formatter<tavrine::channel_manager::manager::ChannelProviderErr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavrine::channel_manager::manager::ChannelProviderErr& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
