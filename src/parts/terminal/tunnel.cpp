#include "parts/terminal/tunnel.hpp"

// g++ 12 sees Asio's coroutine frame allocator (aligned_new, inlined) and its sized
// operator delete as a mismatched pair in the task's frame; they are the same allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "edge_terminal/log.hpp"
#include "edge_terminal/manager.hpp"
#include "net/websocket.hpp"
#include "parts/api.hpp"
#include "parts/terminal/cap.hpp"
#include "core/terminal_identity.hpp"
#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace tavrine::parts::terminal_tunnel {

namespace asio = boost::asio;
using boost::system::error_code;
using edge_terminal::Bytes;
using edge_terminal::EnvelopeChannel;
using Duration = std::chrono::steady_clock::duration;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLibraryTarget = "edge_terminal";

// The terminal library's lines go to the agent's logger.
void install_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    edge_terminal::set_log_sink([](edge_terminal::LogLevel level, std::string_view line) {
      log::Level l = log::Level::Info;
      switch (level) {
        case edge_terminal::LogLevel::Error: l = log::Level::Error; break;
        case edge_terminal::LogLevel::Warn: l = log::Level::Warn; break;
        case edge_terminal::LogLevel::Info: l = log::Level::Info; break;
        case edge_terminal::LogLevel::Debug: l = log::Level::Debug; break;
      }
      log::write(l, kLibraryTarget, line);
    });
  });
}

// What the tasks of one connection tell each other.
struct Connection {
  std::shared_ptr<net::WebSocket> consumer;
  std::shared_ptr<net::WebSocket> producer;
  std::shared_ptr<EnvelopeChannel> inbound;
  std::shared_ptr<EnvelopeChannel> outbound;
  // Set when the producer writer ends; wakes the consumer loop at once.
  net::WakeFlag writer_ended;
  bool stopped = false;
  std::shared_ptr<asio::steady_timer> ping_timer;
};

asio::awaitable<void> manager_task(edge_terminal::Bytes key, std::shared_ptr<edge_terminal::CapVerifier> verifier,
                                   std::shared_ptr<EnvelopeChannel> inbound, std::shared_ptr<EnvelopeChannel> outbound) {
  auto config = edge_terminal::TerminalConfig::defaults();
  auto ended = co_await edge_terminal::run_tunnel(std::move(config), std::move(key), std::move(verifier), inbound, outbound);
  if (!ended) log::warn(kLogTarget, "Terminal tunnel: run_tunnel ended: {}", ended.error().message());
}

asio::awaitable<void> producer_writer(std::shared_ptr<Connection> conn) {
  bool first = true;
  for (;;) {
    auto [ec, envelope] = co_await conn->outbound->async_receive(use_tuple);
    if (ec) break;  // the manager ended
    if (first) {
      log::info(kLogTarget, "Terminal: sent first outbound frame ({} bytes) — agent→browser path live", envelope.size());
      first = false;
    }
    std::string text = "{\"payload\":\"";
    text += util::base64_encode(std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size()));
    text += "\"}";
    auto sent = co_await conn->producer->send_text(std::move(text));
    if (!sent) {
      log::warn(kLogTarget, "Terminal tunnel: producer send failed: {}", sent.error());
      break;
    }
  }
  conn->outbound->close();
  conn->writer_ended.set();
}

// The service answers every published message with a receipt; they are read so that the
// socket never backs up, and dropped. The end of the socket ends the writer too.
asio::awaitable<void> producer_reader(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto event = co_await conn->producer->next();
    if (event.kind == net::WsEventKind::Ended || event.kind == net::WsEventKind::Error) break;
  }
  conn->outbound->close();
}

asio::awaitable<void> producer_pinger(std::shared_ptr<Connection> conn, Duration period) {
  for (;;) {
    conn->ping_timer->expires_after(period);
    auto [ec] = co_await conn->ping_timer->async_wait(use_tuple);
    if (ec || conn->stopped) co_return;
    auto pinged = co_await conn->producer->ping();
    if (!pinged) {
      log::warn(kLogTarget, "Terminal tunnel: producer keep-alive ping failed: {}", pinged.error());
      conn->outbound->close();
      co_return;
    }
  }
}

