// The tunnel and session manager. One coroutine owns every tunnel and session; the helpers
// around it (the inbound pump, the reap ticker, each session's reader and writer) talk to it
// only through its event queue, and all of them run on one strand. The manager itself never
// waits on a shell: keyboard input goes through each session's own bounded writer, so a
// shell that stops reading costs only its own session.

#include "edge_terminal/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "edge_terminal/framing.hpp"
#include "edge_terminal/log.hpp"
#include "edge_terminal/pty.hpp"
#include "edge_terminal/text.hpp"

namespace edge_terminal {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kEventQueueCapacity = 256;
constexpr std::size_t kMergeTarget = 16'384;
// Frames queued for one session's writer; the byte limit of TerminalConfig usually binds first.
constexpr std::size_t kSessionInputFrames = 4096;
// Longer idle times than this are taken as this (the clock arithmetic stays in range).
constexpr std::uint64_t kMaxIdleTtlSecs = 100ull * 365 * 24 * 3600;

enum class OpenStatus : std::uint8_t { Open = 0, TokenRefused = 1, TunnelFull = 2, AgentFull = 3, IdentityDiffers = 4 };

struct Event {
  enum class Kind { Inbound, InboundClosed, Tick, Output, Closed } kind = Kind::Tick;
  Bytes envelope;  // Inbound
  TunnelId tunnel{};
  Bytes session_id;
  std::uint64_t serial = 0;  // which session of that id (ids may be reused)
  TerminalFrame frame;       // Output
};
using EventChannel = asio::experimental::concurrent_channel<void(error_code, Event)>;
using InputChannel = asio::experimental::concurrent_channel<void(error_code, TerminalFrame)>;

std::size_t record_size(const TerminalFrame& f) {
  if (const auto* d = std::get_if<TerminalFrame::Data>(&f.value)) return kRecordHeaderLen + d->bytes.size();
  return kRecordHeaderLen + 4;
}

// Keyboard input waiting for one session's writer.
struct InputQueue {
  InputChannel channel;
  std::size_t queued = 0;  // bytes accepted and not yet written into the pipe
  InputQueue(const asio::any_io_executor& ex) : channel(ex, kSessionInputFrames) {}
};

struct Session {
  std::uint64_t serial = 0;
  Clock::time_point last_activity;
  std::shared_ptr<SessionPipe> pipe;
  std::shared_ptr<InputQueue> input;
  Bytes opening_token;
  // False after the tunnel was handshaked again: whoever holds the tunnel now has not yet
  // shown the session's token, so it gets neither the shell's input nor its output.
  bool attached = true;
};

struct Tunnel {
  Clock::time_point last_activity = Clock::now();
  std::optional<NoiseSession> transport;
  std::uint32_t tag = 0;
  // Kept from frame to frame so that sealing and opening allocate only when a frame is
  // longer than any before: an outbound frame's encoding and its sealed form, and the
  // plaintext of the last inbound frame.
  Bytes outbound_plain;
  Bytes outbound_sealed;
  Bytes inbound_plain;
  Reassembler reassembler{kReassemblyCap};
  std::map<Bytes, Session> sessions;
  std::optional<std::string> identity;
};

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

void warn(const std::string& line) { log_line(LogLevel::Warn, line); }
void info(const std::string& line) { log_line(LogLevel::Info, line); }

class Manager {
 public:
  Manager(TerminalConfig config, Bytes key, std::shared_ptr<CapVerifier> verifier, std::shared_ptr<EnvelopeChannel> inbound,
          std::shared_ptr<EnvelopeChannel> outbound)
      : config_(std::move(config)),
        key_(std::move(key)),
        verifier_(std::move(verifier)),
        inbound_(std::move(inbound)),
        outbound_(std::move(outbound)) {}

  asio::awaitable<Result<void, TunnelError>> run() {
    ex_ = co_await asio::this_coro::executor;
    events_ = std::make_shared<EventChannel>(ex_, kEventQueueCapacity);
    timer_ = std::make_shared<asio::steady_timer>(ex_);
    asio::co_spawn(ex_, pump(inbound_, events_), asio::detached);
    asio::co_spawn(ex_, ticker(timer_, events_, config_.reap_period), asio::detached);

    Result<void, TunnelError> result;
    for (;;) {
      Event ev;
      if (stash_) {
        ev = std::move(*stash_);
        stash_.reset();
      } else {
        auto [ec, next] = co_await events_->async_receive(use_tuple);
        if (ec) break;
        ev = std::move(next);
      }
      if (ev.kind == Event::Kind::InboundClosed) break;
      auto handled = co_await handle(std::move(ev));
      if (!handled) {
        result = handled;
        break;
      }
    }
    shutdown();
    co_return result;
  }

