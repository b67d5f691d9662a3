// The WebSocket client against small Beast servers in this file (plain and
// TLS, with a throwaway CA made by the openssl command).
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames of
// the handlers handed to the test server (the frame's own operator new and
// delete are used; the warning comes from inlining across them).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/websocket.hpp"
#include "support/ws_server_stream.hpp"
#include "runtime/interval.hpp"
#include "util/url.hpp"
#include "util/log.hpp"

namespace test_websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tavrine::net::WebSocket;
using tavrine::net::WebSocketOptions;
using tavrine::net::WsEvent;
using tavrine::net::WsEventKind;

namespace {

// Sockets belong to the one io thread, as in the agent.
void run_io(asio::io_context& io, asio::awaitable<void> body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.run();
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

// A throwaway CA, a server certificate for localhost and 127.0.0.1, and one
// for another host name, made once for the whole run.
struct Pki {
  fs::path dir;
  fs::path ca, cert, key, other_cert, other_key;
};

const Pki& pki() {
  static const Pki p = [] {
    Pki k;
    k.dir = fs::temp_directory_path() / ("vq-ws-pki-" + std::to_string(::getpid()));
    fs::create_directories(k.dir);
    const std::string script = R"(set -e
cd ")" + k.dir.string() + R"("
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -days 2 -subj "/CN=Velquor Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
for n in srv other; do
  openssl req $ec -keyout $n.key -out $n.csr -subj "/CN=$n" 2>/dev/null
done
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > srv.ext
printf 'subjectAltName=DNS:other.example\n' > other.ext
for n in srv other; do
  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext 2>/dev/null
done
)";
    const fs::path sh = k.dir / "make.sh";
    std::ofstream(sh) << script;
    if (std::system(("sh " + sh.string()).c_str()) != 0) throw std::runtime_error("openssl failed");
    k.ca = k.dir / "ca.crt";
    k.cert = k.dir / "srv.crt";
    k.key = k.dir / "srv.key";
    k.other_cert = k.dir / "other.crt";
    k.other_key = k.dir / "other.key";
    return k;
  }();
  return p;
}

std::shared_ptr<ssl::context> server_tls(bool other_host = false) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file((other_host ? pki().other_cert : pki().cert).string());
  ctx->use_private_key_file((other_host ? pki().other_key : pki().key).string(), ssl::context::pem);
  return ctx;
}

// Accepts one connection on a loopback port and runs `handler` on the
// server's WebSocket stream (TLS when a context is given).
struct TestServer {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ssl::context> tls;

  explicit TestServer(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> tls_ctx = nullptr)
      : acceptor(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        tls(std::move(tls_ctx)) {}

  unsigned short port() const { return acceptor->local_endpoint().port(); }
  std::string url(const std::string& host = "127.0.0.1", const std::string& rest = "/topic") const {
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + rest;
  }

  void serve(std::function<asio::awaitable<void>(vqtest::ServerWebSocket&)> handler) {
    auto acc = acceptor;
    auto ctx = tls;
    asio::co_spawn(
        acc->get_executor(),
        [acc, ctx, handler]() -> asio::awaitable<void> {
          auto sock = co_await acc->async_accept(asio::use_awaitable);
          auto ws = co_await vqtest::ServerWebSocket::accept(std::move(sock), ctx.get());
          co_await handler(*ws);
        },
        [](std::exception_ptr) {});
  }
};

// Echoes every message with its kind until the peer goes away.
auto echo_handler = [](auto& ws) -> asio::awaitable<void> {
  beast::flat_buffer buf;
  for (;;) {
    co_await ws.async_read(buf, asio::use_awaitable);
    ws.text(ws.got_text());
    co_await ws.async_write(buf.data(), asio::use_awaitable);
    buf.consume(buf.size());
  }
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", pki().ca.c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  asio::io_context io;
};

asio::awaitable<WsEvent> next_bounded(WebSocket& ws, std::chrono::steady_clock::duration limit = 10s) {
  auto ev = co_await ws.next_for(limit);
  if (!ev) throw std::runtime_error("no event within the bounded wait");
  co_return *ev;
}

}  // namespace

