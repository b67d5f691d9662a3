#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "channel_manager/api_response.hpp"
#include "channel_manager/manager.hpp"
#include "channel_test_support.hpp"
#include "channel_manager/log_message.hpp"
#include "channel_manager/log_positions.hpp"
#include "channel_manager/log_sender.hpp"
#include "runtime/interval.hpp"
#include "util/base64.hpp"
#include "ws_test_server.hpp"

namespace test_channel_manager {

using namespace tavrine;
using namespace std::chrono_literals;
using channel_manager::api_response::ChannelGrant;
using channel_manager::api_response::ChannelType;
using channel_manager::manager::ChannelManager;
using channel_manager::manager::ChannelManagerOptions;
using channel_manager::manager::ChannelProviderErr;
using channel_manager::manager::SharedChannelManager;
using channel_test::LogCapture;
using channel_test::TempDir;
using channel_test::WsTestServer;
using parts::cc::cc_global::LogRefresh;
using parts::cc::cc_global::RefreshProgramLogs;
namespace asio = boost::asio;
namespace program_logs = parts::cc::program_logs;
using Kind = ChannelProviderErr::Kind;

namespace {

class FakeProvider : public channel_manager::api::ChannelApiProvider {
 public:
  asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override {
    ++calls;
    std::lock_guard l(m);
    co_return grants;
  }
  void set(std::optional<std::vector<ChannelGrant>> g) {
    std::lock_guard l(m);
    grants = std::move(g);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex m;
  std::optional<std::vector<ChannelGrant>> grants;
};

ChannelGrant grant(const std::string& program_id, const std::string& url,
                   const std::string& type = "program-log-channel") {
  return ChannelGrant{url, "program-log-channel-" + program_id, ChannelType{type, program_id}};
}

// Quick periods; the refresh is slow unless a test wants it.
ChannelManagerOptions fast_options(const std::filesystem::path& dir) {
  ChannelManagerOptions o;
  o.refresh_period = 1h;
  o.keep_alive_wait = 300ms;
  o.unanswered_ping_pause = 100ms;
  o.inbound_round_wait = 2ms;
  o.websocket.handshake_timeout = 3s;
  o.websocket.write_timeout = 3s;
  o.log_positions_dir = dir;
  return o;
}

RefreshProgramLogs up_to_date_flag() { return runtime::make_shared_guarded<LogRefresh>(LogRefresh::UpToDate); }

asio::awaitable<LogRefresh> read_flag(const RefreshProgramLogs& flag) {
  auto g = co_await flag->lock();
  co_return *g;
}

asio::awaitable<std::vector<std::string>> channel_names(const SharedChannelManager& manager) {
  auto m = co_await manager->lock();
  auto map = co_await m->sockets()->lock();
  std::vector<std::string> names;
  for (const auto& e : *map) names.push_back(e.first);
  co_return names;
}

// Polls until the condition holds; false after the time limit (a generous one:
// only a fault makes a test wait that long).
asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await runtime::sleep_for(5ms);
  }
  co_return true;
}

std::string inner_of(const std::string& message_text) {
  const auto message = nlohmann::json::parse(message_text);
  return util::base64_decode(message.at("payload").get<std::string>()).value_or("<not base64>");
}

bool flag_in_file(const std::filesystem::path& dir, const std::string& program_id, bool value) {
  auto r = program_logs::LogPositions::from_json_text(channel_test::read_file(dir / (program_id + ".json")));
  return r && r->refresh_tailing == value;
}

}  // namespace

