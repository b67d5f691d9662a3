#include "net/websocket.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/use_tuple.hpp"
#include "runtime/async_mutex.hpp"
#include "util/url.hpp"
#include "util/log.hpp"

namespace tavrine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {


using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// The layer beneath the WebSocket stream. Writes made through Beast's
// asynchronous API pass through to the lower layer as they are; synchronous
// writes (the frames of several messages, written by Beast's synchronous API
// without any wait in between) are only gathered in memory, and `flush`
// sends what was gathered with as few writes of the lower layer as it takes:
// one TLS write and one send for a chunk of small messages, instead of one of
// each per message.
//
// Beast itself answers the peer's pings and closes from the reader, with
// asynchronous writes that may come at any time. While something is
// gathered or being flushed, such a write joins the gathered bytes (behind
// whole frames, never inside one) and is sent by the flush. Otherwise it
// goes through whole, and a flush first waits for it, so the lower layer
// never sees two writes at once, nor a frame split around gathered ones.
//
// Beast tears the connection down (TLS shutdown, end of TCP) right after
// its close frame, also while a flush is under way: the teardown then waits
// for that flush to end (the close frame, gathered, leaves with it), since
// a TLS shutdown is a write of its own. Nothing is gathered or flushed once
// the teardown has begun.
template <class Next>
class GatheringStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit GatheringStream(Args&&... args)
      : next_(std::forward<Args>(args)...), idle_(next_.get_executor()), flushed_(next_.get_executor()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, error_code& ec) {
    return next_.read_some(b, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    return next_.read_some(b);
  }
  // Gathers; never blocks.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, error_code& ec) {
    ec = {};
    if (closing_) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    return gather(b);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    error_code ec;
    const std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (flushing_ || !gathered_.empty()) {
            const std::size_t n = gather(buffers);
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          // Written whole, so that no rest of it can come after gathered frames.
          ++passing_;
          asio::async_write(next_, buffers, [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
            if (--passing_ == 0 && flushing_) idle_.cancel();
            std::move(h)(ec, n);
          });
        },
        token, b);
  }

  std::size_t gathered() const { return gathered_.size() + late_.size(); }
  // Drops what was gathered and not sent (the connection is failing).
  void discard() {
    if (!writing_) std::string().swap(gathered_);
    std::string().swap(late_);
  }

  // Beast's teardown, once no flush is under way.
  template <class Handler>
  void async_teardown(beast::role_type role, Handler&& handler) {
    closing_ = true;
    if (!flushing_) {
      using websocket::async_teardown;
      async_teardown(role, next_, std::forward<Handler>(handler));
      return;
    }
    // The flush's end cancels the wait.
    flushed_.expires_at(Clock::time_point::max());
    // A stream destroyed meanwhile cancels the wait too: the handler then
    // learns the teardown was aborted, and nothing touches the stream.
    flushed_.async_wait([this, role, alive = std::weak_ptr<void>(alive_),
                         h = std::decay_t<Handler>(std::forward<Handler>(handler))](error_code) mutable {
      if (alive.expired()) {
        std::move(h)(error_code(asio::error::operation_aborted));
        return;
      }
      using websocket::async_teardown;
      async_teardown(role, next_, std::move(h));
    });
  }

  // Sends everything gathered, and whatever joins it meanwhile.
  asio::awaitable<error_code> flush() {
    if (closing_) {
      discard();
      co_return asio::error::operation_aborted;
    }
    flushing_ = true;
    struct Done {
      GatheringStream& s;
      ~Done() { s.flushing_ = false; }
    } done{*this};
    while (passing_ > 0) {
      idle_.expires_at(Clock::time_point::max());
      auto [ec] = co_await idle_.async_wait(use_tuple);
      (void)ec;
    }
    error_code failed;
    while (!gathered_.empty()) {
      // Writes that come while this one is under way wait in `late_`.
      writing_ = true;
      auto [ec, n] = co_await asio::async_write(next_, asio::buffer(gathered_), use_tuple);
      (void)n;
      writing_ = false;
      gathered_.clear();
      if (ec) {
        failed = ec;
        late_.clear();
        break;
      }
      gathered_.swap(late_);
    }
    // A big batch's buffer is not kept for the small ones that follow.
    if (gathered_.capacity() > kKeptGatherBuffer) std::string().swap(gathered_);
    if (late_.capacity() > kKeptGatherBuffer) std::string().swap(late_);
    flushing_ = false;
    if (closing_) flushed_.cancel();
    co_return failed;
  }

 private:
  static constexpr std::size_t kKeptGatherBuffer = 64 * 1024;

  template <class ConstBuffers>
  std::size_t gather(const ConstBuffers& buffers) {
    std::string& to = writing_ ? late_ : gathered_;
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      to.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  Next next_;
  asio::steady_timer idle_;     // a flush waits on it for writes that went through
  asio::steady_timer flushed_;  // a teardown waits on it for the flush under way
  std::string gathered_;
  std::string late_;
  std::size_t passing_ = 0;   // writes that went through and are under way
  bool flushing_ = false;
  bool writing_ = false;
  bool closing_ = false;  // the teardown has begun
  std::shared_ptr<void> alive_ = std::make_shared<char>();  // a teardown's wait checks it
};