TEST_F(WebSocketTest, TextAndBinaryRoundTripOverPlainAndTls) {
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "wss" : "ws");
    asio::io_context ctx;
    run_io(ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto tls = use_tls ? server_tls() : nullptr;
      TestServer server(ex, tls);
      server.serve(echo_handler);
      auto r = co_await WebSocket::connect(server.url("localhost"));
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      if (!r) co_return;
      WebSocket ws = std::move(*r);
      std::string binary("\x00\x01\xff\xfe payload", 12);
      EXPECT_TRUE((co_await ws.send_text("héllo")).ok());
      EXPECT_TRUE((co_await ws.send_binary(binary)).ok());
      EXPECT_TRUE((co_await ws.send_text("")).ok());
      auto a = co_await next_bounded(ws);
      auto b = co_await next_bounded(ws);
      auto c = co_await next_bounded(ws);
      EXPECT_EQ(a.kind, WsEventKind::Text);
      EXPECT_EQ(a.data, "héllo");
      EXPECT_EQ(b.kind, WsEventKind::Binary);
      EXPECT_EQ(b.data, binary);
      EXPECT_EQ(c.kind, WsEventKind::Text);
      EXPECT_EQ(c.data, "");
    }());
  }
}

TEST_F(WebSocketTest, PingsAndPongsAreVisibleBothWays) {
  std::atomic<bool> server_saw_pong{false};
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex, server_tls());
    server.serve([&](auto& ws) -> asio::awaitable<void> {
      ws.control_callback([&](websocket::frame_type k, beast::string_view p) {
        if (k == websocket::frame_type::pong && p == "srv") server_saw_pong = true;
      });
      co_await ws.async_ping(websocket::ping_data("srv"), asio::use_awaitable);
      co_await echo_handler(ws);  // keeps reading, so pings get their pongs
    });
    auto r = co_await WebSocket::connect(server.url());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    auto ping = co_await next_bounded(ws);
    EXPECT_EQ(ping.kind, WsEventKind::Ping);
    EXPECT_EQ(ping.data, "srv");
    EXPECT_TRUE((co_await ws.ping("cli")).ok());
    auto pong = co_await next_bounded(ws);
    EXPECT_EQ(pong.kind, WsEventKind::Pong);
    EXPECT_EQ(pong.data, "cli");
    // The client answered the server's ping by itself; a round trip proves the pong went out first.
    EXPECT_TRUE((co_await ws.send_text("x")).ok());
    auto echo = co_await next_bounded(ws);
    EXPECT_EQ(echo.kind, WsEventKind::Text);
    EXPECT_TRUE(server_saw_pong.load());
    EXPECT_FALSE((co_await ws.ping(std::string(126, 'p'))).ok());
  }());
}

// A control frame that meets a full event queue is parked; it must reach the
// user once the queue has room even when no data message ever follows (a
// peer that only answers pings after a burst), and so must every control
// frame after it.
TEST_F(WebSocketTest, ControlEventsParkedOnAFullQueueAreDeliveredOnceItDrains) {
  constexpr int kQueue = 64;
  constexpr int kBurst = 70;
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex);
    server.serve(echo_handler);
    auto r = co_await WebSocket::connect(server.url(), WebSocketOptions{.event_queue_capacity = kQueue});
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    for (int i = 0; i < kBurst; ++i) EXPECT_TRUE((co_await ws.send_text("t" + std::to_string(i))).ok());
    EXPECT_TRUE((co_await ws.ping("p0")).ok());
    std::vector<std::string> texts, pongs;
    auto take = [&](const WsEvent& ev) {
      if (ev.kind == WsEventKind::Pong) pongs.push_back(ev.data);
      if (ev.kind == WsEventKind::Text) texts.push_back(ev.data);
    };
    // Room for the last text only: the pong right behind it then meets a
    // full queue (given a moment to arrive; without it the pong may simply
    // find room, and the test proves less but still passes).
    while (texts.size() < kBurst - kQueue) {
      auto ev = co_await next_bounded(ws);
      take(ev);
    }
    co_await tavrine::runtime::sleep_for(100ms);
    while (texts.size() < kBurst) {
      auto ev = co_await next_bounded(ws);
      take(ev);
    }
    // Nothing but control frames from here on.
    for (const char* p : {"p1", "p2", "p3"}) {
      EXPECT_TRUE((co_await ws.ping(p)).ok());
      for (int i = 0; i < 2 && pongs.size() < 4 && (pongs.empty() || pongs.back() != p); ++i) {
        auto ev = co_await ws.next_for(2s);
        if (!ev) break;
        take(*ev);
      }
    }
    EXPECT_EQ(texts.front(), "t0");
    EXPECT_EQ(texts.back(), "t69");
    EXPECT_EQ(pongs, (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
  }());
}