 private:
  using Step = Result<void, TunnelError>;

  static asio::awaitable<void> pump(std::shared_ptr<EnvelopeChannel> inbound, std::shared_ptr<EventChannel> events) {
    for (;;) {
      auto [ec, bytes] = co_await inbound->async_receive(use_tuple);
      Event ev;
      ev.kind = ec ? Event::Kind::InboundClosed : Event::Kind::Inbound;
      ev.envelope = std::move(bytes);
      auto [sent] = co_await events->async_send(error_code{}, std::move(ev), use_tuple);
      if (ec || sent) co_return;
    }
  }

  // The first tick comes at once.
  static asio::awaitable<void> ticker(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<EventChannel> events,
                                      std::chrono::milliseconds period) {
    for (;;) {
      Event ev;
      ev.kind = Event::Kind::Tick;
      auto [sent] = co_await events->async_send(error_code{}, std::move(ev), use_tuple);
      if (sent) co_return;
      timer->expires_after(period);
      auto [waited] = co_await timer->async_wait(use_tuple);
      if (waited) co_return;
    }
  }

  // Shell output, record by record, into the event queue; then the end of the session.
  static asio::awaitable<void> session_reader(std::shared_ptr<SessionPipe> pipe, std::shared_ptr<EventChannel> events,
                                              TunnelId tunnel, Bytes session_id, std::uint64_t serial) {
    for (;;) {
      auto frame = co_await read_frame(*pipe);
      Event ev;
      ev.kind = frame ? Event::Kind::Output : Event::Kind::Closed;
      ev.tunnel = tunnel;
      ev.session_id = session_id;
      ev.serial = serial;
      if (frame) ev.frame = std::move(frame.value());
      auto [sent] = co_await events->async_send(error_code{}, std::move(ev), use_tuple);
      if (!frame || sent) co_return;
    }
  }

  // Keyboard input into the session pipe. A failed write closes the pipe, which the reader
  // reports as the end of the session.
  static asio::awaitable<void> session_writer(std::shared_ptr<SessionPipe> pipe, std::shared_ptr<InputQueue> input,
                                              std::uint16_t cols, std::uint16_t rows) {
    bool ok = (co_await write_preamble(*pipe)).ok();
    if (ok) ok = (co_await write_frame(*pipe, TerminalFrame::resize(cols, rows))).ok();
    while (ok) {
      auto [ec, frame] = co_await input->channel.async_receive(use_tuple);
      if (ec) co_return;  // the session was removed; the manager closed the pipe
      const std::size_t size = record_size(frame);
      ok = (co_await write_frame(*pipe, frame)).ok();
      input->queued -= std::min(input->queued, size);
    }
    error_code ignored;
    pipe->close(ignored);
  }

  asio::awaitable<Step> handle(Event ev) {
    switch (ev.kind) {
      case Event::Kind::Inbound: co_return co_await on_envelope(std::move(ev.envelope));
      case Event::Kind::Tick: co_return co_await reap();
      case Event::Kind::Output: co_return co_await on_output(std::move(ev));
      case Event::Kind::Closed: co_return co_await on_closed(ev);
      case Event::Kind::InboundClosed: break;
    }
    co_return Step{};
  }

  // ---- sending ----