TEST(ChannelProviderErr, DisplayAndDebugForms) {
  struct Case {
    Kind kind;
    std::string text, display, debug;
  } cases[] = {
      {Kind::WebSocketConnErr, "refused", "WebSocket connection failed: refused", R"(WebSocketConnErr("refused"))"},
      {Kind::UnknownWebSocketTypeReturned, "x", "Unknown type of web socket returned: x",
       R"(UnknownWebSocketTypeReturned("x"))"},
      {Kind::CannotSendMsgErr, "Failed to parse timestamp", "Cannot send message: Failed to parse timestamp",
       R"(CannotSendMsgErr("Failed to parse timestamp"))"},
      {Kind::NoChannelFound, "p1", "No channel found for the given parameter: p1", R"(NoChannelFound("p1"))"},
      {Kind::NoGrants, "Failed to retrieve channel grants during initialisation. The API returned no data.",
       "No channel grants: Failed to retrieve channel grants during initialisation. The API returned no data.",
       R"(NoGrants("Failed to retrieve channel grants during initialisation. The API returned no data."))"},
      {Kind::TimeoutErr, "t", "Timeout error: t", R"(TimeoutErr("t"))"},
      {Kind::NoAcknowledgmentErr, "a", "No ack received error: a", R"(NoAcknowledgmentErr("a"))"},
      {Kind::SocketErr, "say \"hi\"\\\n\t\x01", "Socket error: say \"hi\"\\\n\t\x01",
       R"(SocketErr("say \"hi\"\\\n\t\u{1}"))"},
  };
  for (const auto& c : cases) {
    const ChannelProviderErr e(c.kind, c.text);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(std::string(e.what()), c.display);
    EXPECT_EQ(fmt::format("{}", e), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

TEST(ChannelGrants, DecodesObjectsAndPositionalArrays) {
  auto grants = channel_manager::api_response::decode_channel_grants(
      R"([{"url":"wss://h/a?token=t","channelName":"program-log-channel-p1",)"
      R"("channelType":{"type":"program-log-channel","programId":"p1","extra":1},"other":true},)"
      R"(["ws://h/b","program-log-channel-p2",["program-log-channel","p2"]]])");
  ASSERT_TRUE(grants) << grants.error();
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0], (ChannelGrant{"wss://h/a?token=t", "program-log-channel-p1", {"program-log-channel", "p1"}}));
  EXPECT_EQ((*grants)[1], (ChannelGrant{"ws://h/b", "program-log-channel-p2", {"program-log-channel", "p2"}}));
  auto empty = channel_manager::api_response::decode_channel_grants(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ChannelGrants, RefusesMalformedAnswers) {
  struct Case {
    const char* body;
    const char* error_part;
  } cases[] = {
      {R"({})", "expected a sequence"},
      {R"([{"url":"u","url":"v","channelName":"n","channelType":{"type":"t","programId":"p"}}])", "duplicate field `url`"},
      {R"([{"url":"u","channelName":"n","channelType":{"type":"t","programId":"p","type":"t"}}])", "duplicate field `type`"},
      {R"([{"channelName":"n","channelType":{"type":"t","programId":"p"}}])", "missing field `url`"},
      {R"([{"url":"u","channelName":"n"}])", "missing field `channelType`"},
      {R"([{"url":"u","channelName":"n","channelType":{"type":"t"}}])", "missing field `programId`"},
      {R"([{"url":1,"channelName":"n","channelType":{"type":"t","programId":"p"}}])", "expected a string for `url`"},
      {R"([["u","n"]])", "invalid length 2"},
      {R"([["u","n",["t"]]])", "invalid length 1"},
      {R"([["u","n",["t","p"],"x"]])", "invalid length 4"},
      {R"(["u"])", "expected struct ChannelGrant"},
      {R"([{"url":"u","channelName":"n","channelType":{"type":"t","programId":"p"}}] x)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto grants = channel_manager::api_response::decode_channel_grants(c.body);
    ASSERT_FALSE(grants) << c.body;
    EXPECT_NE(grants.error().find(c.error_part), std::string::npos) << c.body << " -> " << grants.error();
  }
}

// Grants open channels; lines go out on the program's own channel; the single
// line sender and the sends' failure paths.
TEST(ChannelManager, GrantsConnectChannelsAndLinesGoToTheirProgram) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("p1", server.url("echo", "program-log-channel-p1")),
                                          grant("p2", server.url("echo", "program-log-channel-p2"))});
  auto refresh = up_to_date_flag();
  LogCapture logs;
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, refresh,
                                                                            fast_options(tmp.path()));
    const auto flag = co_await read_flag(refresh);
    EXPECT_EQ(flag, LogRefresh::RefreshRequested);
    const auto names = co_await channel_names(manager);
    EXPECT_EQ(names, (std::vector<std::string>{"program-log-channel-p1", "program-log-channel-p2"}));

    auto r = co_await program_logs::process_logs("p1", "1970-01-01T00:00:01Z hello world", manager, 0ms);
    EXPECT_TRUE(r);
    // Only a time, no blank: nothing is sent. A blank at the end: empty body.
    EXPECT_TRUE(co_await program_logs::process_logs("p1", "1970-01-01T00:00:02Z", manager, 0ms));
    EXPECT_TRUE(co_await program_logs::process_logs("p2", "2300-01-01T00:00:00Z ", manager, 0ms));
    // No channel for p9: success, nothing sent, nothing logged by the sender.
    EXPECT_TRUE(co_await program_logs::process_logs("p9", "1970-01-01T00:00:01Z x", manager, 0ms));
    EXPECT_TRUE(co_await eventually([&] { return server.texts("program-log-channel-p2").size() == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return server.texts("program-log-channel-p1").size() == 1; }));

    {
      auto m = co_await manager->lock();
      auto missing = co_await m->send_program_log("p9", "x", "1970-01-01T00:01:00.000123Z");
      EXPECT_FALSE(missing);
      if (!missing) {
        EXPECT_EQ(missing.error().debug(), R"(NoChannelFound("p9"))");
      }
      auto bad_time = co_await m->send_program_log("p1", "x", "yesterday");
      EXPECT_FALSE(bad_time);
      if (!bad_time) {
        EXPECT_EQ(bad_time.error().display(), "Cannot send message: Failed to parse timestamp");
      }
      std::vector<std::string> one(1, "{}");
      auto batch_missing = co_await m->send_program_batch_logs("p8", std::move(one), "");
      EXPECT_FALSE(batch_missing);
      if (!batch_missing) {
        EXPECT_EQ(batch_missing.error().kind(), Kind::NoChannelFound);
      }
    }
  }());
  EXPECT_EQ(server.texts("program-log-channel-p1").size(), 1u);
  EXPECT_EQ(inner_of(server.texts("program-log-channel-p1").at(0)),
            R"({"body":"hello world","createdAt":1000000000})");
  EXPECT_EQ(inner_of(server.texts("program-log-channel-p2").at(0)), R"({"body":"","createdAt":null})");
  EXPECT_TRUE(logs.has(log::Level::Info, "Channel manager initialized successfully."));
  EXPECT_TRUE(logs.has(log::Level::Debug, "Sent Docker log to cloud for program_id p1: hello world"));
  EXPECT_TRUE(logs.has(log::Level::Debug, "sent PROGRAM_LOG: hello world with the timestamp: 1970-01-01T00:00:01Z"));
  EXPECT_EQ(logs.count_containing("p9: x"), 0);
  // A failed send sets the position back; an empty resume time stores nothing.
  EXPECT_EQ(channel_test::read_file(tmp.path() / "p9.json"),
            R"({"last_position":{"p9":{"timestamp":"123"}},"refresh_tailing":false})");
  EXPECT_EQ(channel_test::read_file(tmp.path() / "p8.json"), R"({"last_position":{},"refresh_tailing":false})");
  // Tokens never reach the log.
  EXPECT_EQ(logs.count_containing("secret-"), 0) << logs.dump();
}