TEST_F(WebSocketTest, WaitWithTimeoutKeepsTheConnectionUsable) {
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex);
    server.serve(echo_handler);
    auto r = co_await WebSocket::connect(server.url());
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    // Many short waits that find nothing must not disturb the read underneath.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE((co_await ws.next_for(5ms)).has_value());
    EXPECT_TRUE((co_await ws.send_text("still here")).ok());
    auto ev = co_await next_bounded(ws);
    EXPECT_EQ(ev.data, "still here");
  }());
}

TEST_F(WebSocketTest, ConcurrentSendersDoNotInterleave) {
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex);
    server.serve(echo_handler);
    auto r = co_await WebSocket::connect(server.url(), WebSocketOptions{.write_buffer_size = 1024});
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    constexpr int kTasks = 8, kEach = 10;
    std::atomic<int> finished{0};
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          ex,
          [&, t]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              // Messages longer than a frame, so that interleaved frames would show.
              std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(5000, char('a' + t));
              EXPECT_TRUE((co_await ws.send_text(std::move(msg))).ok());
            }
            ++finished;
          },
          asio::detached);
    }
    std::set<std::string> got;
    for (int i = 0; i < kTasks * kEach; ++i) {
      auto ev = co_await next_bounded(ws);
      EXPECT_EQ(ev.kind, WsEventKind::Text);
      auto colon = ev.data.find(':', ev.data.find(':') + 1);
      const int t = std::stoi(ev.data.substr(0, ev.data.find(':')));
      EXPECT_EQ(ev.data.substr(colon + 1), std::string(5000, char('a' + t)));
      got.insert(ev.data.substr(0, colon));
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kTasks * kEach));
    EXPECT_EQ(finished.load(), kTasks);
  }());
}

TEST_F(WebSocketTest, TlsRefusesWrongHostOrUntrustedCa) {
  struct Case {
    const char* name;
    bool other_cert;
    bool trust_ca;
    std::string host;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"certificate for another host", true, true, "localhost", "hostname mismatch"},
      {"certificate for another IP", true, true, "127.0.0.1", "IP address mismatch"},
      {"CA not trusted", false, false, "localhost", "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.trust_ca) ::unsetenv("SSL_CERT_FILE");
    asio::io_context ctx;
    run_io(ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestServer server(ex, server_tls(c.other_cert));
      server.serve(echo_handler);
      auto r = co_await WebSocket::connect(server.url(c.host));
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_NE(r.error().find("TLS handshake failed"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
      }
    }());
    ::setenv("SSL_CERT_FILE", pki().ca.c_str(), 1);
  }
}

TEST_F(WebSocketTest, TrustsACaDirectoryNamedBySslCertDir) {
  // A hashed directory holding only the test CA, instead of SSL_CERT_FILE.
  const fs::path dir = pki().dir / "cadir";
  fs::create_directories(dir);
  fs::copy_file(pki().ca, dir / "test-ca.pem", fs::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + dir.string() + " 2>/dev/null").c_str()), 0);
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex, server_tls());
    server.serve(echo_handler);
    auto r = co_await WebSocket::connect(server.url("localhost"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  }());
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(WebSocketTest, HandshakeThatNeverCompletesTimesOut) {
  // A listener that accepts and then stays silent: TLS and HTTP upgrade both hang.
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    asio::io_context ctx;
    run_io(ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto acc = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto held = std::make_shared<std::vector<tcp::socket>>();
      asio::co_spawn(
          ex,
          [acc, held]() -> asio::awaitable<void> {
            held->push_back(co_await acc->async_accept(asio::use_awaitable));
            asio::steady_timer t(acc->get_executor(), 30s);
            co_await t.async_wait(asio::use_awaitable);
          },
          [](std::exception_ptr) {});
      const auto url = std::string(scheme) + "://127.0.0.1:" + std::to_string(acc->local_endpoint().port()) + "/x";
      auto r = co_await WebSocket::connect(url, WebSocketOptions{.handshake_timeout = 300ms});
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_NE(r.error().find("timed out after 0.300 s"), std::string::npos) << r.error();
      }
      acc->close();
    }());
  }
}

