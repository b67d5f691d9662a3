#include "web_server/server.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/spawn.hpp"
#include "util/log.hpp"

namespace tavrine::web_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDiscardLimit = 64 * 1024;  // bodies of other routes read and dropped up to this size
constexpr std::size_t kDrainLimit = 1024 * 1024;  // bytes read after an early answer before closing

using Parser = http::request_parser<http::buffer_body>;
using Clock = std::chrono::steady_clock;

// What one request may still take of the waits for its client: each wait
// is cut where the request would fall below the minimum average rate (after
// the grace) or reach the cap. Time the server spends on its own work
// (writing the upload to storage, waiting for a lock) does not count.
class RequestBudget {
 public:
  explicit RequestBudget(const ServerLimits& limits) : limits_(limits) {}

  // The longest the next wait may last; zero once a limit is reached.
  Clock::duration allowance() const {
    Clock::duration due = limits_.request_cap;
    if (limits_.request_min_rate > 0) {
      const auto by_rate = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(bytes_) / static_cast<double>(limits_.request_min_rate)));
      due = std::min(due, std::max(limits_.request_grace, by_rate));
    }
    return due > waited_ ? due - waited_ : Clock::duration::zero();
  }

  void record(Clock::duration waited, std::uint64_t bytes) {
    waited_ += waited;
    bytes_ += bytes;
  }

 private:
  const ServerLimits& limits_;
  Clock::duration waited_{};
  std::uint64_t bytes_ = 0;
};

// The request body over the connection's parser. Each wait for data has its
// own deadline; the connection is not reused after a stall, so cancelling
// the socket's read there is harmless.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                 std::chrono::steady_clock::duration timeout, RequestBudget& budget)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        timer_(stream.get_executor()),
        timeout_(timeout),
        budget_(budget) {}

  bool done() const override { return parser_.is_done(); }

  asio::awaitable<Chunk> next_chunk() override {
    if (!continue_sent_ && !parser_.is_done()) {
      continue_sent_ = true;
      auto expect = parser_.get().find(http::field::expect);
      if (expect != parser_.get().end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(timeout_);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        stream_.expires_never();
        if (ec) co_return Chunk{Chunk::Kind::Stream, ec.message()};
      }
    }
    for (;;) {
      if (parser_.is_done()) co_return Chunk{Chunk::Kind::End, {}};
      auto& b = parser_.get().body();
      b.data = buf_.data();
      b.size = buf_.size();
      b.more = true;
      const auto allowed = std::min(timeout_, budget_.allowance());
      if (allowed <= Clock::duration::zero()) co_return Chunk{Chunk::Kind::Stalled, {}};
      const std::uint64_t generation = ++watch_->generation;
      watch_->stalled = false;
      timer_.expires_after(allowed);
      // The handler runs on the io thread, like this coroutine. An
      // expiry already queued when the read completed finds a newer
      // generation, or no watch at all once this body is gone.
      timer_.async_wait([weak = std::weak_ptr<Watch>(watch_), generation](error_code ec) {
        const auto watch = weak.lock();
        if (ec || !watch || generation != watch->generation) return;
        watch->stalled = true;
        error_code ignored;
        watch->socket.cancel(ignored);
      });
      const auto started = Clock::now();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      ++watch_->generation;
      timer_.cancel();
      const std::size_t got = buf_.size() - parser_.get().body().size;
      budget_.record(Clock::now() - started, got);
      if (watch_->stalled) co_return Chunk{Chunk::Kind::Stalled, {}};
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Chunk{Chunk::Kind::Stream, ec.message()};
      if (got > 0) co_return Chunk{Chunk::Kind::Piece, std::string(buf_.data(), got)};
    }
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration timeout_;
  RequestBudget& budget_;
  struct Watch {
    tcp::socket& socket;
    std::uint64_t generation = 0;
    bool stalled = false;
  };
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>(Watch{stream_.socket()});
  std::array<char, 64 * 1024> buf_{};
  bool continue_sent_ = false;
};

// Gives back the connection's places in the global and per-address counts.
struct ConnectionSlot {
  WebServer& server;
  asio::ip::address address;
  ~ConnectionSlot() {
    server.release_address(address);
    --server.active_connections;
  }
};

// Reads and drops a small body so the connection can serve the next request.
asio::awaitable<bool> discard_body(BodySource& body) {
  for (;;) {
    auto c = co_await body.next_chunk();
    if (c.kind == BodySource::Chunk::Kind::End) co_return true;
    if (c.kind != BodySource::Chunk::Kind::Piece) co_return false;
  }
}