// Runs one connection until it must be torn down.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, const edge_terminal::AgentKeypair& identity,
                                       std::shared_ptr<edge_terminal::CapVerifier> verifier, std::shared_ptr<const TunnelOptions> opt) {
  auto ex = co_await asio::this_coro::executor;
  conn->inbound = std::make_shared<EnvelopeChannel>(ex, edge_terminal::kEnvelopeQueueCapacity);
  conn->outbound = std::make_shared<EnvelopeChannel>(ex, edge_terminal::kEnvelopeQueueCapacity);
  conn->ping_timer = std::make_shared<asio::steady_timer>(ex);
  runtime::spawn(ex, manager_task(identity.private_key, verifier, conn->inbound, conn->outbound), "terminal tunnel manager");
  runtime::spawn(ex, producer_writer(conn), "terminal tunnel producer writer");
  runtime::spawn(ex, producer_reader(conn), "terminal tunnel producer reader");
  runtime::spawn(ex, producer_pinger(conn, opt->keepalive), "terminal tunnel producer keep-alive");

  // Each wait ends with the next consumer event, the keep-alive time or the writer's end,
  // whichever comes first; nothing wakes the loop between.
  bool first = true;
  auto next_ping = std::chrono::steady_clock::now() + opt->keepalive;
  for (;;) {
    if (conn->writer_ended.is_set()) {
      log::warn(kLogTarget, "Terminal tunnel: producer half ended; tearing down the tunnel");
      break;
    }
    if (std::chrono::steady_clock::now() >= next_ping) {
      next_ping += opt->keepalive;
      auto pinged = co_await conn->consumer->ping();
      if (!pinged) {
        log::error(kLogTarget, "Terminal tunnel: consumer keep-alive ping failed: {}", pinged.error());
        break;
      }
    }
    auto event = co_await conn->consumer->next_until(next_ping, &conn->writer_ended);
    if (!event) continue;
    if (event->kind == net::WsEventKind::Close || event->kind == net::WsEventKind::Ended) break;
    if (event->kind == net::WsEventKind::Error) {
      log::error(kLogTarget, "Terminal tunnel: consumer error: {}", event->data);
      break;
    }
    // Pings are answered by the socket itself; binary frames and pongs mean nothing here.
    if (event->kind != net::WsEventKind::Text) continue;

    auto message = unwrap_bytes_from_pulsar(event->data);
    if (!message) {
      log::warn(kLogTarget, "Terminal tunnel: bad Pulsar frame: {}", message.error());
      continue;
    }
    auto& [payload, message_id] = message.value();
    if (payload.size() > kMaxEnvelope) {
      log::warn(kLogTarget, "Terminal tunnel: dropping an inbound payload of {} bytes, larger than one envelope",
                payload.size());
      // Acknowledged all the same: left unacknowledged, the service would hand it over
      // again after every reconnect, and it would never fit.
      auto acked = co_await conn->consumer->send_text(ack_text(message_id));
      if (!acked) {
        log::error(kLogTarget, "Terminal tunnel: consumer ack failed: {}", acked.error());
        break;
      }
      log::debug(kLogTarget, "Terminal tunnel: acknowledged the dropped message {}", message_id);
      continue;
    }
    if (first) {
      log::info(kLogTarget, "Terminal: received first inbound frame ({} bytes) — browser→agent path live", payload.size());
      first = false;
    }
    // Acknowledged only once the manager's queue has taken it.
    Bytes envelope(payload.begin(), payload.end());
    auto [closed] = co_await conn->inbound->async_send(error_code{}, std::move(envelope), use_tuple);
    if (closed) break;
    auto acked = co_await conn->consumer->send_text(ack_text(message_id));
    if (!acked) {
      log::error(kLogTarget, "Terminal tunnel: consumer ack failed: {}", acked.error());
      break;
    }
  }

  // Tear down: the manager ends (every shell is hung up), the writer and the pinger end.
  conn->stopped = true;
  conn->inbound->close();
  conn->outbound->close();
  conn->ping_timer->cancel();
  co_await conn->producer->close();
  co_await conn->consumer->close();
}

// Both sockets of a connection, or nothing after a failure (logged).
asio::awaitable<std::shared_ptr<Connection>> connect_sockets(std::string consumer_url, std::string producer_url) {
  const net::WebSocketOptions ws_options = socket_options();
  auto consumer = co_await net::WebSocket::connect(std::move(consumer_url), ws_options);
  if (!consumer) {
    log::error(kLogTarget, "Terminal tunnel: consumer connect failed: {}", consumer.error());
    co_return nullptr;
  }
  auto producer = co_await net::WebSocket::connect(std::move(producer_url), ws_options);
  if (!producer) {
    log::error(kLogTarget, "Terminal tunnel: producer connect failed: {}", producer.error());
    co_return nullptr;
  }
  auto conn = std::make_shared<Connection>();
  conn->consumer = std::make_shared<net::WebSocket>(std::move(consumer).value());
  conn->producer = std::make_shared<net::WebSocket>(std::move(producer).value());
  enable_tcp_keepalive(*conn->consumer, "consumer");
  enable_tcp_keepalive(*conn->producer, "producer");
  co_return conn;
}

}  // namespace