TEST_F(WebSocketTest, MessageSizeLimitIsEnforced) {
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex);
    server.serve([&](auto& ws) -> asio::awaitable<void> {
      ws.binary(true);
      std::string big(kLimit, 'x');
      co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
      big.push_back('y');
      co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
    });
    auto r = co_await WebSocket::connect(server.url(), WebSocketOptions{.max_message_size = kLimit});
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    auto at_limit = co_await next_bounded(ws, 60s);
    EXPECT_EQ(at_limit.kind, WsEventKind::Binary);
    EXPECT_EQ(at_limit.data.size(), kLimit);
    auto over = co_await next_bounded(ws, 60s);
    EXPECT_EQ(over.kind, WsEventKind::Error);
    EXPECT_NE(over.data.find("larger than the limit of 67108864 bytes"), std::string::npos) << over.data;
    EXPECT_FALSE(ws.is_open());
    // The last event stays; nothing hangs.
    auto again = co_await next_bounded(ws, 1s);
    EXPECT_EQ(again.kind, WsEventKind::Error);
  }());
}

TEST_F(WebSocketTest, KeepAliveOptionsReachTheTcpSocket) {
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex, server_tls());
    server.serve(echo_handler);
    auto r = co_await WebSocket::connect(server.url());
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    EXPECT_TRUE(ws.set_tcp_keepalive(60s, 15s).ok());
    const int fd = ws.native_handle();
    EXPECT_GE(fd, 0);
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
    EXPECT_EQ(v, 60);
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
    EXPECT_EQ(v, 15);
  }());
}

// Segments the socket has sent (TCP_INFO's tcpi_segs_out, Linux 4.2 on).
// glibc's struct tcp_info is the first part of the kernel's; the count
// follows four 64-bit rates and byte counts.
std::optional<std::uint32_t> segments_sent(int fd) {
  struct {
    struct tcp_info base;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    std::uint32_t segs_out, segs_in;
  } info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(decltype(info), segs_in)) return std::nullopt;
  return info.segs_out;
}

// Several messages sent together are gathered and leave with one write: a
// hundred small ones take a segment or two, not a hundred (TCP_NODELAY sends
// every write at once). Each stays its own message, byte for byte and in
// order, also when some are larger than the flush size and when what is
// gathered passes it.
TEST_F(WebSocketTest, MessagesSentTogetherLeaveInOneWriteAndArriveOneByOne) {
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "wss" : "ws");
    asio::io_context ctx;
    run_io(ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestServer server(ex, use_tls ? server_tls() : nullptr);
      std::vector<std::string> small;
      for (int i = 0; i < 100; ++i) small.push_back("line " + std::to_string(i) + std::string(i % 7, 'x'));
      small[3] = "";
      small[4] = "h\xc3\xa9llo \"quoted\"\n";
      std::vector<std::string> mixed;
      for (int i = 0; i < 40; ++i) mixed.push_back(std::string(i % 5 == 0 ? 3000 : 100 + i, char('a' + i % 26)));
      const std::size_t expected = small.size() + mixed.size();
      // Reads every message, then echoes them all: nothing comes back while
      // the client sends, so its segment count is its own writes'.
      server.serve([expected](auto& ws) -> asio::awaitable<void> {
        std::vector<std::pair<bool, std::string>> got;
        beast::flat_buffer buf;
        while (got.size() < expected) {
          co_await ws.async_read(buf, asio::use_awaitable);
          got.emplace_back(ws.got_text(), beast::buffers_to_string(buf.data()));
          buf.consume(buf.size());
        }
        for (auto& [text, data] : got) {
          ws.text(text);
          co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
        }
        co_await echo_handler(ws);
      });
      auto r = co_await WebSocket::connect(server.url(), WebSocketOptions{.write_buffer_size = 2048});
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      if (!r) co_return;
      WebSocket ws = std::move(*r);
      const auto before = segments_sent(ws.native_handle());
      EXPECT_TRUE((co_await ws.send_texts(small)).ok());
      const auto after = segments_sent(ws.native_handle());
      // The segment count needs a kernel's TCP_INFO: qemu's user-mode
      // emulation (the armhf suite) hands back a shorter one, without it.
      // The messages are still checked below, byte for byte.
      if (before && after) {
        EXPECT_LE(*after - *before, 3u);
      }
      EXPECT_TRUE((co_await ws.send_texts(mixed)).ok());
      std::vector<std::string> all = small;
      all.insert(all.end(), mixed.begin(), mixed.end());
      for (std::size_t i = 0; i < all.size(); ++i) {
        auto ev = co_await next_bounded(ws);
        EXPECT_EQ(ev.kind, WsEventKind::Text) << i;
        EXPECT_EQ(ev.data, all[i]) << i;
      }
      EXPECT_TRUE(ws.is_open());
    }());
  }
}

