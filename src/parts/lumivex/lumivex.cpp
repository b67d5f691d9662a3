#include "parts/lumivex/lumivex.hpp"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// spawned onto another executor here (the frame's own operator new and
// delete are used; the warning comes from inlining across them).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <functional>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/websocket.hpp"
#include "core/config.hpp"
#include "parts/lumivex/forwarder.hpp"
#include "parts/lumivex/messages.hpp"
#include "parts/lumivex/queue.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace tavrine::parts::lumivex {

namespace asio = boost::asio;
using cc::cc_global::Mode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLargeWrite = 1'000'000;
constexpr std::size_t kReceiptShown = 120;
// Events read ahead of the loop or the writer: a few, so a flood of frames
// waits in the kernel instead of in the agent's memory.
constexpr std::size_t kReadAhead = 4;

net::WebSocketOptions socket_options() {
  net::WebSocketOptions o;
  o.max_message_size = kMaxSocketMessage;
  o.write_buffer_size = 128 * 1024;
  o.event_queue_capacity = kReadAhead;
  return o;
}

asio::awaitable<std::optional<api::LumivexTunnelResponse>> authorize_with_cloud() {
  const api::AgentApi agent_api(config::AgentConfig::create());
  auto answer = co_await agent_api.authorize();
  if (!answer) co_return std::nullopt;
  co_return answer->lumivex_tunnel;
}

// ---- the writer: one per connection, owner of the producer socket ---------

struct Writer {
  Writer(const asio::any_io_executor& ex, net::WebSocket socket, std::shared_ptr<WriterQueue> queue,
         std::shared_ptr<net::WakeFlag> lost, Clock::duration ping_period)
      : producer(std::move(socket)),
        queue(std::move(queue)),
        lost(std::move(lost)),
        ping_timer(ex),
        ping_period(ping_period) {}

  void end() {
    if (ended) return;
    ended = true;
    log::debug(kLogTarget, "Lumivex tunnel: writer task exiting");
    // Wakes the consumer loop and the receipt reader at once.
    lost->set();
    queue->close();
    ping_timer.cancel();
    // The producer socket goes when the last of the writer's coroutines has
    // let go of it, without a closing handshake.
  }

  net::WebSocket producer;
  std::shared_ptr<WriterQueue> queue;
  std::shared_ptr<net::WakeFlag> lost;
  asio::steady_timer ping_timer;
  Clock::duration ping_period;
  bool ended = false;
};

asio::awaitable<void> writer_sends(std::shared_ptr<Writer> w) {
  for (;;) {
    auto item = co_await w->queue->take();
    if (w->ended) co_return;
    if (!item) {
      log::debug(kLogTarget, "Lumivex tunnel: all writer senders dropped");
      w->end();
      co_return;
    }
    const std::size_t size = item->text.size();
    if (size > kLargeWrite) {
      log::info(kLogTarget, "Lumivex tunnel: writing large message to producer sink ({} bytes, {:.1f}MB)", size,
                static_cast<double>(size) / 1048576.0);
    }
    // The answer's budget is given back once the socket is done with its text.
    auto sent = co_await w->producer.send_text(std::move(item->text));
    item->lease.release();
    if (w->ended) co_return;
    if (!sent) {
      log::error(kLogTarget, "Lumivex tunnel: producer sink write failed: {}", sent.error());
      w->end();
      co_return;
    }
  }
}

std::string close_frame_text(const net::WsEvent& ev) {
  if (ev.close_code == 0) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})", ev.close_code, printable(ev.data));
}

// The message service's receipts are read as they come, so that it never
// blocks on them; they only go to the debug log. The wait ends with the next
// receipt or with the writer's end (the lost flag), whichever comes first.
asio::awaitable<void> writer_reads(std::shared_ptr<Writer> w) {
  while (!w->ended) {
    auto ev = co_await w->producer.next_until(Clock::time_point::max(), w->lost.get());
    if (w->ended) co_return;
    if (!ev) continue;
    switch (ev->kind) {
      case net::WsEventKind::Text:
        log::debug(kLogTarget, "Lumivex tunnel: producer ack receipt: {}", printable(cut_utf8(ev->data, kReceiptShown)));
        break;
      case net::WsEventKind::Close:
        log::warn(kLogTarget, "Lumivex tunnel: producer received Close frame: {}", close_frame_text(*ev));
        w->end();
        co_return;
      case net::WsEventKind::Ended:
        log::debug(kLogTarget, "Lumivex tunnel: producer stream ended");
        w->end();
        co_return;
      case net::WsEventKind::Error:
        log::error(kLogTarget, "Lumivex tunnel: producer read error: {}", ev->data);
        w->end();
        co_return;
      default:
        // Pings are answered by the socket itself; binary frames and pongs mean nothing here.
        break;
    }
  }
}

asio::awaitable<void> writer_pings(std::shared_ptr<Writer> w) {
  for (;;) {
    w->ping_timer.expires_after(w->ping_period);
    auto [ec] = co_await w->ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (w->ended) co_return;
    auto sent = co_await w->producer.ping();
    if (w->ended) co_return;
    if (!sent) {
      log::error(kLogTarget, "Lumivex tunnel: producer ping send failed");
      w->end();
      co_return;
    }
  }
}