template <class Next>
void teardown(beast::role_type role, GatheringStream<Next>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatheringStream<Next>& s, Handler&& handler) {
  s.async_teardown(role, std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<GatheringStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<GatheringStream<beast::ssl_stream<beast::tcp_stream>>>;

constexpr std::size_t kWsReadChunk = 32 * 1024;
// Control events kept while the event queue is full; beyond this the oldest
// ping or pong is dropped (they only tell that the peer is alive, and pings
// are answered by the client itself).
constexpr std::size_t kMaxPendingControl = 32;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// One TLS client context per trust configuration; the environment is read
// at every connection so that a changed SSL_CERT_FILE takes effect. Sockets
// connect on the io thread only.
std::shared_ptr<ssl::context> tls_context() {
  static std::shared_ptr<ssl::context> cached;
  static std::string cached_key;
  const std::string cert_file = env_or_empty("SSL_CERT_FILE");
  const std::string cert_dir = env_or_empty("SSL_CERT_DIR");
  const std::string key = cert_file + '\n' + cert_dir;
  if (cached && cached_key == key) return cached;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR; either replaces the system's
  // default of its kind, so the system store is added back below.
  ctx->set_default_verify_paths(ec);
  if (ec) log::warn(kWebSocketLogTarget, "Could not load the default trust store: {}", ec.message());
  if (!cert_file.empty()) {
    ctx->load_verify_file(X509_get_default_cert_file(), ec);  // a missing system bundle is no error here
  }
  if (!cert_dir.empty()) {
    ctx->add_verify_path(X509_get_default_cert_dir(), ec);
  }
  cached = ctx;
  cached_key = key;
  return ctx;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{:.3f} s", static_cast<double>(ms) / 1000.0);
}

enum class WriteKind { Text, Binary, Ping, Pong, Close };

struct ParsedUrl {
  bool tls = false;
  std::string host;         // for resolving, TLS name checks and SNI (no brackets)
  std::string port;
  std::string host_header;  // as sent in Host
  std::string target;       // path and query
  bool host_is_ip = false;
};

Result<ParsedUrl> parse_ws_url(std::string_view url, const std::string& redacted) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return make_err(fmt::format("Invalid WebSocket URL {}", redacted));
  const auto& u = *r;
  ParsedUrl p;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    p.tls = true;
  } else if (scheme != "ws") {
    return make_err(fmt::format("Unsupported WebSocket URL scheme \"{}\" in {}", scheme, redacted));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return make_err(fmt::format("WebSocket URL {} has no host", redacted));
  p.host = std::string(u.host_address());
  p.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  if (u.host_type() == boost::urls::host_type::ipvfuture)
    return make_err(fmt::format("Unsupported host in WebSocket URL {}", redacted));
  if (u.has_port()) {
    if (u.port().empty()) return make_err(fmt::format("Empty port in WebSocket URL {}", redacted));
    p.port = std::string(u.port());
  } else {
    p.port = p.tls ? "443" : "80";
  }
  p.host_header = std::string(u.encoded_host_and_port());
  p.target = std::string(u.encoded_target());
  if (p.target.empty() || p.target.front() != '/') p.target.insert(0, "/");
  return p;
}

}  // namespace