TEST(ChannelManager, BatchGoesOutInChunksOfAHundred) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("p1", server.url("echo", "program-log-channel-p1"))});
  auto options = fast_options(tmp.path());
  std::mutex chunks_m;
  std::vector<std::size_t> chunks;
  options.on_batch_chunk_sent = [&](std::size_t n) {
    std::lock_guard l(chunks_m);
    chunks.push_back(n);
  };
  LogCapture logs;
  std::vector<std::string> messages;
  for (int i = 0; i < 250; ++i)
    messages.push_back(program_logs::create_payload("line " + std::to_string(i), "2024-01-01T00:00:00Z")->dump());
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, up_to_date_flag(), options);
    auto m = co_await manager->lock();
    auto r = co_await m->send_program_batch_logs("p1", messages, "");
    EXPECT_TRUE(r);
    m.release();
    EXPECT_TRUE(co_await eventually([&] { return server.texts("program-log-channel-p1").size() == 250; }));
  }());
  EXPECT_EQ(chunks, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(server.texts("program-log-channel-p1"), messages);
  EXPECT_TRUE(logs.has(log::Level::Debug, "Sent 250 logs for batching."));
}

// A channel that never answers is pinged three times, flags its program for
// re-positioning from the second ping on, and is removed and closed in the
// fourth round. A text frame clears the flag; other frames are only logged.
TEST(ChannelManager, SilentChannelIsDroppedAndTextFrameClearsTheFlag) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("p2", server.url("silent", "program-log-channel-p2")),
                                          grant("p3", server.url("silent", "program-log-channel-p3")),
                                          grant("p4", server.url("binary", "program-log-channel-p4"))});
  LogCapture logs;
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, up_to_date_flag(),
                                                                            fast_options(tmp.path()));
    // p3: once flagged, the server speaks; the inbound task clears the flag.
    EXPECT_TRUE(co_await eventually([&] { return flag_in_file(tmp.path(), "p3", true); }));
    server.speak("program-log-channel-p3", R"({"result":"ok"})");
    EXPECT_TRUE(co_await eventually([&] { return flag_in_file(tmp.path(), "p3", false); }));

    EXPECT_TRUE(co_await eventually([&] {
      return logs.count("Channel 'program-log-channel-p2' failed to respond after 3 pings. Removing it.") == 1;
    }));
    EXPECT_TRUE(co_await eventually([&] { return server.closed("program-log-channel-p2"); }));
    auto names = co_await channel_names(manager);
    EXPECT_EQ(std::count(names.begin(), names.end(), "program-log-channel-p2"), 0);
  }());
  EXPECT_TRUE(flag_in_file(tmp.path(), "p2", true));
  EXPECT_EQ(logs.count("Instructed to re-position the logs for program_id p2"), 2) << logs.dump();
  EXPECT_EQ(logs.count("Unsupported message type received on channel program-log-channel-p4."), 1);
  EXPECT_GE(logs.count("Pinging program channels."), 4);
  EXPECT_GE(logs.count_containing("| Channel                | Pings in flight |"), 1) << logs.dump();
  // The table's rows name each channel with its count.
  EXPECT_GE(logs.count_containing("| program-log-channel-p2 | 2               |"), 1) << logs.dump();
}