// The peer's pings are answered by the client itself, at any moment, also
// while a batch is gathered or being written: every pong and every message
// arrives whole, none inside another.
TEST_F(WebSocketTest, PongsDuringBatchesStayBetweenWholeFrames) {
  constexpr int kBatches = 30, kEach = 50, kPings = 200;
  int pongs = 0;
  std::vector<std::string> got;
  bool server_done = false;
  bool pinger_done = false;
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex, server_tls());
    server.serve([&](auto& ws) -> asio::awaitable<void> {
      ws.control_callback([&](websocket::frame_type k, beast::string_view) {
        if (k == websocket::frame_type::pong) ++pongs;
      });
      // Pings go out from a task of their own while this one reads.
      auto pinger = [&ws, &pinger_done]() -> asio::awaitable<void> {
        for (int i = 0; i < kPings; ++i) {
          try {
            co_await ws.async_ping(websocket::ping_data(std::to_string(i)), asio::use_awaitable);
          } catch (const std::exception&) {
            break;
          }
          if (i % 10 == 0) co_await tavrine::runtime::sleep_for(1ms);
        }
        pinger_done = true;
      };
      asio::co_spawn(ws.get_executor(), pinger(), asio::detached);
      beast::flat_buffer buf;
      while (got.size() < static_cast<std::size_t>(kBatches * kEach)) {
        co_await ws.async_read(buf, asio::use_awaitable);
        got.push_back(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
      }
      server_done = true;
      // The stream outlives the pinger's use of it.
      while (!pinger_done) co_await tavrine::runtime::sleep_for(1ms);
      co_await echo_handler(ws);
    });
    auto r = co_await WebSocket::connect(server.url(), WebSocketOptions{.write_buffer_size = 4096});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    for (int b = 0; b < kBatches; ++b) {
      std::vector<std::string> batch;
      for (int i = 0; i < kEach; ++i)
        batch.push_back(std::to_string(b) + ":" + std::to_string(i) + std::string(i * 3, '.'));
      EXPECT_TRUE((co_await ws.send_texts(std::move(batch))).ok());
      // The reader sees the pings (and answers them) between the batches as well.
      while (ws.try_next()) {
      }
      if (b % 3 == 0) co_await tavrine::runtime::sleep_for(1ms);
    }
    for (int i = 0; i < 1000 && !(server_done && pinger_done); ++i) {
      while (ws.try_next()) {
      }
      co_await tavrine::runtime::sleep_for(10ms);
    }
    EXPECT_TRUE(server_done);
    EXPECT_TRUE(pinger_done);
    EXPECT_TRUE(ws.is_open());
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBatches * kEach));
  for (std::size_t n = 0; n < got.size(); ++n) {
    const int b = static_cast<int>(n) / kEach, i = static_cast<int>(n) % kEach;
    EXPECT_EQ(got[n], std::to_string(b) + ":" + std::to_string(i) + std::string(i * 3, '.')) << n;
  }
  EXPECT_GT(pongs, 0);
}