std::string_view to_string(WsEventKind kind) {
  switch (kind) {
    case WsEventKind::Text: return "text";
    case WsEventKind::Binary: return "binary";
    case WsEventKind::Ping: return "ping";
    case WsEventKind::Pong: return "pong";
    case WsEventKind::Close: return "close";
    case WsEventKind::Ended: return "ended";
    case WsEventKind::Error: return "error";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------

void WakeFlag::set() {
  if (set_) return;
  set_ = true;
  // A woken wait unwatches itself later, from its own coroutine.
  const auto waiters = std::move(waiters_);
  waiters_.clear();
  for (Waiter* w : waiters) w->wake();
}

void WakeFlag::watch(Waiter* w) { waiters_.push_back(w); }

void WakeFlag::unwatch(Waiter* w) { std::erase(waiters_, w); }

// Everything below runs on the io thread: the reader, the writers, the user's
// waits and the timers that wake them take turns, never at the same time.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(Executor ex, WebSocketOptions options, std::string redacted)
      : ex_(std::move(ex)),
        options_(options),
        redacted_(std::move(redacted)),
        capacity_(options.event_queue_capacity == 0 ? 1 : options.event_queue_capacity),
        write_timer_(ex_),
        room_timer_(ex_) {}
  virtual ~Impl() = default;

  // Entry points that hold the socket alive while they run.
  static asio::awaitable<Result<Unit>> handshake_entry(std::shared_ptr<Impl> self, ParsedUrl url) {
    auto r = co_await self->handshake(std::move(url));
    if (!r) {
      self->open_ = false;
      self->close_transport();
    }
    co_return r;
  }
  static asio::awaitable<void> reader_entry(std::shared_ptr<Impl> self) { co_await self->run_reader(); }

  virtual asio::awaitable<Result<Unit>> handshake(ParsedUrl url) = 0;
  virtual asio::awaitable<void> run_reader() = 0;
  virtual asio::awaitable<error_code> write_op(WriteKind kind, const std::string& data) = 0;
  // Text or binary messages, each its own message, in order.
  virtual asio::awaitable<error_code> write_gathered_op(WriteKind kind, const std::vector<std::string>& payloads) = 0;
  virtual void close_transport() = 0;

  // Marks the connection failed and closes the TCP socket; pending and later
  // operations fail.
  void fail(std::string reason) {
    if (fail_reason_.empty()) fail_reason_ = std::move(reason);
    if (std::exchange(open_, false)) log::debug(kWebSocketLogTarget, "WebSocket {}: {}", redacted_, fail_reason_);
    fd_ = -1;
    close_transport();
  }

  // --- the event queue -------------------------------------------------------
  // The reader puts, the user takes. A data message waits for room (the
  // reader stops reading meanwhile); a control frame never waits, since it
  // arrives in the middle of a read: when the queue is full it is parked and
  // moved in, in arrival order, as soon as the user makes room.

  void on_control(websocket::frame_type kind, std::string_view payload, const websocket::close_reason& reason) {
    WsEvent ev;
    switch (kind) {
      case websocket::frame_type::ping: ev.kind = WsEventKind::Ping; ev.data = std::string(payload); break;
      case websocket::frame_type::pong: ev.kind = WsEventKind::Pong; ev.data = std::string(payload); break;
      case websocket::frame_type::close:
        ev.kind = WsEventKind::Close;
        ev.close_code = reason.code;
        ev.data = std::string(reason.reason.data(), reason.reason.size());
        break;
    }
    if (dropped_) return;
    if (pending_control_.empty() && queue_.size() < capacity_) {
      push(std::move(ev));
      return;
    }
    if (pending_control_.size() >= kMaxPendingControl) {
      for (auto it = pending_control_.begin(); it != pending_control_.end(); ++it) {
        if (it->kind != WsEventKind::Close) {
          pending_control_.erase(it);
          break;
        }
      }
    }
    pending_control_.push_back(std::move(ev));
  }

  void push(WsEvent ev) {
    queue_.push_back(std::move(ev));
    if (user_waiter_) user_waiter_->wake();
    if (options_.on_event) options_.on_event();
  }

  // Puts an event once there is room and no parked control frame is ahead of
  // it; false when the user has dropped the socket.
  asio::awaitable<bool> deliver(WsEvent ev) {
    while (!dropped_ && (!pending_control_.empty() || queue_.size() >= capacity_)) {
      room_timer_.expires_at(Clock::time_point::max());
      reader_waiting_ = true;
      auto [ec] = co_await room_timer_.async_wait(use_tuple);
      (void)ec;
      reader_waiting_ = false;
    }
    if (dropped_) co_return false;
    push(std::move(ev));
    co_return true;
  }

  asio::awaitable<void> deliver_last(WsEvent ev) {
    last_ = ev;
    co_await deliver(std::move(ev));
  }

  // Reads one message after another; control frames arrive through on_control.
  template <class Ws>
  asio::awaitable<void> read_loop(Ws& ws) {
    std::vector<char> chunk(kWsReadChunk);
    std::string message;
    for (;;) {
      auto [ec, n] = co_await ws.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) {
        WsEvent last;
        if (ec == websocket::error::closed) {
          last.kind = WsEventKind::Ended;
          last.data = "closed by the peer";
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          last.kind = WsEventKind::Ended;
          last.data = "end of stream";
        } else if (!fail_reason_.empty()) {
          last.kind = WsEventKind::Error;
          last.data = fmt::format("WebSocket {} closed: {}", redacted_, fail_reason_);
        } else if (ec == websocket::error::message_too_big) {
          last.kind = WsEventKind::Error;
          last.data = fmt::format("WebSocket {}: incoming message larger than the limit of {} bytes", redacted_,
                                  options_.max_message_size);
        } else {
          last.kind = WsEventKind::Error;
          last.data = fmt::format("WebSocket {} read failed: {}", redacted_, ec.message());
        }
        fail(last.data);
        co_await deliver_last(std::move(last));
        co_return;
      }
      message.append(chunk.data(), n);
      if (!ws.is_message_done()) continue;
      WsEvent ev;
      ev.kind = ws.got_text() ? WsEventKind::Text : WsEventKind::Binary;
      ev.data = std::move(message);
      message = std::string();
      if (!co_await deliver(std::move(ev))) co_return;  // the user dropped the socket
    }
  }

  // The next queued event, if any. Taking one makes room: parked control
  // frames move in first, then a reader waiting with a message goes on.
  std::optional<WsEvent> take() {
    if (last_taken_) return last_;
    if (queue_.empty()) {
      // A dropped socket has nothing more to come: say so, as after the end.
      if (!dropped_) return std::nullopt;
      last_taken_ = true;
      if (!last_) last_ = WsEvent{WsEventKind::Ended, "connection dropped", 0};
      return last_;
    }
    WsEvent ev = std::move(queue_.front());
    queue_.pop_front();
    while (!pending_control_.empty() && queue_.size() < capacity_) {
      WsEvent c = std::move(pending_control_.front());
      pending_control_.pop_front();
      push(std::move(c));
    }
    if (reader_waiting_ && pending_control_.empty() && queue_.size() < capacity_) room_timer_.cancel();
    if (ev.kind == WsEventKind::Ended || ev.kind == WsEventKind::Error) last_taken_ = true;
    return ev;
  }

  // One wait of the user's: sleeps on a timer set to its deadline, which a
  // queued event or a set flag cancels.
  struct UserWait final : WakeFlag::Waiter {
    explicit UserWait(const Executor& ex) : timer(ex) {}
    void wake() override { timer.cancel(); }
    asio::steady_timer timer;
  };

  static asio::awaitable<std::optional<WsEvent>> wait(std::shared_ptr<Impl> self, Clock::time_point deadline,
                                                      WakeFlag* flag) {
    for (;;) {
      if (auto ev = self->take()) co_return ev;
      if ((flag && flag->is_set()) || Clock::now() >= deadline) co_return std::nullopt;
      UserWait w(self->ex_);
      w.timer.expires_at(deadline);
      // Unregistered however the wait ends (the frame may be destroyed while
      // it sleeps, when the io_context goes).
      struct Watching {
        Impl& impl;
        WakeFlag* flag;
        UserWait* w;
        ~Watching() {
          if (impl.user_waiter_ == w) impl.user_waiter_ = nullptr;
          if (flag) flag->unwatch(w);
        }
      } watching{*self, flag, &w};
      self->user_waiter_ = &w;
      if (flag) flag->watch(&w);
      auto [ec] = co_await w.timer.async_wait(use_tuple);
      (void)ec;
    }
  }

  void shutdown() {
    dropped_ = true;
    pending_control_.clear();
    fail("connection dropped");
    if (reader_waiting_) room_timer_.cancel();
    if (user_waiter_) user_waiter_->wake();
  }

  // --- writes ------------------------------------------------------------------

  // Starts the deadline of a write of `bytes` bytes of payload: past it, the
  // connection is failed, which ends the write.
  void arm_write_deadline(std::size_t bytes) {
    auto deadline = options_.write_timeout;
    if (options_.write_min_rate > 0) deadline += std::chrono::seconds(bytes / options_.write_min_rate);
    const std::uint64_t gen = ++write_gen_;
    write_pending_ = true;
    write_timer_.expires_after(deadline);
    write_timer_.async_wait([self = shared_from_this(), gen, deadline](error_code ec) {
      if (ec || !self->write_pending_ || self->write_gen_ != gen) return;
      self->fail(fmt::format("write did not complete within {}; connection closed", seconds_text(deadline)));
    });
  }

  Result<Unit> end_write(error_code ec) {
    write_pending_ = false;
    write_timer_.cancel();
    if (!ec) return Unit{};
    if (fail_reason_.empty()) fail(fmt::format("write failed: {}", ec.message()));
    return make_err(fmt::format("WebSocket {} write failed: {}", redacted_, fail_reason_));
  }

  asio::awaitable<Result<Unit>> write_each(WriteKind kind, std::vector<std::string> payloads) {
    auto self = shared_from_this();  // a write outlives a dropped handle
    if (payloads.size() > 1 && (kind == WriteKind::Text || kind == WriteKind::Binary)) {
      // Several messages: framed one after another and flushed together,
      // under one deadline for all of their bytes.
      if (!open_) co_return make_err(fmt::format("WebSocket {} is closed: {}", redacted_, fail_reason_));
      std::size_t bytes = 0;
      for (const auto& data : payloads) bytes += data.size();
      arm_write_deadline(bytes);
      const error_code ec = co_await write_gathered_op(kind, payloads);
      co_return end_write(ec);
    }
    for (auto& data : payloads) {
      if (!open_) co_return make_err(fmt::format("WebSocket {} is closed: {}", redacted_, fail_reason_));
      arm_write_deadline(data.size());
      const error_code ec = co_await write_op(kind, data);
      auto r = end_write(ec);
      if (!r) co_return r;
    }
    co_return Unit{};
  }

  asio::awaitable<Result<Unit>> write(WriteKind kind, std::vector<std::string> payloads) {
    auto guard = co_await write_mutex_.lock();
    auto r = co_await write_each(kind, std::move(payloads));
    co_return r;
  }

  Executor ex_;
  WebSocketOptions options_;
  std::string redacted_;
  const std::size_t capacity_;
  std::deque<WsEvent> queue_;
  std::deque<WsEvent> pending_control_;  // control frames that met a full queue
  std::optional<WsEvent> last_;           // the final event, once the reader has ended
  bool last_taken_ = false;               // the user has received it
  bool dropped_ = false;                  // the user's handle is gone
  bool reader_waiting_ = false;           // the reader waits for room on room_timer_
  UserWait* user_waiter_ = nullptr;       // a wait of the user's in progress
  runtime::AsyncMutex write_mutex_;
  bool open_ = true;
  int fd_ = -1;
  asio::steady_timer write_timer_;
  asio::steady_timer room_timer_;
  std::uint64_t write_gen_ = 0;
  bool write_pending_ = false;
  std::string fail_reason_;
};

