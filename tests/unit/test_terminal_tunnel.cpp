#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames of the test's
// server handlers (the frame's own operator new and delete are used).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "edge_terminal/noise.hpp"
#include "net/websocket.hpp"
#include "parts/terminal/cap.hpp"
#include "parts/terminal/tunnel.hpp"
#include "support/ws_server_stream.hpp"

namespace test_terminal_tunnel {

namespace tt = tavrine::parts::terminal_tunnel;

TEST(TerminalTunnel, RequireWss) {
  EXPECT_EQ(tt::require_wss("consume", "wss://h.example/ws//"), "wss://h.example/ws");
  EXPECT_EQ(tt::require_wss("consume", "wss://h.example:8443/a"), "wss://h.example:8443/a");
  EXPECT_FALSE(tt::require_wss("consume", "ws://h.example/ws"));
  EXPECT_FALSE(tt::require_wss("produce", "https://h.example"));
  EXPECT_FALSE(tt::require_wss("produce", "not a url"));
}

TEST(TerminalTunnel, SocketUrlsKeepTopicsAsPathsAndEncodeTokens) {
  auto c = tt::consumer_url("wss://g/c", "terminal-requests-a1", "terminal-agent-a1", "t+k/n=&x y");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "wss://g/c/terminal-requests-a1/terminal-agent-a1?subscriptionType=Key_Shared&receiverQueueSize=100&token="
                "t%2Bk%2Fn%3D%26x+y");
  auto p = tt::producer_url("wss://g/p", "terminal-responses-a1", "tok&en");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "wss://g/p/terminal-responses-a1?token=tok%26en");
  // A topic that would add a query or fragment is refused, not sent.
  EXPECT_FALSE(tt::consumer_url("wss://g/c", "t?token=x", "s", "t"));
  EXPECT_FALSE(tt::consumer_url("wss://g/c", "t", "s#f", "t"));
  EXPECT_FALSE(tt::producer_url("wss://g/p", "t#x", "t"));
}

TEST(TerminalTunnel, ConsumerMessagesAndAcknowledgements) {
  auto ok = tt::unwrap_bytes_from_pulsar(R"({"payload":"AAEC","messageId":"CAE=","other":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(ok->second, "CAE=");
  for (const char* bad : {R"({"payload":"AAE","messageId":"m"})", R"({"payload":"AAEC"})", R"({"messageId":"m"})",
                          R"({"payload":1,"messageId":"m"})", R"([1])", "nope", R"({"payload":"AA==\n","messageId":"m"})"})
    EXPECT_FALSE(tt::unwrap_bytes_from_pulsar(bad)) << bad;
  EXPECT_EQ(tt::ack_text("CAE=\"/"), R"({"messageId":"CAE=\"/","ack":true})");
}

TEST(TerminalTunnel, SocketsReadOnlyAFewMessagesAhead) {
  // Messages may be 64 MiB each; the socket's own default read-ahead (64 of them) would
  // let a flood hold gigabytes in the agent while the manager is busy.
  const auto o = tt::socket_options();
  EXPECT_EQ(o.max_message_size, 64ull * 1024 * 1024);
  EXPECT_EQ(o.event_queue_capacity, tt::kReadAhead);
  EXPECT_LE(tt::kReadAhead, 4u);
  EXPECT_GE(tt::kReadAhead, 1u);
}

// A served connection on loopback that nobody uses costs no wake-up: the consumer loop
// sleeps until a message, the keep-alive time or the writer's end. When the producer's
// peer goes, the writer ends and the loop sees it and tears the connection down.
TEST(TerminalTunnel, AnIdleConnectionDoesNotWakeAndTearsDownWhenTheProducerGoes) {
  namespace asio = boost::asio;
  namespace ip = asio::ip;
  asio::io_context io;
  auto acceptor = std::make_shared<ip::tcp::acceptor>(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string base = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
  std::vector<std::shared_ptr<vqtest::ServerWebSocket>> peers;  // consumer's, then producer's
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto sock = co_await acceptor->async_accept(asio::use_awaitable);
          std::shared_ptr<vqtest::ServerWebSocket> ws = co_await vqtest::ServerWebSocket::accept(std::move(sock), nullptr);
          peers.push_back(ws);
          asio::co_spawn(
              io,
              [ws]() -> asio::awaitable<void> {
                boost::beast::flat_buffer buf;
                for (;;) {
                  co_await ws->async_read(buf, asio::use_awaitable);
                  buf.consume(buf.size());
                }
              },
              [](std::exception_ptr) {});
        }
      },
      [](std::exception_ptr) {});

  auto keypair = edge_terminal::generate_keypair();
  ASSERT_TRUE(keypair.ok());
  auto verifier = tavrine::parts::terminal_cap::HmacCapVerifier::from_agent_secret("secret");
  auto options = std::make_shared<const tt::TunnelOptions>();
  bool served = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto consumer = co_await tavrine::net::WebSocket::connect(base + "/consumer", tt::socket_options());
        auto producer = co_await tavrine::net::WebSocket::connect(base + "/producer", tt::socket_options());
        EXPECT_TRUE(consumer.ok() && producer.ok());
        if (!consumer || !producer) co_return;
        auto c = std::make_shared<tavrine::net::WebSocket>(std::move(consumer).value());
        auto p = std::make_shared<tavrine::net::WebSocket>(std::move(producer).value());
        co_await tt::serve_sockets(c, p, keypair.value(), verifier, options);
        served = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });

  for (int i = 0; i < 10000 && peers.size() < 2; ++i) io.run_one_for(std::chrono::seconds(10));
  ASSERT_EQ(peers.size(), 2u);
  io.run_for(std::chrono::milliseconds(200));  // whatever the connection's start still has to do

  const std::size_t idle_runs = io.run_for(std::chrono::seconds(1));
  EXPECT_LE(idle_runs, 2u) << "handlers run by an idle connection in one second";
  EXPECT_FALSE(served);

  auto producer_peer = peers[1];
  asio::co_spawn(
      io,
      [producer_peer]() -> asio::awaitable<void> {
        co_await producer_peer->async_close(boost::beast::websocket::close_code::normal, asio::use_awaitable);
      },
      [](std::exception_ptr) {});
  for (int i = 0; i < 10000 && !served; ++i) io.run_one_for(std::chrono::seconds(10));
  EXPECT_TRUE(served);
}

}  // namespace test_terminal_tunnel