// A client whose writes have a 500 ms deadline, connected to a server that
// completes the handshake and never reads again.
asio::awaitable<std::optional<WebSocket>> connect_to_mute_peer(TestServer& server) {
  server.serve([](auto& ws) -> asio::awaitable<void> {
    asio::steady_timer t(ws.get_executor(), 60s);
    co_await t.async_wait(asio::use_awaitable);
  });
  auto r = co_await WebSocket::connect(server.url(), WebSocketOptions{.write_timeout = 500ms, .write_min_rate = 0});
  EXPECT_TRUE(r.ok());
  if (!r) co_return std::nullopt;
  co_return std::optional<WebSocket>(std::move(*r));
}

// A batch's write has one deadline for all of its bytes: a peer that stops
// reading makes it fail in bounded time and closes the connection.
TEST_F(WebSocketTest, MutePeerMakesABoundedBatchWriteFail) {
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex);
    auto connected = co_await connect_to_mute_peer(server);
    if (!connected) co_return;
    WebSocket ws = std::move(*connected);
    std::string error;
    for (int i = 0; i < 4096 && error.empty(); ++i) {
      std::vector<std::string> batch(100, std::string(1000, 'm'));
      auto s = co_await ws.send_texts(std::move(batch));
      if (!s) error = s.error();
    }
    EXPECT_NE(error.find("did not complete within 0.500 s"), std::string::npos) << error;
    EXPECT_FALSE(ws.is_open());
    std::vector<std::string> more{std::string("a"), std::string("b")};
    EXPECT_FALSE((co_await ws.send_texts(std::move(more))).ok());
  }());
}

TEST_F(WebSocketTest, MutePeerMakesABoundedWriteFail) {
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex);
    auto connected = co_await connect_to_mute_peer(server);
    if (!connected) co_return;
    WebSocket ws = std::move(*connected);
    std::string chunk(4 * 1024 * 1024, 'm');
    std::string error;
    for (int i = 0; i < 64 && error.empty(); ++i) {
      auto s = co_await ws.send_binary(chunk);
      if (!s) error = s.error();
    }
    EXPECT_NE(error.find("did not complete within 0.500 s"), std::string::npos) << error;
    EXPECT_FALSE(ws.is_open());
    auto later = co_await ws.send_text("after");
    EXPECT_FALSE(later.ok());
    auto ev = co_await next_bounded(ws);
    EXPECT_EQ(ev.kind, WsEventKind::Error);
  }());
}

TEST_F(WebSocketTest, PeerCloseIsSeenAsCloseThenEnd) {
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex, server_tls());
    server.serve([](auto& ws) -> asio::awaitable<void> {
      co_await ws.async_write(asio::buffer(std::string("last words")), asio::use_awaitable);
      co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "bye"), asio::use_awaitable);
    });
    auto r = co_await WebSocket::connect(server.url());
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    auto text = co_await next_bounded(ws);
    EXPECT_EQ(text.data, "last words");
    auto close = co_await next_bounded(ws);
    EXPECT_EQ(close.kind, WsEventKind::Close);
    EXPECT_EQ(close.close_code, 1001);
    EXPECT_EQ(close.data, "bye");
    auto end = co_await next_bounded(ws);
    EXPECT_EQ(end.kind, WsEventKind::Ended);
    EXPECT_EQ((co_await next_bounded(ws)).kind, WsEventKind::Ended);
    EXPECT_FALSE((co_await ws.send_text("x")).ok());
  }());
}

