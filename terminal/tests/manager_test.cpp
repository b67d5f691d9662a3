#include "edge_terminal/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "async_util.hpp"
#include "edge_terminal/log.hpp"
#include "test_util.hpp"

using namespace edge_terminal;
using edge_terminal::test::bytes_of;
using edge_terminal::test::run_to_end;
namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct AllowAll : CapVerifier {
  bool verify(ByteView, ByteView token) override { return !token.empty(); }
  std::optional<std::string> identity_of(ByteView) override { return std::nullopt; }
};

struct Logs {
  std::mutex m;
  std::vector<std::string> lines;
  Logs() {
    set_log_sink([this](LogLevel, std::string_view line) {
      std::lock_guard l(m);
      lines.emplace_back(line);
    });
  }
  ~Logs() { set_log_sink({}); }
  bool has(const std::string& s) {
    std::lock_guard l(m);
    for (auto& line : lines)
      if (line.find(s) != std::string::npos) return true;
    return false;
  }
};

// The manager on its own io_context with a client that speaks to it as the tunnel would.
struct Manager : ::testing::Test {
  asio::io_context io;
  AgentKeypair keys = generate_keypair().value();
  std::shared_ptr<EnvelopeChannel> in = std::make_shared<EnvelopeChannel>(io, kEnvelopeQueueCapacity);
  std::shared_ptr<EnvelopeChannel> out = std::make_shared<EnvelopeChannel>(io, kEnvelopeQueueCapacity);
  std::optional<NoiseSession> noise;
  TunnelId tid{1, 2, 3};
  bool ended = false;
  Logs logs;

  void start(TerminalConfig config) {
    config.cwd = "/";
    asio::co_spawn(io, run_tunnel(config, keys.private_key, std::make_shared<AllowAll>(), in, out),
                   [this](std::exception_ptr, Result<void, TunnelError> r) {
                     EXPECT_TRUE(r.ok());
                     ended = true;
                   });
  }

  asio::awaitable<void> put(Bytes env) { co_await in->async_send(boost::system::error_code{}, std::move(env), use_tuple); }
  asio::awaitable<void> send(FrameType type, std::string sid, Bytes payload) {
    AppFrame f{type, false, bytes_of(sid), std::move(payload)};
    co_await put(encode_envelope(EnvelopeKind::Transport, tid, 0, noise->seal(AppFrame::encode(f).value()).value()));
  }
  asio::awaitable<AppFrame> next() {
    auto [ec, env] = co_await out->async_receive(use_tuple);
    EXPECT_FALSE(ec);
    co_return AppFrame::decode(noise->open(decode_envelope(env).value().body).value()).value();
  }
  asio::awaitable<void> handshake() {
    auto init = InitiatorHandshake::create(keys.public_key).value();
    co_await put(encode_envelope(EnvelopeKind::Handshake, tid, 9, init.write_initial_msg().value()));
    auto [ec, reply] = co_await out->async_receive(use_tuple);
    auto env = decode_envelope(reply).value();
    EXPECT_EQ(env.handshake_tag, 9u);
    EXPECT_TRUE(init.read_response_msg(env.body).ok());
    noise.emplace(std::move(init).into_transport().value());
  }
  asio::awaitable<std::uint8_t> open(std::string sid, std::string token = "t") {
    Bytes p{0, 80, 0, 24, 0, static_cast<std::uint8_t>(token.size())};
    for (char c : token) p.push_back(static_cast<std::uint8_t>(c));
    co_await send(FrameType::Open, sid, std::move(p));
    for (;;) {
      auto f = co_await next();
      if (f.type == FrameType::OpenAck) co_return f.payload.at(0);
    }
  }
};

}  // namespace

TEST(IdleTtl, ValuesTable) {
  Logs logs;
  struct Case {
    const char* value;
    long seconds;
    bool warns;
  } cases[] = {{nullptr, 300, false}, {" 60 ", 60, false}, {"+7", 7, false},    {"0", 300, true},
               {"-5", 300, true},     {"abc", 300, true}, {"", 300, true},      {"+", 300, true},
               {"1e3", 300, true},    {"99999999999999999999", 300, true}};
  for (const auto& c : cases) EXPECT_EQ(idle_ttl_from(c.value).count(), c.seconds) << (c.value ? c.value : "unset");
  EXPECT_TRUE(logs.has("TERMINAL_IDLE_TTL_SECS=\"abc\" is not a positive integer; using default 300s"));
  EXPECT_TRUE(logs.has("TERMINAL_IDLE_TTL_SECS=\"\" is not a positive integer; using default 300s"));
}

TEST_F(Manager, TransportBeforeHandshakeIsDroppedAndIdleSessionsAreReaped) {
  TerminalConfig config;
  config.shell = {"/bin/sh"};
  config.idle_ttl = std::chrono::seconds(1);
  config.reap_period = std::chrono::milliseconds(100);
  start(config);
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
    // A transport envelope for a tunnel that has not handshaked is dropped without a word.
    co_await put(encode_envelope(EnvelopeKind::Transport, tid, 0, Bytes(40, 1)));
    co_await handshake();
    EXPECT_EQ(co_await open("s1", ""), 1);
    EXPECT_EQ(co_await open("s1"), 0);
    co_await send(FrameType::Data, "s1", bytes_of("echo hi-$((1+2))\n"));
    std::string output;
    for (;;) {
      auto f = co_await next();
      if (f.type == FrameType::Data) output.append(f.payload.begin(), f.payload.end());
      if (f.type == FrameType::Close) break;  // the client said nothing for longer than the idle time
    }
    EXPECT_NE(output.find("hi-3"), std::string::npos);
    in->close();
  }()));
  EXPECT_TRUE(edge_terminal::test::run_until(io, [&] { return ended; }));
  EXPECT_TRUE(logs.has("terminal session s1: reaped after 1s idle (client gone)"));
  EXPECT_FALSE(logs.has("dropping undecodable"));
}