namespace {

template <class Ws>
beast::tcp_stream& tcp_layer(Ws& ws) {
  return beast::get_lowest_layer(ws);
}

template <class Ws>
class ImplT final : public WebSocket::Impl {
 public:
  template <class... NextArgs>
  ImplT(const Executor& ex, WebSocketOptions options, std::string redacted, std::shared_ptr<ssl::context> tls,
        NextArgs&&... next)
      : Impl(ex, options, std::move(redacted)), tls_(std::move(tls)), ws_(std::forward<NextArgs>(next)...) {
    ws_.read_message_max(options_.max_message_size);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(std::max<std::size_t>(options_.write_buffer_size, 8));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, std::string_view(payload.data(), payload.size()), ws_.reason());
    });
  }

  asio::awaitable<Result<Unit>> handshake(ParsedUrl url) override {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + options_.handshake_timeout;
    const auto timeout_text = fmt::format("WebSocket handshake with {} timed out after {}", redacted_,
                                          seconds_text(options_.handshake_timeout));
    // The watchdog may fire after this coroutine has ended: it holds what it touches.
    struct Watch {
      explicit Watch(const Executor& ex) : resolver(ex) {}
      tcp::resolver resolver;
      bool timed_out = false;
    };
    auto watch = std::make_shared<Watch>(ex_);
    auto& resolver = watch->resolver;
    const bool& timed_out = watch->timed_out;
    asio::steady_timer watchdog(ex_);
    watchdog.expires_at(deadline);
    watchdog.async_wait([watch](error_code ec) {
      if (ec) return;
      watch->timed_out = true;
      watch->resolver.cancel();
    });
    struct Stop {
      asio::steady_timer& t;
      ~Stop() { t.cancel(); }
    } stop{watchdog};

    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
    if (timed_out) co_return make_err(timeout_text);
    if (rec) co_return make_err(fmt::format("WebSocket {}: cannot resolve {}: {}", redacted_, url.host, rec.message()));

    auto& tcp_s = tcp_layer(ws_);
    tcp_s.expires_at(deadline);
    auto [cec, ep] = co_await tcp_s.async_connect(endpoints, use_tuple);
    (void)ep;
    if (cec == beast::error::timeout || timed_out) co_return make_err(timeout_text);
    if (cec) co_return make_err(fmt::format("WebSocket {}: cannot connect: {}", redacted_, cec.message()));
    fd_ = tcp_s.socket().native_handle();
    error_code opt_ec;
    tcp_s.socket().set_option(tcp::no_delay(true), opt_ec);

    if constexpr (!std::is_same_v<Ws, PlainWs>) {
      SSL* ssl_handle = ws_.next_layer().next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
      bool ok = true;
      if (url.host_is_ip) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) == 1 &&
             SSL_set_tlsext_host_name(ssl_handle, url.host.c_str()) == 1;
      }
      if (!ok) co_return make_err(fmt::format("WebSocket {}: cannot set up TLS for host {}", redacted_, url.host));
      auto [tec] = co_await ws_.next_layer().next_layer().async_handshake(ssl::stream_base::client, use_tuple);
      if (tec == beast::error::timeout || timed_out) co_return make_err(timeout_text);
      if (tec) {
        std::string detail = tec.message();
        const long verify = SSL_get_verify_result(ssl_handle);
        if (verify != X509_V_OK) detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        co_return make_err(fmt::format("WebSocket {}: TLS handshake failed: {}", redacted_, detail));
      }
    }

    websocket::response_type res;
    auto [hec] = co_await ws_.async_handshake(res, url.host_header, url.target, use_tuple);
    if (hec == beast::error::timeout || timed_out) co_return make_err(timeout_text);
    if (hec) {
      if (res.result_int() != 0 && res.result_int() != 101)
        co_return make_err(fmt::format("WebSocket {}: handshake refused with HTTP status {}", redacted_,
                                       res.result_int()));
      co_return make_err(fmt::format("WebSocket {}: handshake failed: {}", redacted_, hec.message()));
    }
    tcp_s.expires_never();
    co_return Unit{};
  }

  asio::awaitable<void> run_reader() override { co_await read_loop(ws_); }

  asio::awaitable<error_code> write_op(WriteKind kind, const std::string& data) override {
    switch (kind) {
      case WriteKind::Text:
      case WriteKind::Binary: {
        ws_.text(kind == WriteKind::Text);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
        (void)n;
        co_return ec;
      }
      case WriteKind::Ping:
      case WriteKind::Pong: {
        websocket::ping_data pd;
        pd.assign(data.data(), data.size());
        if (kind == WriteKind::Ping) {
          auto [ec] = co_await ws_.async_ping(pd, use_tuple);
          co_return ec;
        }
        auto [ec] = co_await ws_.async_pong(pd, use_tuple);
        co_return ec;
      }
      case WriteKind::Close: {
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
        co_return ec;
      }
    }
    co_return error_code{};
  }

  // The messages' frames are gathered beneath the WebSocket stream and sent
  // once that holds the flush size (the frame size); a message larger than
  // that goes out on its own, after what was gathered before it.
  asio::awaitable<error_code> write_gathered_op(WriteKind kind, const std::vector<std::string>& payloads) override {
    auto& below = ws_.next_layer();
    const std::size_t flush_size = std::max<std::size_t>(options_.write_buffer_size, 8);
    ws_.text(kind == WriteKind::Text);
    for (const auto& data : payloads) {
      // Once Beast has begun closing (its close frame may be gathered
      // already), no frame may be gathered behind it: the message goes
      // through Beast, which holds it until the close is done and fails it,
      // as it does a lone message.
      if (data.size() >= flush_size || !ws_.is_open()) {
        if (below.gathered() > 0) {
          if (const error_code ec = co_await below.flush()) co_return ec;
        }
        auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
        (void)n;
        if (ec) co_return ec;
        continue;
      }
      // Synchronous: the frame only joins the gathered bytes.
      error_code ec;
      ws_.write(asio::buffer(data), ec);
      if (ec) {
        below.discard();
        co_return ec;
      }
      if (below.gathered() >= flush_size) {
        if (const error_code fec = co_await below.flush()) co_return fec;
      }
    }
    if (below.gathered() > 0) co_return co_await below.flush();
    co_return error_code{};
  }

  void close_transport() override {
    error_code ec;
    tcp_layer(ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives ws_
  Ws ws_;
};

}  // namespace

