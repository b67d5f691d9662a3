#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatcher.hpp"
#include "parts/cc/message.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace test_command_messages {

namespace asio = boost::asio;
using namespace tavrine;
using namespace tavrine::parts::cc;
using namespace tavrine::parts::cc::cc_handler;

namespace {

// Collects the records of one target while it lives.
struct LogCapture {
  std::mutex m;
  std::vector<std::pair<log::Level, std::string>> records;
  explicit LogCapture(std::string target) {
    log::set_observer([this, target](log::Level l, std::string_view t, std::string_view msg) {
      if (t != target) return;
      std::lock_guard g(m);
      records.emplace_back(l, std::string(msg));
    });
  }
  ~LogCapture() { log::set_observer(nullptr); }
};

}  // namespace

TEST(MessageEnvelope, ParsesObjectsAndPairs) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {R"({"payload":"eyJ9","messageId":"CAAQAA=="})", {{"eyJ9", "CAAQAA=="}}},
      {R"({"messageId":"m","payload":"p","publishTime":"x","key":1})", {{"p", "m"}}},
      {R"(["p","m"])", {{"p", "m"}}},
      {R"(["p"])", std::nullopt},
      {R"(["p","m","x"])", std::nullopt},
      {R"({"payload":"p"})", std::nullopt},
      {R"({"payload":1,"messageId":"m"})", std::nullopt},
      {R"({"payload":"p","messageId":"m","payload":"q"})", std::nullopt},
      {"not json", std::nullopt},
      {R"("p")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = MessageEnvelope::parse(c.text);
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.text;
    if (e) {
      EXPECT_EQ(e->payload, c.want->first);
      EXPECT_EQ(e->messageId, c.want->second);
    }
  }
}

TEST(MessageEnvelope, DecodePayloadIsStrict) {
  const MessageEnvelope good{util::base64_encode(R"({"type":"x"})"), "m"};
  EXPECT_EQ(*good.decode_payload(), R"({"type":"x"})");
  struct Case {
    std::string payload, error_prefix;
  } cases[] = {
      {"eyJ0eXBlIjoieCJ9", ""},  // valid, 12 bytes, no padding needed
      {"eyJ0eXBlIjoieCJ", "Message envelope base64 decode error: "},
      {"eyI=", ""},
      {"eyJ=", "Message envelope base64 decode error: Invalid last symbol"},
      {"ey J9", "Message envelope base64 decode error: "},
      {"eyJ9\n", "Message envelope base64 decode error: "},
      {"_-8=", "Message envelope base64 decode error: Invalid byte"},
      {util::base64_encode("\xff\xfe"), "Could not convert decoded bytes to utf8: "},
      {util::base64_encode("ok\xc3"), "Could not convert decoded bytes to utf8: "},
  };
  for (const auto& c : cases) {
    auto r = MessageEnvelope{c.payload, "m"}.decode_payload();
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.payload;
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
    }
  }
}

TEST(CommandLink, AckFrameAndAckRule) {
  EXPECT_EQ(ack_frame("CAAQAA=="), R"({"ack":true,"messageId":"CAAQAA=="})");
  EXPECT_EQ(ack_frame("a\"b\\c"), R"({"ack":true,"messageId":"a\"b\\c"})");
  struct Case {
    const char* payload;
    bool ack;
  } cases[] = {
      {R"({"type":"deploy:advise","data":{}})", true},
      {R"({"type":"no:such-type"})", true},
      {R"({"type":"request:remove-program","data":{}})", false},
      {R"({"type":"Request:remove-program"})", true},
      {R"({"type":5})", false},
      {R"({"data":{}})", false},
      {R"(["type"])", false},
      {R"("request:self-update")", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_acknowledge(c.payload), c.ack) << c.payload;
  // The dispatcher's table decides for every type it knows.
  ASSERT_EQ(parts::cc::command_types().size(), 7u);
  for (const auto& row : parts::cc::command_types()) {
    const std::string payload = nlohmann::json{{"type", std::string(row.type)}}.dump();
    EXPECT_EQ(should_acknowledge(payload), row.acknowledged) << payload;
    EXPECT_EQ(parts::cc::find_command_type(row.type), &row);
  }
}