TEST_F(Manager, LargeOutputIsMergedIntoFewFrames) {
  TerminalConfig config;
  config.shell = {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; sleep 1"};
  start(config);
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await handshake();
    EXPECT_EQ(co_await open("big"), 0);
    std::size_t total = 0;
    while (total < 300000) {
      auto f = co_await next();
      if (f.type == FrameType::Close) break;
      if (f.type != FrameType::Data) continue;
      total += f.payload.size();
      sizes.push_back(f.payload.size());
    }
    EXPECT_EQ(total, 300000u);
    in->close();
  }()));
  EXPECT_TRUE(edge_terminal::test::run_until(io, [&] { return ended; }));
  for (auto s : sizes) EXPECT_LE(s, 16384u + 8192u);
}

TEST_F(Manager, FailedHandshakeOnAConnectedTunnelKeepsIt) {
  TerminalConfig config;
  config.shell = {"/bin/sh"};
  start(config);
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await handshake();
    EXPECT_EQ(co_await open("s1"), 0);
    // A stray handshake for the same tunnel id that does not complete: the tunnel, its
    // transport and its session stay as they were.
    const std::vector<Bytes> bodies{Bytes{}, Bytes(48, 7), Bytes(96, 0)};
    for (const Bytes& body : bodies) co_await put(encode_envelope(EnvelopeKind::Handshake, tid, 5, body));
    co_await send(FrameType::Data, "s1", bytes_of("echo still-$((2*3))\n"));
    std::string output;
    while (output.find("still-6") == std::string::npos) {
      auto f = co_await next();
      EXPECT_NE(f.type, FrameType::Close);
      if (f.type == FrameType::Close) break;
      if (f.type == FrameType::Data) output.append(f.payload.begin(), f.payload.end());
    }
    in->close();
  }()));
  EXPECT_TRUE(edge_terminal::test::run_until(io, [&] { return ended; }));
  EXPECT_TRUE(logs.has("terminal: handshake failed, keeping the connected tunnel: "));
}

TEST_F(Manager, SessionWhoseShellCannotStartIsAcknowledgedThenClosed) {
  TerminalConfig config;
  config.shell = {"/nonexistent/vq-shell"};
  start(config);
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await handshake();
    EXPECT_EQ(co_await open("s1"), 0);
    auto f = co_await next();
    EXPECT_EQ(f.type, FrameType::Close);
    EXPECT_EQ(f.session_id, bytes_of("s1"));
    // The tunnel goes on: the same session id can be opened again.
    EXPECT_EQ(co_await open("s1"), 0);
    in->close();
  }()));
  EXPECT_TRUE(edge_terminal::test::run_until(io, [&] { return ended; }));
  EXPECT_TRUE(logs.has("terminal session s1: shell '/nonexistent/vq-shell' failed: failed to spawn shell: "));
}

// Frames of changing sizes through the tunnel's kept buffers, both ways: each echo carries
// exactly its ping's bytes; an echo too large to seal is dropped with a warning and costs
// nothing; a tampered inbound frame is refused and the genuine one after it still opens.
TEST_F(Manager, PingEchoesThroughKeptBuffersAndUnsealableEchoIsDropped) {
  TerminalConfig config;
  config.shell = {"/bin/sh"};
  start(config);
  const auto pattern = [](std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await handshake();
    std::uint8_t seed = 1;
    for (std::size_t size : {std::size_t(60000), std::size_t(3), std::size_t(0), std::size_t(20000), std::size_t(65000)}) {
      const Bytes payload = pattern(size, seed++);
      co_await send(FrameType::Ping, "p1", payload);
      auto echo = co_await next();
      EXPECT_EQ(echo.type, FrameType::Ping) << size;
      EXPECT_EQ(echo.session_id, bytes_of("p1")) << size;
      EXPECT_TRUE(echo.payload == payload) << size;
    }

    // 80,000 bytes in two fragments: the reassembled ping is fine, its echo is too long for
    // one Noise message.
    const Bytes big = pattern(80000, 9);
    for (bool more : {true, false}) {
      const std::size_t from = more ? 0 : 40000;
      AppFrame f{FrameType::Ping, more, bytes_of("p2"), Bytes(big.begin() + from, big.begin() + from + 40000)};
      co_await put(encode_envelope(EnvelopeKind::Transport, tid, 0, noise->seal(AppFrame::encode(f).value()).value()));
    }
    // A tampered frame, then the genuine one.
    const Bytes genuine = noise->seal(AppFrame::encode(AppFrame{FrameType::Ping, false, bytes_of("p3"), bytes_of("after")}).value()).value();
    Bytes tampered = genuine;
    tampered.back() ^= 0x01;
    co_await put(encode_envelope(EnvelopeKind::Transport, tid, 0, tampered));
    co_await put(encode_envelope(EnvelopeKind::Transport, tid, 0, genuine));
    auto echo = co_await next();  // the dropped echo took no nonce: this one opens
    EXPECT_EQ(echo.session_id, bytes_of("p3"));
    EXPECT_EQ(echo.payload, bytes_of("after"));
    in->close();
  }()));
  EXPECT_TRUE(edge_terminal::test::run_until(io, [&] { return ended; }));
  EXPECT_TRUE(logs.has("terminal: dropping outbound frame of 80005 bytes: noise: message longer than 65535 bytes"));
  EXPECT_TRUE(logs.has("terminal: inbound decrypt failed on tunnel: noise: decryption failed (bad authentication tag)"));
}