// The peer's close may come while a large batch is being written. The
// client answers it and tears the connection down (the TLS shutdown, the end
// of TCP) only once that write has ended, and sends no message after its
// close frame: the peer reads every frame whole, then the client's close,
// then a clean end of the stream.
TEST_F(WebSocketTest, PeerCloseDuringALargeBatchWriteWaitsForTheWrite) {
  struct Case {
    bool tls;
    std::size_t flush_size;  // all of the batch in one write, or several writes
  };
  for (const Case c : {Case{true, 16u << 20}, Case{true, 1u << 20}, Case{false, 16u << 20}, Case{false, 1u << 20}}) {
    SCOPED_TRACE(std::string(c.tls ? "wss" : "ws") + ", flush size " + std::to_string(c.flush_size));
    asio::io_context ctx;
    std::string first;
    std::string server_end = "not reached";
    run_io(ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestServer server(ex, c.tls ? server_tls() : nullptr);
      server.serve([&](auto& ws) -> asio::awaitable<void> {
        beast::flat_buffer buf;
        co_await ws.async_read(buf, asio::use_awaitable);
        first = beast::buffers_to_string(buf.data());
        // The close handshake reads (and checks) every frame up to the
        // client's close.
        try {
          co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "bye"),
                                  asio::use_awaitable);
          server_end = "closed";
        } catch (const boost::system::system_error& e) {
          server_end = e.code().message();
        }
      });
      auto r = co_await WebSocket::connect(server.url(), WebSocketOptions{.write_buffer_size = c.flush_size});
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      if (!r) co_return;
      WebSocket ws = std::move(*r);
      std::vector<std::string> batch;
      for (int i = 0; i < 512; ++i) batch.push_back(std::to_string(i) + std::string(16 * 1024, char('a' + i % 26)));
      // The rest of the batch may or may not have gone out before the close.
      (void)co_await ws.send_texts(batch);
      auto close = co_await next_bounded(ws);
      EXPECT_EQ(close.kind, WsEventKind::Close) << close.data;
      EXPECT_EQ(close.close_code, 1001);
      auto end = co_await next_bounded(ws);
      EXPECT_EQ(end.kind, WsEventKind::Ended) << end.data;
      EXPECT_FALSE(ws.is_open());
      std::vector<std::string> after{std::string("a"), std::string("b")};
      EXPECT_FALSE((co_await ws.send_texts(std::move(after))).ok());
      for (int i = 0; i < 1000 && server_end == "not reached"; ++i) co_await tavrine::runtime::sleep_for(1ms);
      EXPECT_EQ(first, batch[0]);
    }());
    EXPECT_EQ(server_end, "closed");
  }
}

TEST_F(WebSocketTest, BadUrlsAndRefusedConnectionsGiveErrorsWithoutTheQuery) {
  std::vector<std::string> logged;
  std::mutex m;
  tavrine::log::set_observer([&](tavrine::log::Level, std::string_view, std::string_view msg) {
    std::lock_guard l(m);
    logged.emplace_back(msg);
  });
  // A port that nothing listens on.
  unsigned short closed_port;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/x?token=SECRET", "Unsupported WebSocket URL scheme \"http\""},
      {"ws:///path?token=SECRET", "has no host"},
      {"not a url ?token=SECRET", "Invalid WebSocket URL"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/topic/sub?token=SECRET", "cannot connect"},
      {"wss://no-such-host.invalid/topic?token=SECRET", "cannot resolve"},
  };
  run_io(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await WebSocket::connect(c.url, WebSocketOptions{.handshake_timeout = 10s});
      EXPECT_FALSE(r.ok()) << c.url;
      if (r.ok()) continue;
      EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    }
  }());
  tavrine::log::set_observer(nullptr);
  for (const auto& l : logged) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  EXPECT_EQ(tavrine::util::redact_url("wss://user:pw@host:8443/a/b?token=SECRET#frag"), "wss://host:8443/a/b");
}

