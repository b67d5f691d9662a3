#include <gtest/gtest.h>

#include "net/websocket.hpp"
#include "parts/terminal_tunnel.hpp"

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

}  // namespace test_terminal_tunnel