TEST(CommandLink, SubscriptionNameRedrawsSixtyTwoAndSixtyThree) {
  // Top six bits: 0 -> 'A', 61 -> '9', 62 and 63 are drawn again, 26 -> 'a'.
  std::deque<std::uint32_t> draws = {62u << 26, 63u << 26 | 0x3ffffff, 0u, 61u << 26 | 12345, 26u << 26,
                                     1u << 26,  2u << 26,  3u << 26,  4u << 26,  5u << 26,
                                     63u << 26, 6u << 26,  7u << 26};
  auto name = get_subscription_name([&] {
    auto v = draws.front();
    draws.pop_front();
    return v;
  });
  EXPECT_EQ(name, "A9aBCDEFGH");
  EXPECT_TRUE(draws.empty());
  const auto a = get_subscription_name(), b = get_subscription_name();
  EXPECT_EQ(a.size(), 10u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

TEST(Dispatcher, CallsOneHandlerWithACopyOfData) {
  struct Call {
    std::string handler;
    nlohmann::json data;
  };
  std::vector<Call> calls;
  CommandHandlers h;
  h.deploy_advise = [&](nlohmann::json d, ChannelManagerHandle, RefreshProgramLogs) -> asio::awaitable<void> {
    calls.push_back({"deploy", d});
    co_return;
  };
  auto with_data = [&](std::string name) {
    return [&calls, name](nlohmann::json d, RefreshProgramLogs) -> asio::awaitable<void> {
      calls.push_back({name, d});
      co_return;
    };
  };
  h.stop_program = with_data("stop");
  h.start_program = with_data("start");
  h.remove_program = with_data("remove");
  auto without = [&](std::string name) {
    return [&calls, name]() -> asio::awaitable<void> {
      calls.push_back({name, nullptr});
      co_return;
    };
  };
  h.program_overview = without("overview");
  h.wireguard_latest_config = without("wireguard");
  h.self_update = without("update");

  struct Case {
    std::string payload;
    std::optional<std::string> handler;
    nlohmann::json data;
    std::optional<std::string> error_line;
  } cases[] = {
      {R"({"type":"deploy:advise","data":{"programId":"p1"}})", "deploy", {{"programId", "p1"}}, {}},
      {R"({"type":"request:stop-program"})", "stop", nullptr, {}},
      {R"({"type":"request:start-program","data":[1]})", "start", {1}, {}},
      {R"({"type":"request:remove-program","data":{"programId":"x"}})", "remove", {{"programId", "x"}}, {}},
      {R"({"type":"request:program-overview","data":{"ignored":true}})", "overview", nullptr, {}},
      {R"({"type":"wireguard:let-latest-config"})", "wireguard", nullptr, {}},
      {R"({"type":"request:self-update","extra":1})", "update", nullptr, {}},
      {R"({"type":"request:stop-program","data":1,"data":2})", "stop", 2, {}},
      {R"({"type":"Request:self-update"})", {}, nullptr, "A message with an unsupported type arrived."},
      {R"({"type":"request:self-update "})", {}, nullptr, "A message with an unsupported type arrived."},
      {R"({"type":7})", {}, nullptr, {}},
      {R"({"data":{}})", {}, nullptr, {}},
      {R"([1,2])", {}, nullptr, {}},
      {R"("request:self-update")", {}, nullptr, {}},
      {"{not json", {}, nullptr, "A malformed message arrived."},
  };
  for (const auto& c : cases) {
    calls.clear();
    LogCapture logs{std::string(parts::cc::kLogTarget)};
    asio::io_context io;
    asio::co_spawn(io, parts::cc::parse_and_switch_message(c.payload, nullptr, nullptr, h), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    if (c.handler) {
      ASSERT_EQ(calls.size(), 1u) << c.payload;
      EXPECT_EQ(calls[0].handler, *c.handler);
      EXPECT_EQ(calls[0].data, c.data) << c.payload;
    } else {
      EXPECT_TRUE(calls.empty()) << c.payload;
    }
    if (c.error_line) {
      ASSERT_EQ(logs.records.size(), 1u) << c.payload;
      EXPECT_EQ(logs.records[0].first, log::Level::Error);
      EXPECT_EQ(logs.records[0].second, *c.error_line);
    } else {
      EXPECT_TRUE(logs.records.empty()) << c.payload;
    }
  }
}

TEST(CommandLink, ConsumerUrlKeepsTheChannelAPathAndFormEncodesTheToken) {
  const std::string gw = "wss://gw.example/ws/v2/consumer/persistent/t/ns";
  struct Case {
    std::string channel, token;
    std::optional<std::string> url;
  } cases[] = {
      {"commands-a1", "tok", gw + "/commands-a1/Sub0000001?subscriptionType=Key_Shared&receiverQueueSize=50&token=tok"},
      {"tenant/ns/topic", "a b+c/=&", gw + "/tenant/ns/topic/Sub0000001?subscriptionType=Key_Shared&receiverQueueSize=50"
                                          "&token=a+b%2Bc%2F%3D%26"},
      {"evil?token=x", "t", std::nullopt},
      {"evil#frag", "t", std::nullopt},
      {"has space", "t", std::nullopt},
      {"bad\x01" "char", "t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = consumer_url(gw, c.channel, "Sub0000001", c.token);
    ASSERT_EQ(url.ok(), c.url.has_value()) << c.channel;
    if (c.url) {
      EXPECT_EQ(*url, *c.url);
    }
  }
}

}  // namespace test_command_messages