// A channel whose peer answers every ping keeps a count of 0 or 1 and is
// never flagged: every pong reaches the manager, also one that arrives while
// nobody waits on the socket.
TEST(ChannelManager, ChannelThatAnswersPingsIsKept) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("p1", server.url("echo", "program-log-channel-p1"))});
  LogCapture logs;
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, up_to_date_flag(),
                                                                            fast_options(tmp.path()));
    EXPECT_TRUE(co_await eventually([&] { return logs.count("Pinging program channels.") >= 6; }));
    auto names = co_await channel_names(manager);
    EXPECT_EQ(names, std::vector<std::string>{"program-log-channel-p1"});
  }());
  EXPECT_EQ(logs.count("Instructed to re-position the logs for program_id p1"), 0) << logs.dump();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "p1.json"));
}

// A grant whose host accepts TCP but never completes the WebSocket handshake
// holds up neither the sends on the other channels nor the other grants.
TEST(ChannelManager, HandshakeThatNeverCompletesBlocksNoOtherChannel) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("p1", server.url("echo", "program-log-channel-p1"))});
  auto options = fast_options(tmp.path());
  options.refresh_period = 200ms;
  options.keep_alive_wait = 1h;  // only the connection under test touches the map
  LogCapture logs;
  const std::string skipped = "Skipping channel grant program-log-channel-p2: WebSocket connection failed:";
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, up_to_date_flag(), options);
    // The refresh task finds p2 (never answers the handshake), then p3.
    provider->set(std::vector<ChannelGrant>{grant("p1", server.url("echo", "program-log-channel-p1")),
                                            grant("p2", server.hanging_url("program-log-channel-p2")),
                                            grant("p3", server.url("echo", "program-log-channel-p3"))});
    EXPECT_TRUE(co_await eventually([&] { return server.hanging_connections() == 1; }));
    // While that handshake hangs, a line goes out on p1 through the manager.
    EXPECT_TRUE(co_await program_logs::process_logs("p1", "2024-01-01T00:00:00Z during", manager, 0ms));
    EXPECT_TRUE(co_await eventually([&] { return server.texts("program-log-channel-p1").size() == 1; }));
    EXPECT_EQ(logs.count_containing(skipped), 0) << "the send waited for the hanging handshake";
    // Then the handshake times out, p2 is skipped and p3 is still added.
    EXPECT_TRUE(co_await eventually([&] {
      return server.connections("program-log-channel-p3") == 1;
    }));
    // The server sees the connection before the manager has stored it.
    const std::vector<std::string> want{"program-log-channel-p1", "program-log-channel-p3"};
    auto names = co_await channel_names(manager);
    for (int i = 0; i < 100 && names != want; ++i) {
      co_await runtime::sleep_for(20ms);
      names = co_await channel_names(manager);
    }
    EXPECT_EQ(names, want);
  }());
  EXPECT_EQ(logs.count_containing(skipped), 1) << logs.dump();
  EXPECT_EQ(logs.count_containing("secret-"), 0) << logs.dump();
}

