#include "parts/cc/cc_handler.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "build_settings.hpp"
#include "parts/cc.hpp"
#include "parts/cc/message.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace tavrine::parts::cc::cc_handler {

namespace asio = boost::asio;
using cc_global::Mode;

Result<std::string> consumer_url(std::string_view gateway, std::string_view channel, std::string_view subscription,
                                 std::string_view token) {
  // The channel names a topic path and goes in as it is, but it must stay a path.
  return util::gateway_url(gateway, {channel, subscription},
                           {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", token}},
                           "the consumer URL cannot be formed from the channel");
}

namespace {

struct Link {
  cc_global::ConnectionMode mode;
  CommandSocket socket;
  PingCounter counter;
  ChannelManagerHandle channel_manager;
  cc_global::RefreshProgramLogs refresh;
  CommandLinkOptions options;
};

// The mode's lock while the agent is online. While it is autonomous the lock
// is given back at once and, after a short rest, nothing is returned.
asio::awaitable<std::optional<runtime::Guarded<Mode>::Guard>> lock_when_online(Link& link) {
  auto mode = co_await link.mode->lock();
  if (*mode == Mode::Online) co_return std::move(mode);
  mode.release();
  co_await runtime::sleep_for(link.options.autonomous_pause);
  co_return std::nullopt;
}

asio::awaitable<void> connector(std::shared_ptr<Link> link) {
  const auto& opt = link->options;
  for (;;) {
    auto mode = co_await lock_when_online(*link);
    if (!mode) continue;
    auto slot = co_await link->socket->lock();
    if (slot->has_value()) {
      co_await runtime::sleep_for(opt.connector_wait);
      continue;
    }
    log::info(kLogTarget, "Reconnecting");
    auto auth = co_await opt.authenticate();
    if (!auth) {
      log::error(kLogTarget, "Cannot connect to API to open command and control link.");
      co_await runtime::sleep_for(opt.connector_wait);
      continue;
    }
    log::info(kLogTarget, "Connecting to command and control channel {} at {}", auth->first, opt.gateway);
    auto url = consumer_url(opt.gateway, auth->first, get_subscription_name(), auth->second);
    if (!url) {
      log::error(kLogTarget, "Could not create web socket connection: {}", url.error());
    } else {
      net::WebSocketOptions ws_options;
      ws_options.handshake_timeout = opt.handshake_timeout;
      auto ws = co_await net::WebSocket::connect(std::move(url).value(), ws_options);
      if (!ws) {
        log::error(kLogTarget, "Could not create web socket connection: {}", ws.error());
      } else {
        log::info(kLogTarget, "Websocket connection created successfully");
        slot->emplace(std::move(ws).value());
        auto counter = co_await link->counter->lock();
        *counter = 0;
      }
    }
    co_await runtime::sleep_for(opt.connector_wait);
  }
}

asio::awaitable<void> pinger(std::shared_ptr<Link> link) {
  for (;;) {
    co_await runtime::sleep_for(link->options.ping_period);
    auto mode = co_await link->mode->lock();
    if (*mode == Mode::Autonomous) continue;
    auto slot = co_await link->socket->lock();
    auto counter = co_await link->counter->lock();
    if (!slot->has_value()) continue;
    auto sent = co_await (*slot)->ping();
    if (sent) {
      *counter += 1;
      if (*counter > kMaxLostPings) {
        log::info(kLogTarget, "Maximum pings of {} lost", kMaxLostPings);
        slot->reset();
      }
    } else {
      log::info(kLogTarget, "Could not send a ping: {}", sent.error());
      slot->reset();
    }
  }
}

asio::awaitable<void> reader(std::shared_ptr<Link> link) {
  const auto& opt = link->options;
  const CommandHandlers& handlers = opt.handlers ? *opt.handlers : agent_command_handlers();
  for (;;) {
    auto mode = co_await lock_when_online(*link);
    if (!mode) continue;
    co_await runtime::sleep_for(opt.reader_pause);
    auto slot = co_await link->socket->lock();
    if (!slot->has_value()) continue;
    auto event = co_await (*slot)->next_for(opt.read_wait);
    if (!event) continue;
    switch (event->kind) {
      case net::WsEventKind::Pong: {
        auto counter = co_await link->counter->lock();
        *counter = 0;
        break;
      }
      case net::WsEventKind::Text:
        co_await cc_handler::pre_prepare_message_proc(std::move(event->data), **slot, link->channel_manager, link->refresh,
                                          handlers);
        break;
      default:
        // Binary, ping and close frames, the end of the stream and read
        // errors change nothing here: the pinger finds a dead socket.
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> pre_prepare_message_proc(std::string text, net::WebSocket& socket,
                                               ChannelManagerHandle channel_manager,
                                               cc_global::RefreshProgramLogs refresh_program_logs,
                                               const CommandHandlers& handlers) {
  auto envelope = MessageEnvelope::parse(text);
  if (!envelope) {
    log::info(kLogTarget, "Unable to decode JSON");
    co_return;
  }
  auto payload = envelope->decode_payload();
  if (!payload) {
    log::info(kLogTarget, "Error: {}", payload.error());
    co_return;
  }
  co_await cc::parse_and_switch_message(payload.value(), std::move(channel_manager), std::move(refresh_program_logs),
                                        handlers);
  if (!should_acknowledge(payload.value())) co_return;
  auto sent = co_await socket.send_text(ack_frame(envelope->messageId));
  if (sent)
    log::info(kLogTarget, "Sent ACK for message");
  else
    log::error(kLogTarget, "Failed to send ACK: {}", sent.error());
}

void start_nubo_worker_loop(const asio::any_io_executor& ex, cc_global::ConnectionMode connection_mode,
                            ChannelManagerHandle channel_manager, cc_global::RefreshProgramLogs refresh_program_logs,
                            CommandLinkOptions options) {
  if (options.gateway.empty()) options.gateway = build::kConsumerGateway;
  if (!options.authenticate) options.authenticate = [] { return authenticate_to_cloud(); };
  auto link = std::make_shared<Link>(Link{std::move(connection_mode),
                                          runtime::make_shared_guarded<std::optional<net::WebSocket>>(),
                                          runtime::make_shared_guarded<std::uint16_t>(std::uint16_t{0}),
                                          std::move(channel_manager), std::move(refresh_program_logs),
                                          std::move(options)});
  runtime::spawn(ex, pinger(link), "command link pinger");
  runtime::spawn(ex, connector(link), "command link connector");
  runtime::spawn(ex, reader(link), "command link reader");
}

}  // namespace tavrine::parts::cc::cc_handler