// ---------------------------------------------------------------------------

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->shutdown();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() {
  if (impl_) impl_->shutdown();
}

asio::awaitable<Result<WebSocket>> WebSocket::connect(std::string url, WebSocketOptions options) {
  const std::string redacted = util::redact_url(url);
  auto parsed = parse_ws_url(url, redacted);
  if (!parsed) co_return make_err(parsed.error());
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Impl> impl;
  if (parsed->tls) {
    auto ctx = tls_context();
    impl = std::make_shared<ImplT<TlsWs>>(ex, options, redacted, ctx, ex, *ctx);
  } else {
    impl = std::make_shared<ImplT<PlainWs>>(ex, options, redacted, nullptr, ex);
  }
  // (No closures or other temporaries with destructors inside co_await
  // expressions here: g++ 12 may destroy such temporaries twice.)
  auto handshake = Impl::handshake_entry(impl, std::move(*parsed));
  auto r = co_await std::move(handshake);
  if (!r) co_return make_err(r.error());
  log::debug(kWebSocketLogTarget, "WebSocket connected to {}", redacted);
  asio::co_spawn(ex, Impl::reader_entry(impl), asio::detached);
  co_return WebSocket(std::move(impl));
}

asio::awaitable<WsEvent> WebSocket::next() {
  for (;;) {
    auto op = Impl::wait(impl_, Clock::time_point::max(), nullptr);
    auto ev = co_await std::move(op);
    if (ev) co_return std::move(*ev);
  }
}