// Bad grants (another type, a refused connection) are skipped with a warning;
// the grants after them are added and the liveness tasks start.
TEST(ChannelManager, BadGrantsAreSkippedAndTheOthersAdded) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("a", server.url("echo", "program-log-channel-a")),
                                          grant("c", server.url("echo", "program-log-channel-c"), "metrics-channel"),
                                          grant("d", "ws://127.0.0.1:1/refused?token=secret-d"),
                                          grant("e", "ftp://127.0.0.1/x?token=secret-e"),
                                          grant("b", server.url("echo", "program-log-channel-b"))});
  auto options = fast_options(tmp.path());
  options.refresh_period = 100ms;
  auto refresh = up_to_date_flag();
  LogCapture logs;
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, refresh, options);
    const auto names = co_await channel_names(manager);
    EXPECT_EQ(names, (std::vector<std::string>{"program-log-channel-a", "program-log-channel-b"}));
    // The refresh task runs and retries the bad grants quietly.
    EXPECT_TRUE(co_await eventually([&] { return provider->calls >= 4; }));
    EXPECT_TRUE(co_await eventually([&] { return logs.count("Pinging program channels.") >= 2; }));
    // Once the grants cannot be fetched, each refresh says so.
    provider->set(std::nullopt);
    EXPECT_TRUE(co_await eventually([&] {
      return logs.count("Failed to update managed channels: No channel grants: No channel grants found.") >= 2;
    }));
  }());
  auto warnings = [&](std::string_view part) {
    int n = 0;
    for (const auto& r : logs.records())
      n += r.level == log::Level::Warn && r.message.find(part) != std::string::npos;
    return n;
  };
  EXPECT_EQ(warnings("Skipping channel grant program-log-channel-c: Unknown type of web socket returned: "
                     "metrics-channel"), 1) << logs.dump();
  EXPECT_EQ(warnings("Skipping channel grant program-log-channel-d: WebSocket connection failed:"), 1);
  EXPECT_EQ(warnings("Skipping channel grant program-log-channel-e: WebSocket connection failed:"), 1);
  EXPECT_TRUE(logs.has(log::Level::Info, "Channel manager initialized successfully."));
  EXPECT_EQ(logs.count_containing("secret-"), 0) << logs.dump();
}

TEST(ChannelManager, InitialisationWithoutGrantsFailsAndStartsNoTask) {
  TempDir tmp;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::nullopt);
  auto refresh = up_to_date_flag();
  LogCapture logs;
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto options = fast_options(tmp.path());
    options.keep_alive_wait = 10ms;
    options.refresh_period = 10ms;
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, refresh, options);
    EXPECT_TRUE(manager);
    co_await runtime::sleep_for(300ms);
    const auto flag = co_await read_flag(refresh);
    EXPECT_EQ(flag, LogRefresh::UpToDate);
  }());
  EXPECT_TRUE(logs.has(log::Level::Error,
                       "Failed to initialize channel manager: NoGrants(\"Failed to retrieve channel grants during "
                       "initialisation. The API returned no data.\")"))
      << logs.dump();
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_EQ(logs.count("Pinging program channels."), 0);
}