  // Sends one frame on a tunnel's transport. A frame that cannot be encoded or sealed (too
  // large for one Noise message) is dropped with a warning; only a closed outbound queue
  // is an error.
  asio::awaitable<Step> send_frame(const TunnelId& id, AppFrame frame) {
    auto it = tunnels_.find(id);
    if (it == tunnels_.end() || !it->second.transport) co_return Step{};
    Tunnel& tunnel = it->second;
    if (auto encoded = AppFrame::encode_into(frame, tunnel.outbound_plain); !encoded) {
      warn("terminal: dropping outbound frame: " + encoded.error().message());
      co_return Step{};
    }
    if (auto sealed = tunnel.transport->seal_into(tunnel.outbound_plain, tunnel.outbound_sealed); !sealed) {
      warn("terminal: dropping outbound frame of " + std::to_string(tunnel.outbound_plain.size()) +
           " bytes: " + sealed.error().message());
      co_return Step{};
    }
    // The envelope is built before the first wait: the kept buffers are free again for the
    // next frame however the send goes.
    Bytes envelope = encode_envelope(EnvelopeKind::Transport, id, tunnel.tag, tunnel.outbound_sealed);
    co_return co_await send_envelope(std::move(envelope));
  }

  asio::awaitable<Step> send_envelope(Bytes envelope) {
    auto [ec] = co_await outbound_->async_send(error_code{}, std::move(envelope), use_tuple);
    if (ec) co_return fail(TunnelError{TunnelError::Kind::ChannelClosed, {}});
    co_return Step{};
  }

  asio::awaitable<Step> send_simple(const TunnelId& id, FrameType type, const Bytes& session_id, Bytes payload) {
    AppFrame f;
    f.type = type;
    f.session_id = session_id;
    f.payload = std::move(payload);
    co_return co_await send_frame(id, std::move(f));
  }

  asio::awaitable<Step> send_close(const TunnelId& id, const Bytes& session_id) {
    Bytes none;
    co_return co_await send_simple(id, FrameType::Close, session_id, std::move(none));
  }

  asio::awaitable<Step> send_open_ack(const TunnelId& id, const Bytes& session_id, OpenStatus status) {
    Bytes payload(1, static_cast<std::uint8_t>(status));
    co_return co_await send_simple(id, FrameType::OpenAck, session_id, std::move(payload));
  }

  // ---- sessions ----

  static void drop_session(Session& s) {
    s.input->channel.close();
    error_code ignored;
    s.pipe->close(ignored);
  }

  void remove_tunnel(std::map<TunnelId, Tunnel>::iterator it) {
    for (auto& [sid, s] : it->second.sessions) drop_session(s);
    tunnels_.erase(it);
  }

  void shutdown() {
    for (auto it = tunnels_.begin(); it != tunnels_.end();) remove_tunnel(it++);
    timer_->cancel();
    events_->close();
  }

  std::size_t session_count() const {
    std::size_t n = 0;
    for (const auto& [id, t] : tunnels_) n += t.sessions.size();
    return n;
  }

  // Queues input for a session; past the limit the session is closed instead.
  asio::awaitable<Step> enqueue_input(const TunnelId& id, const Bytes& sid, TerminalFrame frame) {
    auto& tunnel = tunnels_.at(id);
    auto& s = tunnel.sessions.at(sid);
    const std::size_t size = record_size(frame);
    if (s.input->queued + size > config_.session_input_limit || !s.input->channel.try_send(error_code{}, std::move(frame))) {
      warn("terminal session " + lossy_utf8(sid) + ": shell input backlog over " + std::to_string(config_.session_input_limit) +
           " bytes; closing the session");
      drop_session(s);
      tunnel.sessions.erase(sid);
      co_return co_await send_close(id, sid);
    }
    s.input->queued += size;
    co_return Step{};
  }

  // Starts the shell and the session's two helpers. False when no pipe could be made.
  bool open_session(const TunnelId& id, Tunnel& tunnel, const Bytes& sid, std::uint16_t cols, std::uint16_t rows, Bytes token) {
    // The pipe and the shell's server run off the manager's strand; the server makes its own.
    const asio::any_io_executor base = asio::strand<asio::any_io_executor>(ex_).get_inner_executor();
    auto pipes = make_session_pipe(base);
    if (!pipes) {
      warn("terminal session " + lossy_utf8(sid) + ": cannot open: " + pipes.error());
      return false;
    }
    auto pipe = std::make_shared<SessionPipe>(std::move(pipes->first));
    asio::co_spawn(base, run_terminal_server(std::move(pipes->second), config_.shell, config_.cwd, sid), asio::detached);

    Session s;
    s.serial = ++serial_;
    s.last_activity = Clock::now();
    s.pipe = pipe;
    s.input = std::make_shared<InputQueue>(ex_);
    s.opening_token = std::move(token);
    asio::co_spawn(ex_, session_writer(pipe, s.input, cols, rows), asio::detached);
    asio::co_spawn(ex_, session_reader(pipe, events_, id, sid, s.serial), asio::detached);
    tunnel.sessions[sid] = std::move(s);
    return true;
  }