asio::awaitable<void> serve_sockets(std::shared_ptr<net::WebSocket> consumer, std::shared_ptr<net::WebSocket> producer,
                                   const edge_terminal::AgentKeypair& identity,
                                   std::shared_ptr<edge_terminal::CapVerifier> verifier,
                                   std::shared_ptr<const TunnelOptions> options) {
  auto conn = std::make_shared<Connection>();
  conn->consumer = std::move(consumer);
  conn->producer = std::move(producer);
  co_await serve_connection(conn, identity, std::move(verifier), std::move(options));
}

net::WebSocketOptions socket_options() {
  net::WebSocketOptions o;
  o.max_message_size = kMaxSocketMessage;
  o.event_queue_capacity = kReadAhead;
  return o;
}

void enable_tcp_keepalive(net::WebSocket& ws, std::string_view label) {
  auto keepalive = ws.set_tcp_keepalive(std::chrono::seconds(60), std::chrono::seconds(15));
  if (keepalive)
    log::debug(kLogTarget, "Terminal tunnel: TCP keepalive enabled on {}", label);
  else
    log::warn(kLogTarget, "Terminal tunnel: could not enable TCP keepalive on {}: {}", label, keepalive.error());
}

std::optional<std::string> require_wss(std::string_view label, std::string_view url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (parsed && parsed->scheme() == "wss") return std::string(trimmed);
  log::error(kLogTarget, "Terminal tunnel: refusing non-wss {} URL: {}", label, util::redact_url(url));
  return std::nullopt;
}

Result<std::string> consumer_url(std::string_view gateway, std::string_view topic, std::string_view subscription,
                                 std::string_view token) {
  return util::gateway_url(gateway, {topic, subscription},
                           {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "100"}, {"token", token}},
                           "the consumer URL cannot be formed from the topic");
}

Result<std::pair<std::string, std::string>> unwrap_bytes_from_pulsar(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return make_err(std::string(e.what()));
  }
  if (!doc.is_object()) return make_err("expected a JSON object");
  const auto payload = doc.find("payload");
  const auto id = doc.find("messageId");
  if (payload == doc.end() || !payload->is_string()) return make_err("missing or invalid field `payload`");
  if (id == doc.end() || !id->is_string()) return make_err("missing or invalid field `messageId`");
  auto bytes = util::base64_decode_checked(payload->get<std::string>());
  if (!bytes) return make_err(bytes.error());
  return std::make_pair(std::move(bytes).value(), id->get<std::string>());
}