// With no channel the inbound task sleeps until one is stored; a channel
// added later is read as promptly as one granted at start.
TEST(ChannelManager, ChannelAddedAfterAnEmptyStartIsRead) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{});
  auto refresh = up_to_date_flag();
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, refresh, fast_options(tmp.path()));
    co_await runtime::sleep_for(100ms);
    provider->set(std::vector<ChannelGrant>{grant("p7", server.url("silent", "program-log-channel-p7"))});
    {
      auto m = co_await manager->lock();
      auto updated = co_await m->update_managed_channels(refresh);
      EXPECT_TRUE(updated.ok());
    }
    EXPECT_TRUE(co_await eventually([&] { return flag_in_file(tmp.path(), "p7", true); }));
    server.speak("program-log-channel-p7", R"({"result":"ok"})");
    EXPECT_TRUE(co_await eventually([&] { return flag_in_file(tmp.path(), "p7", false); }, 2s));
  }());
}

namespace {

asio::awaitable<std::uint16_t> pings_of(const SharedChannelManager& manager, const std::string& name) {
  auto m = co_await manager->lock();
  auto map = co_await m->sockets()->lock();
  auto socket = map->at(name);
  auto s = co_await socket->lock();
  co_return s->pings_in_flight;
}

asio::awaitable<void> set_pings(const SharedChannelManager& manager, const std::string& name, std::uint16_t n) {
  auto m = co_await manager->lock();
  auto map = co_await m->sockets()->lock();
  auto socket = map->at(name);
  auto s = co_await socket->lock();
  s->pings_in_flight = n;
}

}  // namespace

// Idle channels cost the inbound task nothing: after its first round it runs
// none until a frame arrives. Every frame still wakes it, however long it
// slept and however soon after the previous one it comes (a lost wake-up
// leaves a count unreset and fails the test). A round takes every frame
// queued on a channel.
TEST(ChannelManager, InboundTaskSleepsWhileIdleAndWakesForEveryFrame) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("p1", server.url("silent", "program-log-channel-p1")),
                                          grant("p2", server.url("silent", "program-log-channel-p2"))});
  auto options = fast_options(tmp.path());
  options.keep_alive_wait = 1h;  // no pings, so no pongs: only the test's frames arrive
  std::atomic<int> rounds{0};
  options.on_inbound_round = [&] { ++rounds; };
  std::atomic<int> queued{0};
  options.websocket.on_event = [&] { ++queued; };
  LogCapture logs;
  const std::string unsupported = "Unsupported message type received on channel program-log-channel-p2.";
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, up_to_date_flag(), options);
    EXPECT_TRUE(co_await eventually([&] { return rounds >= 1; }));
    // Idle: the first round found nothing, and no other round follows.
    co_await runtime::sleep_for(100ms);
    EXPECT_EQ(rounds.load(), 1);

    // A pong after the idle time, then pongs back to back on both channels.
    for (int i = 0; i < 20; ++i) {
      const std::string name = i % 2 ? "program-log-channel-p2" : "program-log-channel-p1";
      co_await set_pings(manager, name, 3);
      server.send(name, WsTestServer::Frame::Pong, "");
      bool reset = false;
      for (int polls = 0; polls < 3000 && !reset; ++polls) {
        reset = co_await pings_of(manager, name) == 0;
        if (!reset) co_await runtime::sleep_for(5ms);
      }
      EXPECT_TRUE(reset) << "pong " << i << " on " << name << " was not taken";
      if (!reset) co_return;
    }

    // A text frame clears the program's re-positioning flag.
    auto flagged = co_await program_logs::store_refresh_tailing("p1", true, tmp.path());
    EXPECT_TRUE(flagged);
    server.speak("program-log-channel-p1", R"({"result":"ok"})");
    EXPECT_TRUE(co_await eventually([&] { return flag_in_file(tmp.path(), "p1", false); }));

    // A burst of five frames on one channel, all queued while the map is
    // held (so no round is under way), is taken by the next round. At most
    // one more round can follow: one that saw the frames arrive before it
    // could start, and then finds nothing.
    int before_burst = 0;
    {
      auto m = co_await manager->lock();
      auto map = co_await m->sockets()->lock();
      before_burst = rounds;
      const int queued_before = queued;
      for (int i = 0; i < 5; ++i) server.send("program-log-channel-p2", WsTestServer::Frame::Binary, "b");
      EXPECT_TRUE(co_await eventually([&] { return queued - queued_before >= 5; }));
    }
    EXPECT_TRUE(co_await eventually([&] { return logs.count(unsupported) == 5; }));
    EXPECT_LE(rounds - before_burst, 2);

    // Idle again: at most the rounds that follow the last frame, then none.
    int after_burst = 0;
    {
      auto m = co_await manager->lock();
      auto map = co_await m->sockets()->lock();
      after_burst = rounds;
    }
    co_await runtime::sleep_for(100ms);
    EXPECT_LE(rounds - after_burst, 2);
  }());
  // Pongs and other frames leave the log positions alone.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "p2.json"));
  EXPECT_EQ(logs.count(unsupported), 5);
}