void start_writer(const asio::any_io_executor& ex, net::WebSocket producer, std::shared_ptr<WriterQueue> queue,
                  std::shared_ptr<net::WakeFlag> lost, Clock::duration ping_period) {
  auto w = std::make_shared<Writer>(ex, std::move(producer), std::move(queue), std::move(lost), ping_period);
  runtime::spawn(ex, writer_sends(w), "lumivex writer");
  runtime::spawn(ex, writer_reads(w), "lumivex receipts");
  runtime::spawn(ex, writer_pings(w), "lumivex producer pings");
}

Result<std::shared_ptr<Forwarder>> make_forwarder(const ForwardLimits& limits) {
  try {
    return std::make_shared<Forwarder>(limits);
  } catch (const std::exception& e) {
    return make_err(std::string(e.what()));
  }
}

}  // namespace

Result<std::string> consumer_url(std::string_view gateway, std::string_view topic, std::string_view subscription,
                                 std::string_view token) {
  return util::gateway_url(gateway, {topic, subscription}, {{"token", token}, {"subscriptionType", "Failover"}},
                           "the consumer URL cannot be formed from the topic");
}

std::string_view cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string backoff_text(Clock::duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

namespace {

using Authenticate = std::function<asio::awaitable<std::optional<api::LumivexTunnelResponse>>()>;

// The wait after a failed or lost connection: it doubles each time up to the
// maximum and starts over once both sockets are open.
class Backoff {
 public:
  explicit Backoff(const TunnelOptions& options)
      : initial_(options.initial_backoff), max_(options.max_backoff), next_(options.initial_backoff) {}

  asio::awaitable<void> wait() {
    auto wait = next_;
    next_ = std::min(next_ * 2, max_);
    return runtime::sleep_for(wait);
  }
  void reset() { next_ = initial_; }
  Clock::duration next() const { return next_; }

 private:
  Clock::duration initial_;
  Clock::duration max_;
  Clock::duration next_;
};

asio::awaitable<void> wait_until_online(const cc::cc_global::ConnectionMode& connection_mode,
                                        const TunnelOptions& options) {
  for (;;) {
    Mode mode;
    {
      auto guard = co_await connection_mode->lock();
      mode = *guard;
    }
    if (mode == Mode::Online) co_return;
    log::debug(kLogTarget, "Lumivex tunnel: autonomous mode, waiting...");
    co_await runtime::sleep_for(options.autonomous_pause);
  }
}

struct TunnelSockets {
  net::WebSocket consumer;
  net::WebSocket producer;
};

// Authenticates and opens the consumer socket, then the producer socket. On
// a failure it logs, waits out the back-off and returns nothing; a consumer
// already open stays open, unread, through that wait.
asio::awaitable<std::optional<TunnelSockets>> connect_sockets(const std::string& agent_id, const TunnelOptions& options,
                                                              const Authenticate& authenticate, Backoff& backoff) {
  auto tokens = co_await authenticate();
  if (!tokens) {
    log::error(kLogTarget, "Lumivex tunnel: auth failed, retrying...");
    co_await backoff.wait();
    co_return std::nullopt;
  }
  const std::string topic = "lumivex-requests-" + agent_id;
  const std::string subscription = "agent-" + agent_id;
  log::info(kLogTarget, "Lumivex tunnel connecting consumer={} producer=lumivex-upstream", printable(topic));

  auto curl = consumer_url(options.consumer_gateway, topic, subscription, tokens->consumer_token);
  auto purl = producer_url(options.producer_gateway, kProducerTopic, tokens->producer_token);
  if (!curl || !purl) {
    log::error(kLogTarget, "Lumivex tunnel: consumer connect failed: {}", !curl ? curl.error() : purl.error());
    co_await backoff.wait();
    co_return std::nullopt;
  }
  const auto ws_options = socket_options();
  auto consumer = co_await net::WebSocket::connect(std::move(curl).value(), ws_options);
  if (!consumer) {
    log::error(kLogTarget, "Lumivex tunnel: consumer connect failed: {}", consumer.error());
    co_await backoff.wait();
    co_return std::nullopt;
  }
  auto producer = co_await net::WebSocket::connect(std::move(purl).value(), ws_options);
  if (!producer) {
    log::error(kLogTarget, "Lumivex tunnel: producer connect failed: {}", producer.error());
    co_await backoff.wait();
    co_return std::nullopt;
  }
  std::optional<TunnelSockets> sockets(TunnelSockets{std::move(consumer).value(), std::move(producer).value()});
  co_return std::move(sockets);
}

// One text frame of the consumer: acknowledged, and a request in it handed
// to a request task of its own. False when the acknowledgement could not be
// sent (the connection is then given up).
asio::awaitable<bool> take_frame(const asio::any_io_executor& ex, net::WebSocket& socket, std::string& frame,
                                 const WriterQueue::Sender& sender, const std::shared_ptr<Forwarder>& forwarder) {
  auto unwrapped = unwrap_from_pulsar(frame);
  // Only the id and the length: the frame carries the request's cookies,
  // credentials and body.
  log::debug(kLogTarget, "Lumivex tunnel: raw frame: messageId={} ({} bytes)",
             unwrapped ? printable(unwrapped->message_id) : std::string("?"), frame.size());
  frame = std::string();
  if (!unwrapped) {
    log::warn(kLogTarget, "Lumivex tunnel: failed to unwrap message: {}", printable(unwrapped.error()));
    co_return true;
  }
  auto acked = co_await socket.send_text(ack_text(unwrapped->message_id));
  if (!acked) {
    log::error(kLogTarget, "Lumivex tunnel: failed to ack, reconnecting");
    co_return false;
  }
  auto* request = std::get_if<TunnelRequest>(&unwrapped->message);
  if (request == nullptr) co_return true;
  // The task waits for its own slot: the loop goes on reading,
  // acknowledging and pinging whatever the services do.
  ForwardedRequest forwarded{std::move(request->request_id), std::move(request->forward_url),
                             std::move(request->method),     std::move(request->path),
                             std::move(request->headers),    std::move(request->body)};
  runtime::spawn(ex, handle_forwarded_request(std::move(forwarded), sender, forwarder), "lumivex request");
  co_return true;
}

// Reads the consumer socket and pings it until it, or the producer (the
// `lost` flag), is lost. Each wait ends with the next consumer event, the
// next ping time or the producer's loss, whichever comes first; nothing
// wakes the loop between.
asio::awaitable<void> serve(const asio::any_io_executor& ex, net::WebSocket& socket, net::WakeFlag& lost,
                            const WriterQueue::Sender& sender, const std::shared_ptr<Forwarder>& forwarder,
                            const TunnelOptions& options) {
  auto next_ping = Clock::now() + options.ping_period;
  for (;;) {
    if (lost.is_set()) {
      log::error(kLogTarget, "Lumivex tunnel: producer connection lost, reconnecting");
      co_return;
    }
    const auto now = Clock::now();
    if (now >= next_ping) {
      next_ping += options.ping_period;
      auto pinged = co_await socket.ping();
      if (!pinged) {
        log::error(kLogTarget, "Lumivex tunnel: consumer ping send failed");
        co_return;
      }
      continue;
    }
    auto event = co_await socket.next_until(next_ping, &lost);
    if (!event) continue;
    switch (event->kind) {
      case net::WsEventKind::Text:
        if (!co_await take_frame(ex, socket, event->data, sender, forwarder)) co_return;
        break;
      case net::WsEventKind::Close:
        log::info(kLogTarget, "Lumivex tunnel: consumer closed");
        co_return;
      case net::WsEventKind::Ended:
        log::info(kLogTarget, "Lumivex tunnel: consumer stream ended");
        co_return;
      case net::WsEventKind::Error:
        log::error(kLogTarget, "Lumivex tunnel: consumer error: {}", event->data);
        co_return;
      default:
        // Pings are answered by the socket itself; binary frames and pongs mean nothing here.
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> lumivex_tunnel_task(cc::cc_global::ConnectionMode connection_mode, TunnelOptions options) {
  const std::string agent_id = config::AgentConfig::create().get_agent_id();
  if (agent_id.empty()) {
    log::error(kLogTarget, "Lumivex tunnel: no agent_id configured, not starting");
    co_return;
  }
  log::info(kLogTarget, "Lumivex tunnel starting for agent_id={}", printable(agent_id));
  auto forwarder = make_forwarder(options.forward_limits);
  if (!forwarder) {
    log::error(kLogTarget, "Lumivex tunnel: failed to build HTTP client: {}", forwarder.error());
    co_return;
  }
  const Authenticate authenticate = options.authenticate ? options.authenticate : Authenticate(authorize_with_cloud);
  const auto ex = co_await asio::this_coro::executor;
  Backoff backoff(options);

  for (;;) {
    co_await wait_until_online(connection_mode, options);
    auto sockets = co_await connect_sockets(agent_id, options, authenticate, backoff);
    if (!sockets) continue;
    backoff.reset();
    log::info(kLogTarget, "Lumivex tunnel connected");

    auto queue = WriterQueue::create(kWriterQueueCapacity, kWriterQueueBytes);
    WriterQueue::Sender sender(queue);
    auto lost = std::make_shared<net::WakeFlag>();
    start_writer(ex, std::move(sockets->producer), queue, lost, options.ping_period);
    queue.reset();

    co_await serve(ex, sockets->consumer, *lost, sender, *forwarder, options);

    log::info(kLogTarget, "Lumivex tunnel disconnected, reconnecting in {}...", backoff_text(backoff.next()));
    co_await backoff.wait();
    // Request tasks still running keep their own senders: their answers go
    // out on the old producer connection, which lives until the last is in.
    sender.reset();
  }
}

}  // namespace tavrine::parts::lumivex