asio::awaitable<std::optional<WsEvent>> WebSocket::next_for(std::chrono::steady_clock::duration timeout) {
  auto op = Impl::wait(impl_, Clock::now() + timeout, nullptr);
  auto ev = co_await std::move(op);
  co_return ev;
}

asio::awaitable<std::optional<WsEvent>> WebSocket::next_until(std::chrono::steady_clock::time_point deadline,
                                                              WakeFlag* wake) {
  auto op = Impl::wait(impl_, deadline, wake);
  auto ev = co_await std::move(op);
  co_return ev;
}

std::optional<WsEvent> WebSocket::try_next() { return impl_->take(); }

asio::awaitable<Result<Unit>> WebSocket::send_text(std::string text) {
  std::vector<std::string> v;
  v.push_back(std::move(text));
  auto op = impl_->write(WriteKind::Text, std::move(v));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<Result<Unit>> WebSocket::send_binary(std::string data) {
  std::vector<std::string> v;
  v.push_back(std::move(data));
  auto op = impl_->write(WriteKind::Binary, std::move(v));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<Result<Unit>> WebSocket::send_texts(std::vector<std::string> texts) {
  auto op = impl_->write(WriteKind::Text, std::move(texts));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<Result<Unit>> WebSocket::ping(std::string payload) {
  if (payload.size() > 125) co_return make_err("WebSocket ping payload longer than 125 bytes");
  std::vector<std::string> v;
  v.push_back(std::move(payload));
  auto op = impl_->write(WriteKind::Ping, std::move(v));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<Result<Unit>> WebSocket::pong(std::string payload) {
  if (payload.size() > 125) co_return make_err("WebSocket pong payload longer than 125 bytes");
  std::vector<std::string> v;
  v.push_back(std::move(payload));
  auto op = impl_->write(WriteKind::Pong, std::move(v));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<Result<Unit>> WebSocket::close() {
  std::vector<std::string> v(1);
  auto op = impl_->write(WriteKind::Close, std::move(v));
  auto r = co_await std::move(op);
  impl_->fail("closed by this side");
  co_return r;
}

Result<Unit> WebSocket::set_tcp_keepalive(std::chrono::seconds idle, std::chrono::seconds interval) {
  const int fd = impl_->fd_;
  if (fd < 0) return make_err("the connection is closed");
  const int on = 1;
  const int idle_s = static_cast<int>(idle.count());
  const int intvl_s = static_cast<int>(interval.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    return make_err(fmt::format("SO_KEEPALIVE: {}", std::strerror(errno)));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0)
    return make_err(fmt::format("TCP_KEEPIDLE: {}", std::strerror(errno)));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl_s, sizeof intvl_s) != 0)
    return make_err(fmt::format("TCP_KEEPINTVL: {}", std::strerror(errno)));
  return Unit{};
}

int WebSocket::native_handle() const {
  return impl_->fd_;
}

const std::string& WebSocket::redacted_url() const { return impl_->redacted_; }

bool WebSocket::is_open() const { return impl_->open_; }

}  // namespace tavrine::net