// A batch's position waits for the cloud's receipts: it is stored once every
// message of the batch has one, and the receipts queued on a channel are all
// taken by one round. A refused message stops positions on that connection.
TEST(ChannelManager, PositionFollowsTheReceiptsOfTheWholeBatch) {
  TempDir tmp;
  WsTestServer server;
  auto provider = std::make_shared<FakeProvider>();
  provider->set(std::vector<ChannelGrant>{grant("p1", server.url("silent", "program-log-channel-p1")),
                                          grant("p2", server.url("silent", "program-log-channel-p2"))});
  auto options = fast_options(tmp.path());
  options.keep_alive_wait = 1h;  // no pings: only the test's receipts arrive
  options.positions = std::make_shared<program_logs::PositionStore>(tmp.path(), 1h);
  std::atomic<int> rounds{0};
  options.on_inbound_round = [&] { ++rounds; };
  std::atomic<int> queued{0};
  options.websocket.on_event = [&] { ++queued; };
  const auto positions = options.positions;
  auto position_of = [&](const std::string& program_id) -> asio::awaitable<std::optional<std::string>> {
    auto record = co_await positions->get(program_id);
    co_return record ? record->get_timestamp(program_id) : std::nullopt;
  };
  channel_test::run_async([&]() -> asio::awaitable<void> {
    auto manager = co_await channel_manager::manager::start_channel_manager(provider, up_to_date_flag(), options);
    std::vector<std::string> batch(3, program_logs::create_payload("x", "2024-01-01T00:00:00Z")->dump());
    for (const char* program_id : {"p1", "p2"}) {
      auto m = co_await manager->lock();
      auto sent = co_await m->send_program_batch_logs(program_id, batch, "", "2024-01-01T00:01:00Z");
      EXPECT_TRUE(sent.ok());
    }
    // Receipts queued with the map held; returns the rounds that began since.
    auto receipts = [&](const char* channel, std::vector<std::string> texts) -> asio::awaitable<int> {
      int before = 0;
      {
        auto m = co_await manager->lock();
        auto map = co_await m->sockets()->lock();
        before = rounds;
        const int queued_before = queued;
        for (const auto& text : texts) server.speak(channel, text);
        const auto want = static_cast<int>(texts.size());
        EXPECT_TRUE(co_await eventually([&] { return queued - queued_before >= want; }));
      }
      // A round holds the map: once the map is free again, the round is over.
      EXPECT_TRUE(co_await eventually([&] { return rounds > before; }));
      auto m = co_await manager->lock();
      auto map = co_await m->sockets()->lock();
      co_return rounds - before;
    };

    // Two of three receipts: the batch is not all taken yet.
    std::vector<std::string> two(2, R"({"result":"ok","messageId":"m"})");
    co_await receipts("program-log-channel-p1", two);
    auto none = co_await position_of("p1");
    EXPECT_FALSE(none.has_value()) << *none;
    // The third: its position is stored (in memory; the file follows later).
    std::vector<std::string> third(1, R"({"result":"ok","messageId":"m"})");
    co_await receipts("program-log-channel-p1", third);
    auto stored = co_await position_of("p1");
    EXPECT_EQ(stored, std::optional<std::string>("1704067200000000"));

    // Three receipts at once are taken by one round; one of them refuses
    // its message, so no position comes from that channel.
    std::vector<std::string> mixed{R"({"result":"ok"})", R"({"result":"send-error:3","errorMsg":"x"})",
                                   R"({"result":"ok"})"};
    const int taken_in = co_await receipts("program-log-channel-p2", mixed);
    EXPECT_LE(taken_in, 2);
    auto refused = co_await position_of("p2");
    EXPECT_FALSE(refused.has_value());

    // A later batch on p1 that all arrives in one round moves the position on.
    {
      auto m = co_await manager->lock();
      auto sent = co_await m->send_program_batch_logs("p1", batch, "", "2024-01-01T00:01:05Z");
      EXPECT_TRUE(sent.ok());
    }
    std::vector<std::string> three(3, R"({"result":"ok"})");
    EXPECT_LE(co_await receipts("program-log-channel-p1", three), 2);
    auto moved = co_await position_of("p1");
    EXPECT_EQ(moved, std::optional<std::string>("1704067205000000"));
  }());
  // The first position was written at once; the later one waits for the period.
  EXPECT_EQ(positions->writes(), 1u);
  EXPECT_EQ(channel_test::read_file(tmp.path() / "p1.json"),
            R"({"last_position":{"p1":{"timestamp":"1704067200000000"}},"refresh_tailing":false})");
}