  // ---- inbound envelopes ----

  asio::awaitable<Step> on_envelope(Bytes data) {
    auto env = decode_envelope(data);
    if (!env) {
      warn("terminal: dropping undecodable envelope: " + env.error().message());
      co_return Step{};
    }
    const TunnelId id = env->tunnel_id;
    switch (env->kind) {
      case EnvelopeKind::Close:
        if (auto it = tunnels_.find(id); it != tunnels_.end()) remove_tunnel(it);
        co_return Step{};
      case EnvelopeKind::Handshake: co_return co_await on_handshake(id, env->handshake_tag, env->body);
      case EnvelopeKind::Transport: break;
    }
    auto it = tunnels_.find(id);
    if (it == tunnels_.end() || !it->second.transport) co_return Step{};
    Tunnel& tunnel = it->second;
    if (auto opened = tunnel.transport->open_into(env->body, tunnel.inbound_plain); !opened) {
      warn("terminal: inbound decrypt failed on tunnel: " + opened.error().message());
      co_return Step{};
    }
    auto frame = AppFrame::decode(tunnel.inbound_plain);  // copies out what it keeps
    if (!frame) {
      warn("terminal: inbound app frame decode failed: " + frame.error().message());
      co_return Step{};
    }
    tunnel.last_activity = Clock::now();
    auto complete = tunnel.reassembler.push(std::move(frame.value()));
    if (!complete) {
      warn("terminal: reassembly failed: " + complete.error().message());
      tunnel.reassembler.reset();
      co_return Step{};
    }
    if (!complete.value()) co_return Step{};
    co_return co_await dispatch(id, std::move(*complete.value()));
  }

  asio::awaitable<Step> on_handshake(const TunnelId& id, std::uint32_t tag, ByteView body) {
    const bool known = tunnels_.contains(id);
    if (!known && tunnels_.size() >= config_.max_tunnels) {
      warn("terminal: refusing new tunnel, " + std::to_string(tunnels_.size()) + " already connected (max_tunnels)");
      co_return Step{};
    }
    auto hs = ResponderHandshake::create(key_);
    if (!hs) co_return fail(TunnelError{TunnelError::Kind::Noise, hs.error().message()});
    // A failed handshake for a connected tunnel leaves it as it was: a stray or hostile
    // handshake must not cut off the client that holds it.
    const std::string failed = known ? "terminal: handshake failed, keeping the connected tunnel: " : "terminal: handshake failed, dropping tunnel: ";
    if (auto r = hs->read_initiator_msg(body); !r) {
      warn(failed + r.error().message());
      co_return Step{};
    }
    auto reply = hs->write_response_msg();
    if (!reply) {
      warn("terminal: handshake response failed: " + reply.error().message());
      co_return Step{};
    }
    auto transport = std::move(hs.value()).into_transport();
    if (!transport) {
      warn("terminal: entering transport failed: " + transport.error().message());
      co_return Step{};
    }
    auto sent = co_await send_envelope(encode_envelope(EnvelopeKind::Handshake, id, tag, reply.value()));
    if (!sent) co_return sent;
    Tunnel& tunnel = tunnels_[id];
    tunnel.transport.emplace(std::move(transport.value()));
    tunnel.tag = tag;
    tunnel.reassembler.reset();
    tunnel.last_activity = Clock::now();
    if (known && !tunnel.sessions.empty()) {
      for (auto& [sid, s] : tunnel.sessions) s.attached = false;
      info("terminal: tunnel handshaked again; its " + std::to_string(tunnel.sessions.size()) +
           " sessions wait to be reopened with their tokens");
    }
    co_return Step{};
  }

  Session* attached_session(Tunnel& tunnel, const Bytes& sid) {
    auto it = tunnel.sessions.find(sid);
    return it != tunnel.sessions.end() && it->second.attached ? &it->second : nullptr;
  }