std::string ack_text(std::string_view message_id) {
  return "{\"messageId\":" + nlohmann::json(std::string(message_id)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"ack\":true}";
}

namespace {
// The wait before the next attempt; a failed attempt doubles the one after it.
struct Backoff {
  Duration first, max, current;
  Duration next(bool grow) {
    const Duration wait = current;
    if (grow) current = std::min(current * 2, max);
    return wait;
  }
  void reset() { current = first; }
};

// Returns once the agent is online; the mode is not held while waiting.
asio::awaitable<void> wait_until_online(cc::cc_global::ConnectionMode connection_mode, Duration pause) {
  for (;;) {
    auto mode = co_await connection_mode->lock();
    const bool online = *mode == cc::cc_global::Mode::Online;
    mode.release();
    if (online) co_return;
    co_await runtime::sleep_for(pause);
  }
}
}  // namespace

namespace {

// What the task keeps for its whole life, on the heap: coroutine frames stay small.
struct TaskState {
  cc::cc_global::ConnectionMode connection_mode;
  std::shared_ptr<const TunnelOptions> opt;
  std::string agent_id;
  std::optional<edge_terminal::AgentKeypair> identity;
  std::shared_ptr<edge_terminal::CapVerifier> verifier;
  Backoff backoff;
};

// One round: authenticate, connect and serve until the connection ends. Returns how long
// to wait before the next round.
asio::awaitable<Duration> connect_and_serve(std::shared_ptr<TaskState> task) {
  const TunnelOptions& opt = *task->opt;
  api::AgentApi api(config::AgentConfig::create(opt.config_path));
  auto auth = co_await api.authorize();
  if (!auth) co_return task->backoff.next(true);
  if (!auth->terminal_tunnel) {
    log::debug(kLogTarget, "Terminal tunnel: no grant in auth response (not enrolled yet); waiting");
    co_return opt.no_grant_wait;
  }
  const api::TerminalTunnelResponse grant = *auth->terminal_tunnel;
  const std::string requests_topic = grant.requests_channel.value_or("terminal-requests-" + task->agent_id);
  const std::string responses_topic = grant.responses_channel.value_or("terminal-responses-" + task->agent_id);
  const std::string subscription = "terminal-agent-" + task->agent_id;
  const auto consume = require_wss("consume", grant.consume_ws_url.value_or(opt.consumer_gateway));
  const auto produce = require_wss("produce", grant.produce_ws_url.value_or(opt.producer_gateway));
  if (!consume || !produce) co_return task->backoff.next(false);
  log::info(kLogTarget, "Terminal tunnel gateways: consume={} produce={} (from_grant={}, channels_from_grant={})", *consume,
            *produce, grant.consume_ws_url.has_value(), grant.requests_channel.has_value());

  auto c_url = consumer_url(*consume, requests_topic, subscription, grant.requests_token);
  auto p_url = producer_url(*produce, responses_topic, grant.responses_token);
  if (!c_url || !p_url) {
    log::error(kLogTarget, "Terminal tunnel: {}", c_url ? p_url.error() : c_url.error());
    co_return task->backoff.next(true);
  }
  auto conn = co_await connect_sockets(std::move(c_url).value(), std::move(p_url).value());
  if (!conn) co_return task->backoff.next(true);
  task->backoff.reset();
  log::info(kLogTarget, "Terminal tunnel connected ({} / {})", requests_topic, responses_topic);

  co_await serve_connection(conn, *task->identity, task->verifier, task->opt);

  log::info(kLogTarget, "Terminal tunnel disconnected; reconnecting");
  co_return opt.reconnect_wait;
}

}  // namespace

asio::awaitable<void> terminal_tunnel_task(cc::cc_global::ConnectionMode connection_mode,
                                           std::shared_ptr<const TunnelOptions> options) {
  install_library_log();
  auto task = std::make_shared<TaskState>();
  task->connection_mode = std::move(connection_mode);
  task->opt = std::move(options);
  task->backoff = Backoff{task->opt->first_backoff, task->opt->max_backoff, task->opt->first_backoff};
  auto config = std::make_shared<const config::AgentConfig>(config::AgentConfig::create(task->opt->config_path));
  task->agent_id = config->get_agent_id();
  if (task->agent_id.empty()) {
    log::error(kLogTarget, "Terminal tunnel: no agent_id configured, not starting");
    co_return;
  }
  // The pair is handed over through the task's state: the private key is wiped wherever a
  // copy of it ends, and a temporary of the co_await must not be one.
  auto load = [config, task] { task->identity = terminal_identity::load_or_create(*config); };
  co_await runtime::run_blocking(std::move(load));
  if (!task->identity) {
    log::error(kLogTarget, "Terminal tunnel: could not load/create Noise identity; not starting");
    co_return;
  }
  // The verifier reads the list of used tokens from its file.
  auto make_verifier = [secret = config->get_agent_secret(), file = terminal_cap::used_tokens_path(task->opt->config_path),
                        task] { task->verifier = terminal_cap::HmacCapVerifier::from_agent_secret(secret, file); };
  co_await runtime::run_blocking(std::move(make_verifier));
  log::info(kLogTarget, "Terminal tunnel starting for agent_id={}", task->agent_id);

  for (;;) {
    co_await wait_until_online(task->connection_mode, task->opt->autonomous_pause);
    const Duration wait = co_await connect_and_serve(task);
    co_await runtime::sleep_for(wait);
  }
}

void start(const asio::any_io_executor& ex, cc::cc_global::ConnectionMode connection_mode) {
  start(ex, std::move(connection_mode), TunnelOptions{});
}

void start(const asio::any_io_executor& ex, cc::cc_global::ConnectionMode connection_mode, TunnelOptions options) {
  auto shared = std::make_shared<const TunnelOptions>(std::move(options));
  runtime::spawn(ex, terminal_tunnel_task(std::move(connection_mode), std::move(shared)),
                 "terminal tunnel");
}

}  // namespace tavrine::parts::terminal_tunnel