// Receipts say whether the message service took a message; the plain ones
// are read without the JSON reader, and every text gets the JSON reader's answer.
TEST(ChannelReceipts, TakenOnlyForAnOkResult) {
  const struct {
    const char* text;
    bool taken;
  } cases[] = {
      {R"({"result":"ok","messageId":"CAAQAw=="})", true},
      {R"({"messageId":"x","result":"ok","context":"c"})", true},
      {" {\t\"result\" :\r\n\"ok\" } ", true},
      {R"({"result":"ok","result":"send-error:3"})", false},  // the last member wins
      {R"({"result":"send-error:3","result":"ok"})", true},
      {R"({"result":"send-error:3","errorMsg":"Invalid message: no payload"})", false},
      {R"({"result":"OK"})", false},
      {R"({"result":"ok "})", false},
      {R"({})", false},
      {R"({"messageId":"x"})", false},
      {R"({"result":"ok"} x)", false},
      {R"({"result":"ok",})", false},
      {R"({"result":"ok")", false},
      {R"(["result","ok"])", false},
      {R"("ok")", false},
      {"", false},
      {"{\"result\":\"o\nk\"}", false},  // a raw line break is no JSON
      // Texts the plain reading leaves to the JSON reader.
      {R"({"result":"\u006fk"})", true},
      {R"({"r\u0065sult":"ok"})", true},
      {R"({"result":"ok","n":1,"o":{"result":"no"},"a":[1,"x"],"b":true,"z":null})", true},
      {R"({"result":"ok","text":"caf\u00e9 \u2713"})", true},
      {"{\"result\":\"ok\",\"text\":\"caf\xc3\xa9\"}", true},
      {"{\"result\":\"ok\",\"text\":\"caf\xff\"}", false},  // not UTF-8
      {R"({"result":1})", false},
      {R"({"result":null})", false},
      {R"({"result":"ok","n":01})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_manager::manager::receipt_taken(c.text), c.taken) << c.text;
    // The JSON reader's own answer agrees.
    const auto doc = nlohmann::json::parse(c.text, nullptr, false);
    const bool by_reader = doc.is_object() && doc.contains("result") && doc["result"].is_string() &&
                           doc["result"].get<std::string>() == "ok";
    EXPECT_EQ(by_reader, c.taken) << c.text;
  }
}

}  // namespace test_channel_manager