  asio::awaitable<Step> dispatch(const TunnelId& id, AppFrame frame) {
    Tunnel& tunnel = tunnels_.at(id);
    const Bytes& sid = frame.session_id;
    switch (frame.type) {
      case FrameType::Data: {
        Session* s = attached_session(tunnel, sid);
        if (!s) co_return Step{};
        s->last_activity = Clock::now();
        co_return co_await enqueue_input(id, sid, TerminalFrame::data(std::move(frame.payload)));
      }
      case FrameType::Resize: {
        if (frame.payload.size() < 4) co_return Step{};
        Session* s = attached_session(tunnel, sid);
        if (!s) co_return Step{};
        s->last_activity = Clock::now();
        co_return co_await enqueue_input(id, sid, TerminalFrame::resize(be16(frame.payload, 0), be16(frame.payload, 2)));
      }
      case FrameType::Close:
        if (Session* s = attached_session(tunnel, sid)) {
          drop_session(*s);
          tunnel.sessions.erase(sid);
        }
        co_return Step{};
      case FrameType::Ping: {
        if (auto it = tunnel.sessions.find(sid); it != tunnel.sessions.end()) it->second.last_activity = Clock::now();
        co_return co_await send_frame(id, std::move(frame));  // same session id and payload; a too-large echo is dropped
      }
      case FrameType::OpenAck: co_return Step{};
      case FrameType::Open: co_return co_await on_open(id, std::move(frame));
    }
    co_return Step{};
  }

  asio::awaitable<Step> on_open(const TunnelId& id, AppFrame frame) {
    Tunnel& tunnel = tunnels_.at(id);
    const Bytes& sid = frame.session_id;
    const Bytes& p = frame.payload;
    std::uint16_t cols = 80, rows = 24;
    Bytes token;
    if (p.size() >= 6) {
      cols = be16(p, 0);
      rows = be16(p, 2);
      const std::size_t n = be16(p, 4);
      if (p.size() >= 6 + n) token.assign(p.begin() + 6, p.begin() + 6 + static_cast<std::ptrdiff_t>(n));
    }

    if (auto it = tunnel.sessions.find(sid); it != tunnel.sessions.end()) {
      // An existing session answers 0 only to its owner: the token that opened it, still
      // valid, or a fresh token for it.
      Session& s = it->second;
      if (!verifier_->reconfirms(sid, token, s.opening_token) && !verifier_->verify(sid, token))
        co_return co_await send_open_ack(id, sid, OpenStatus::TokenRefused);
      s.last_activity = Clock::now();
      s.attached = true;
      co_return co_await send_open_ack(id, sid, OpenStatus::Open);
    }
    if (!verifier_->verify(sid, token)) co_return co_await send_open_ack(id, sid, OpenStatus::TokenRefused);
    if (auto who = verifier_->identity_of(token)) {
      if (tunnel.identity && *tunnel.identity != *who) co_return co_await send_open_ack(id, sid, OpenStatus::IdentityDiffers);
      if (!tunnel.identity) tunnel.identity = std::move(who);
    }
    if (tunnel.sessions.size() >= config_.max_sessions_per_tunnel)
      co_return co_await send_open_ack(id, sid, OpenStatus::TunnelFull);
    if (session_count() >= config_.max_sessions) co_return co_await send_open_ack(id, sid, OpenStatus::AgentFull);
    const bool opened = open_session(id, tunnel, sid, cols, rows, std::move(token));
    auto acked = co_await send_open_ack(id, sid, OpenStatus::Open);
    if (!acked || opened) co_return acked;
    // The session could not start: the client learns it as the end of the session.
    co_return co_await send_close(id, sid);
  }

  // ---- session events ----

  Session* live_session(const Event& ev) {
    auto t = tunnels_.find(ev.tunnel);
    if (t == tunnels_.end()) return nullptr;
    auto s = t->second.sessions.find(ev.session_id);
    if (s == t->second.sessions.end() || s->second.serial != ev.serial) return nullptr;
    return &s->second;
  }