// After an answer sent before the body was read: stop sending, read what the
// client still sends for a short while, then close. Closing at once would
// make the kernel reset the connection and the client might never see the answer.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      std::chrono::steady_clock::duration drain_time) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer.clear();
  std::size_t drained = 0;
  stream.expires_after(drain_time);
  std::array<char, 16 * 1024> scratch{};
  while (drained < kDrainLimit) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    drained += n;
  }
  stream.socket().close(ec);
}

asio::awaitable<void> session(std::shared_ptr<WebServer> server, tcp::socket socket, asio::ip::address address) {
  ConnectionSlot slot{*server, address};
  const ServerLimits& limits = server->limits;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Reads fill what the buffer can hold: without room, a body would arrive
  // in pieces of a few hundred bytes, each its own file write.
  buffer.reserve(64 * 1024);
  bool first = true;
  for (;;) {
    if (!first && buffer.size() == 0) {
      // Idle keep-alive connection: wait for the first byte of the next request.
      stream.expires_after(limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(boost::none);
    RequestBudget budget(limits);
    stream.expires_after(std::min(limits.header_timeout, budget.allowance()));
    const auto header_started = Clock::now();
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    budget.record(Clock::now() - header_started, n);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        break;
      // A malformed request: answer and close.
      Response bad = plain(ec == http::error::header_limit ? 431 : 400,
                           ec == http::error::header_limit ? "Request Header Fields Too Large" : "Bad Request");
      bad.msg.keep_alive(false);
      bad.msg.prepare_payload();
      stream.expires_after(limits.write_timeout);
      co_await http::async_write(stream, bad.msg, kTuple);
      co_await drain_and_close(stream, buffer, limits.drain_time);
      co_return;
    }
    stream.expires_never();

    const auto& message = parser.get();
    const Request& req = message;
    ConnectionBody body(stream, buffer, parser, limits.chunk_timeout, budget);
    bool must_close = !message.keep_alive();
    const bool takes_body = target_path(req.target()) == "/device-assets/header-logo" &&
                            (req.method() == http::verb::post || req.method() == http::verb::put);
    if (!takes_body && !parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length <= kDiscardLimit) {
        if (!co_await discard_body(body)) must_close = true;
      } else {
        must_close = true;
      }
    }

    Response res = co_await WebServer::handle_request(server, req, body);
    const bool body_unread = !parser.is_done();
    must_close = must_close || res.close || body_unread;
    res.msg.version(req.version());
    res.msg.keep_alive(!must_close);
    res.msg.prepare_payload();
    // A 304 describes the stored representation; a length of 0 would misstate it.
    if (res.msg.result() == http::status::not_modified) res.msg.erase(http::field::content_length);

    stream.expires_after(limits.write_timeout);
    error_code wec;
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res.msg);
      std::tie(wec, std::ignore) = co_await http::async_write_header(stream, sr, kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(stream, res.msg, kTuple);
    }
    stream.expires_never();
    if (wec) break;
    if (must_close) {
      if (body_unread) {
        co_await drain_and_close(stream, buffer, limits.drain_time);
      } else {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.socket().close(ignored);
      }
      co_return;
    }
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

WebServer::WebServer(tcp::endpoint a, parts::cc::cc_global::ConnectionMode mode, ServerLimits l)
    : addr(a), connection_mode(std::move(mode)), limits(l) {}

bool WebServer::admit_address(const asio::ip::address& address) {
  std::size_t& held = per_address_[address];
  if (held >= limits.max_connections_per_address) {
    if (held == 0) per_address_.erase(address);
    return false;
  }
  ++held;
  return true;
}

void WebServer::release_address(const asio::ip::address& address) {
  const auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

asio::awaitable<void> WebServer::start(std::shared_ptr<WebServer> server) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(server->addr.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(server->addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(kLogTarget, "Web server error: {}", ec.message());
    co_return;
  }
  if (server->on_listening) server->on_listening(acceptor.local_endpoint().port());
  asio::steady_timer pause(ex);
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(kTuple);
    if (aec) {
      log::debug(kLogTarget, "Accepting a connection failed: {}", aec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    if (ignored) {  // already gone
      socket.close(ignored);
      continue;
    }
    if (server->active_connections >= server->limits.max_connections) {
      log::warn(kLogTarget, "Refused a connection: {} connections are open", server->limits.max_connections);
      socket.close(ignored);
      continue;
    }
    if (!server->admit_address(remote.address())) {
      log::warn(kLogTarget, "Refused a connection from {}: {} connections from that address are open",
                remote.address().to_string(), server->limits.max_connections_per_address);
      socket.close(ignored);
      continue;
    }
    ++server->active_connections;  // given back by the session's ConnectionSlot
    runtime::spawn(ex, session(server, std::move(socket), remote.address()), "web connection");
  }
}

}  // namespace tavrine::web_server