// Each event put into the queue is announced once through on_event, and an
// announced event can be taken at once with try_next; after the end, try_next
// keeps giving the last event.
TEST_F(WebSocketTest, EveryQueuedEventIsAnnouncedAndTakenWithoutWaiting) {
  run_io(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestServer server(ex);
    server.serve([](auto& ws) -> asio::awaitable<void> {
      beast::flat_buffer go;
      co_await ws.async_read(go, asio::use_awaitable);
      ws.text(true);
      co_await ws.async_write(asio::buffer(std::string("one")), asio::use_awaitable);
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string("two")), asio::use_awaitable);
      co_await ws.async_pong(websocket::ping_data("three"), asio::use_awaitable);
      co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    });
    std::atomic<int> announced{0};
    WebSocketOptions options;
    options.on_event = [&] { ++announced; };
    auto r = co_await WebSocket::connect(server.url(), options);
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    WebSocket ws = std::move(*r);
    EXPECT_FALSE(ws.try_next().has_value());
    EXPECT_TRUE((co_await ws.send_text("go")).ok());
    const std::vector<std::pair<WsEventKind, std::string>> want{{WsEventKind::Text, "one"},
                                                                {WsEventKind::Binary, "two"},
                                                                {WsEventKind::Pong, "three"},
                                                                {WsEventKind::Close, ""},
                                                                {WsEventKind::Ended, "closed by the peer"}};
    for (int taken = 0; taken < static_cast<int>(want.size()); ++taken) {
      for (int polls = 0; polls < 10000 && announced <= taken; ++polls) co_await tavrine::runtime::sleep_for(1ms);
      EXPECT_GT(announced.load(), taken);
      auto ev = ws.try_next();
      EXPECT_TRUE(ev.has_value()) << "announced event " << taken << " not queued";
      if (!ev) co_return;
      EXPECT_EQ(ev->kind, want[taken].first);
      EXPECT_EQ(ev->data, want[taken].second);
    }
    auto again = ws.try_next();
    EXPECT_TRUE(again && again->kind == WsEventKind::Ended);
    EXPECT_EQ(announced.load(), 5);
  }());
}

// A wait watching a flag and a far deadline sleeps: an idle socket runs no
// handler of the io_context, and the wait ends as soon as its flag is set or
// an event is queued, with nothing more than the handlers already due.
TEST_F(WebSocketTest, AWaitSleepsUntilAnEventItsFlagOrItsDeadline) {
  TestServer server(io.get_executor());
  server.serve(echo_handler);
  std::optional<WebSocket> ws;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await WebSocket::connect(server.url());
        EXPECT_TRUE(r.ok());
        if (r) ws.emplace(std::move(*r));
      },
      asio::detached);
  for (int i = 0; i < 1000 && !ws; ++i) io.run_one_for(10s);
  ASSERT_TRUE(ws.has_value());
  io.poll();

  tavrine::net::WakeFlag flag;
  int waits_done = 0;
  std::optional<WsEvent> got;
  auto wait = [&](std::chrono::steady_clock::time_point deadline) {
    asio::co_spawn(
        io,
        [&, deadline]() -> asio::awaitable<void> {
          got = co_await ws->next_until(deadline, &flag);
          ++waits_done;
        },
        asio::detached);
  };
  const auto far = std::chrono::steady_clock::now() + 1h;

  // Idle: at most the handlers that start the wait run in a whole second.
  wait(far);
  const std::size_t idle_runs = io.run_for(1s);
  EXPECT_LE(idle_runs, 2u);
  EXPECT_EQ(waits_done, 0);

  // The flag wakes the wait at once: only handlers already due run.
  flag.set();
  io.poll();
  EXPECT_EQ(waits_done, 1);
  EXPECT_FALSE(got.has_value());
  // A set flag ends the next wait at once too, unless an event is queued.
  wait(far);
  io.poll();
  EXPECT_EQ(waits_done, 2);
  EXPECT_FALSE(got.has_value());

  // An event ends a wait that watches no flag.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await ws->next_until(far);
        ++waits_done;
      },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await ws->send_text("hello")).ok()); }, asio::detached);
  for (int i = 0; i < 1000 && waits_done < 3; ++i) io.run_one_for(10s);
  EXPECT_EQ(waits_done, 3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "hello");

  // The deadline ends it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await ws->next_until(std::chrono::steady_clock::now() + 20ms);
        ++waits_done;
      },
      asio::detached);
  for (int i = 0; i < 1000 && waits_done < 4; ++i) io.run_one_for(10s);
  EXPECT_EQ(waits_done, 4);
  EXPECT_FALSE(got.has_value());
  ws.reset();
  io.run_for(100ms);
}

}  // namespace test_websocket