  asio::awaitable<Step> on_output(Event ev) {
    auto* data = std::get_if<TerminalFrame::Data>(&ev.frame.value);
    if (!data) co_return Step{};
    Bytes collected = std::move(data->bytes);
    // Join the output that is already waiting into frames of about 16 KiB.
    while (collected.size() < kMergeTarget) {
      std::optional<Event> next;
      events_->try_receive([&](error_code ec, Event e) {
        if (!ec) next = std::move(e);
      });
      if (!next) break;
      auto* more = std::get_if<TerminalFrame::Data>(&next->frame.value);
      if (next->kind == Event::Kind::Output && more && next->tunnel == ev.tunnel && next->session_id == ev.session_id &&
          next->serial == ev.serial) {
        collected.insert(collected.end(), more->bytes.begin(), more->bytes.end());
        continue;
      }
      stash_ = std::move(next);
      break;
    }
    Session* s = live_session(ev);
    if (!s || !s->attached) co_return Step{};  // output of a detached session is not anyone's to read
    co_return co_await send_simple(ev.tunnel, FrameType::Data, ev.session_id, std::move(collected));
  }

  asio::awaitable<Step> on_closed(const Event& ev) {
    Session* s = live_session(ev);
    if (!s) co_return Step{};
    const bool attached = s->attached;
    drop_session(*s);
    tunnels_.at(ev.tunnel).sessions.erase(ev.session_id);
    if (!attached) co_return Step{};
    co_return co_await send_close(ev.tunnel, ev.session_id);
  }

  asio::awaitable<Step> reap() {
    const auto now = Clock::now();
    const auto ttl = config_.idle_ttl;
    std::vector<TunnelId> ids;
    for (const auto& [id, t] : tunnels_) ids.push_back(id);
    for (const auto& id : ids) {
      auto it = tunnels_.find(id);
      if (it == tunnels_.end()) continue;
      std::vector<std::pair<Bytes, bool>> idle;
      for (auto& [sid, s] : it->second.sessions)
        if (now - s.last_activity > ttl) idle.emplace_back(sid, s.attached);
      for (auto& [sid, attached] : idle) {
        auto& sessions = tunnels_.at(id).sessions;
        drop_session(sessions.at(sid));
        sessions.erase(sid);
        info("terminal session " + lossy_utf8(sid) + ": reaped after " + std::to_string(ttl.count()) + "s idle (client gone)");
        if (attached) {
          auto sent = co_await send_close(id, sid);
          if (!sent) co_return sent;
        }
      }
      it = tunnels_.find(id);
      if (it != tunnels_.end() && it->second.sessions.empty() && now - it->second.last_activity > ttl) {
        tunnels_.erase(it);
        info("terminal: reaped idle tunnel with no sessions");
      }
    }
    co_return Step{};
  }

  TerminalConfig config_;
  Bytes key_;
  std::shared_ptr<CapVerifier> verifier_;
  std::shared_ptr<EnvelopeChannel> inbound_;
  std::shared_ptr<EnvelopeChannel> outbound_;
  asio::any_io_executor ex_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::optional<Event> stash_;
  std::map<TunnelId, Tunnel> tunnels_;
  std::uint64_t serial_ = 0;
};

}  // namespace

std::chrono::seconds idle_ttl_from(const char* value) {
  if (!value) return kDefaultIdleTtl;
  std::string_view s(value);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t n = 0;
  bool ok = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || n == 0) {
    warn(std::string(kIdleTtlEnv) + "=" + debug_quoted(value) + " is not a positive integer; using default " +
         std::to_string(kDefaultIdleTtl.count()) + "s");
    return kDefaultIdleTtl;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMaxIdleTtlSecs)));
}

TerminalConfig TerminalConfig::defaults() {
  TerminalConfig c;
  c.idle_ttl = idle_ttl_from(std::getenv(kIdleTtlEnv));
  return c;
}

asio::awaitable<Result<void, TunnelError>> run_tunnel(TerminalConfig config, Bytes static_private_key,
                                                      std::shared_ptr<CapVerifier> verifier,
                                                      std::shared_ptr<EnvelopeChannel> inbound,
                                                      std::shared_ptr<EnvelopeChannel> outbound) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto manager = std::make_shared<Manager>(std::move(config), std::move(static_private_key), std::move(verifier), inbound, outbound);
  auto result = co_await asio::co_spawn(strand, manager->run(), asio::use_awaitable);
  // Whoever feeds or drains the queues learns that the manager is gone.
  inbound->close();
  outbound->close();
  co_return result;
}

}  // namespace edge_terminal
