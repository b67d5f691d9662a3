// The relay tunnel's messages, target URL checks and writer queue.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parts/lumivex/forwarder.hpp"
#include "parts/lumivex/lumivex.hpp"
#include "parts/lumivex/messages.hpp"
#include "parts/lumivex/queue.hpp"
#include "runtime/async_mutex.hpp"
#include "support/await_in_test.hpp"
#include "support/ws_server_stream.hpp"
#include "util/base64.hpp"

namespace test_lumivex {

using namespace tavrine::parts::lumivex;
using tavrine::util::base64_encode;
namespace asio = boost::asio;

namespace {

std::string envelope(const std::string& record, const std::string& mid = "m-1") {
  return nlohmann::json{{"payload", base64_encode(record)}, {"messageId", mid}}.dump();
}

const std::string kRequest =
    R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://127.0.0.1:8080/","method":"get",)"
    R"("path":"/x?y=1","headers":{"A":"1"},"body":null})";

}  // namespace

TEST(LumivexMessages, UnwrapsRequestsWhereverTypeStands) {
  const std::string type_last =
      R"({"request_id":"r1","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{},"body":"","type":"request"})";
  for (const auto& record : {kRequest, type_last}) {
    auto u = unwrap_from_pulsar(envelope(record));
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->message_id, "m-1");
    const auto& r = std::get<TunnelRequest>(u->message);
    EXPECT_EQ(r.request_id, "r1");
  }
  auto empty_body = unwrap_from_pulsar(envelope(type_last));
  EXPECT_EQ(std::get<TunnelRequest>(empty_body->message).body, std::optional<std::string>(""));
  auto null_body = unwrap_from_pulsar(envelope(kRequest));
  EXPECT_FALSE(std::get<TunnelRequest>(null_body->message).body.has_value());
  auto extra = unwrap_from_pulsar(R"({"payload":")" + base64_encode(kRequest) + R"(","messageId":"m","publishTime":"x"})");
  EXPECT_TRUE(extra.ok());
}

TEST(LumivexMessages, RefusesWhatIsNotARecord) {
  const std::string good = base64_encode(kRequest);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "nope"},
      {"trailing text", R"({"payload":")" + good + R"(","messageId":"m"} x)"},
      {"twice", R"({"payload":")" + good + R"(","payload":")" + good + R"(","messageId":"m"})"},
      {"no messageId", R"({"payload":")" + good + R"("})"},
      {"unpadded", R"({"payload":"eyJ0eXBlIjoicmVxdWVzdCJ9Cg","messageId":"m"})"},
      {"non-zero bits", R"({"payload":"eh==","messageId":"m"})"},
      {"a string", envelope(R"("request")")},
      {"a number", envelope("42")},
      {"no type", envelope(R"({"request_id":"r"})")},
      {"other type", envelope(R"({"type":"other"})")},
      {"no guid", envelope(R"({"type":"request","request_id":"r","forward_url":"u","method":"GET","path":"/","headers":{}})")},
      {"number header", envelope(R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{"a":1}})")},
      {"member twice inside", envelope(R"({"type":"request","type":"request"})")},
      {"empty member twice", envelope(R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{"":"a","":"b"}})")},
      {"not utf-8", envelope("{\"type\":\"request\",\"request_id\":\"\xff\"}")},
      {"status too large", envelope(R"({"type":"response","request_id":"r","status":65536,"headers":{}})")},
      {"status negative", envelope(R"({"type":"response","request_id":"r","status":-1,"headers":{}})")},
      {"status fraction", envelope(R"({"type":"response","request_id":"r","status":200.5,"headers":{}})")},
  };
  for (const auto& [name, text] : cases) {
    auto u = unwrap_from_pulsar(text);
    EXPECT_FALSE(u.ok()) << name;
    if (!u.ok()) {
      EXPECT_FALSE(u.error().empty()) << name;
    }
  }
  auto top = unwrap_from_pulsar(envelope(R"({"type":"response","request_id":"r","status":65535,"headers":{}})"));
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(std::get<TunnelResponse>(top->message).status, 65535);
}

TEST(LumivexMessages, WritesResponsesInTheirOrder) {
  TunnelResponse failed;
  failed.request_id = "r";
  failed.status = 502;
  EXPECT_EQ(serialize(failed), R"({"type":"response","request_id":"r","status":502,"headers":{},"body":null})");

  TunnelResponse real;
  real.request_id = "r";
  real.status = 200;
  real.headers = {{"set-cookie", "b=2"}};
  real.header_pairs.emplace();
  real.header_pairs->push_back({"set-cookie", "a=1"});
  real.header_pairs->push_back({"set-cookie", "b=2"});
  real.body = "aGk=";
  EXPECT_EQ(serialize(real),
            R"({"type":"response","request_id":"r","status":200,"headers":{"set-cookie":"b=2"},)"
            R"("header_pairs":[["set-cookie","a=1"],["set-cookie","b=2"]],"body":"aGk="})");
  real.header_pairs->clear();
  EXPECT_NE(serialize(real).find(R"("header_pairs":[])"), std::string::npos);
}

TEST(LumivexMessages, WrapsWithAnEscapedContextAndRoundTrips) {
  TunnelResponse r;
  r.request_id = "a\"b\\c\x01";
  r.status = 200;
  const std::string wrapped = wrap_for_pulsar(r, r.request_id);
  auto j = nlohmann::json::parse(wrapped);
  EXPECT_EQ(j.begin().key(), "context");  // nlohmann sorts; check the text's order instead
  EXPECT_EQ(wrapped.rfind(R"({"payload":")", 0), 0u);
  EXPECT_EQ(j["context"], r.request_id);
  auto back = unwrap_from_pulsar(nlohmann::json{{"payload", j["payload"]}, {"messageId", "m"}}.dump());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(std::get<TunnelResponse>(back->message).request_id, r.request_id);
  EXPECT_EQ(ack_text("a\"b"), R"({"messageId":"a\"b"})");
}

TEST(LumivexMessages, PredictsTheWrappedSizeOfABody) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 100u, 4097u}) {
    TunnelResponse r;
    r.request_id = "req\"1";
    r.status = 200;
    r.header_pairs.emplace();
    if (n > 0) r.body = base64_encode(std::string(n, 'x'));
    if (n == 0) r.body = base64_encode("");
    EXPECT_EQ(wrap_for_pulsar(r, r.request_id).size(), wrapped_size_for_body(r.request_id, 200, n)) << n;
  }
  // The body limit is the largest whose answer could still fit.
  EXPECT_GT(wrapped_size_for_body("r", 200, kMaxResponseBody + 1), kMaxWrappedResponse);
}

TEST(LumivexForwarder, JoinsAndChecksTargets) {
  struct Case {
    std::string forward, path, expect;  // expect: URL, "400" (other host) or "502" (unparsable)
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/", "/x?q=1", "http://127.0.0.1:8080/x?q=1"},
      {"http://127.0.0.1:8080///", "/x", "http://127.0.0.1:8080/x"},
      {"http://127.0.0.1:8080/api", "v1", "http://127.0.0.1:8080/apiv1"},
      {"http://LOCALHOST", "/", "http://LOCALHOST/"},
      {"http://127.0.0.1:8080", "@127.0.0.2:9/x", "400"},
      {"http://127.0.0.1:8080", "\\@127.0.0.2:9/x", "400"},
      {"http://127.0.0.1", ":9/x", "400"},
      {"http://127.0.0", ".2/x", "400"},
      {"http://localhost", ".evil.example/", "400"},
      {"http://u:p@127.0.0.1/", "x", "400"},
      {"http://127.0.0.1:80", "/x", "http://127.0.0.1:80/x"},
      {"not a url", "/x", "502"},
      {"http://127.0.0.1", "/a\r\nb", "502"},
  };
  for (const auto& c : cases) {
    auto t = target_url(c.forward, c.path);
    if (c.expect == "400" || c.expect == "502") {
      ASSERT_FALSE(t.ok()) << c.forward << c.path << " gave " << (t.ok() ? t.value() : "");
      EXPECT_EQ(t.error().other_host, c.expect == "400") << c.forward << c.path;
    } else {
      ASSERT_TRUE(t.ok()) << c.forward << c.path << ": " << t.error().message;
      EXPECT_EQ(t.value(), c.expect);
    }
  }
}

TEST(LumivexForwarder, NormalizesMethods) {
  EXPECT_EQ(normalized_method("get"), std::optional<std::string>("GET"));
  EXPECT_EQ(normalized_method("brew"), std::optional<std::string>("BREW"));
  EXPECT_EQ(normalized_method("GE T"), std::nullopt);
  EXPECT_EQ(normalized_method(""), std::nullopt);
  EXPECT_EQ(normalized_method("GET\r\n"), std::nullopt);
  EXPECT_EQ(printable("a\r\n\\b"), "a\\x0d\\x0a\\\\b");
}

TEST(LumivexTunnel, BuildsSocketUrls) {
  auto c = consumer_url("wss://h/ws", "lumivex-requests-a1", "agent-a1", "t+/=&x y");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value(), "wss://h/ws/lumivex-requests-a1/agent-a1?token=t%2B%2F%3D%26x+y&subscriptionType=Failover");
  EXPECT_FALSE(consumer_url("wss://h/ws", "t?x=1", "s", "t").ok());
  EXPECT_FALSE(consumer_url("wss://h/ws", "t", "s#f", "t").ok());
  EXPECT_EQ(producer_url("wss://h/ws", "lumivex-upstream", "a&b").value(), "wss://h/ws/lumivex-upstream?token=a%26b");
  EXPECT_EQ(backoff_text(std::chrono::seconds(60)), "60s");
}

TEST(LumivexTunnel, CutsReceiptsAtACharacterBoundary) {
  // 119 ASCII bytes, then a three-byte character over bytes 119 to 121.
  const std::string receipt = std::string(119, 'r') + "\xe2\x82\xac" + std::string(78, 'x');
  ASSERT_EQ(receipt.size(), 200u);
  EXPECT_EQ(cut_utf8(receipt, 120), std::string(119, 'r'));
  EXPECT_EQ(cut_utf8(std::string(200, 'a'), 120).size(), 120u);
  EXPECT_EQ(cut_utf8("short", 120), "short");
}

TEST(LumivexQueue, BoundsByCountAndBytesAndClosesCleanly) {
  asio::io_context io;
  auto q = WriterQueue::create(2, 10);
  std::vector<std::string> log;
  {
    WriterQueue::Sender s(q);
    auto producer = [](WriterQueue::Sender s, std::vector<std::string>& log) -> asio::awaitable<void> {
      const std::vector<std::string> items = {"aaaa", "bbbb", "cccc", std::string(20, 'd')};
      for (const std::string& m : items) {
        auto r = co_await s.put(m);
        log.push_back(r.ok() ? "put " + m.substr(0, 1) : "failed");
      }
    };
    asio::co_spawn(io, producer(s, log), asio::detached);
  }
  io.poll();
  // Two fit by count and bytes; the third waits for room.
  EXPECT_EQ(log, (std::vector<std::string>{"put a", "put b"}));
  EXPECT_EQ(q->size(), 2u);
  auto taker = [](std::shared_ptr<WriterQueue> q, std::vector<std::string>& log) -> asio::awaitable<void> {
    while (auto m = co_await q->take()) log.push_back("took " + m->text.substr(0, 1));
    log.push_back("end");
  };
  asio::co_spawn(io, taker(q, log), asio::detached);
  io.run();
  // A message over the byte budget goes in alone once the queue is empty;
  // the taker sees the end once the last sender is gone.
  EXPECT_EQ(log, (std::vector<std::string>{"put a", "put b", "took a", "took b", "put c", "took c", "put d", "took d",
                                           "end"}));

  auto closed = WriterQueue::create(64, 1000);
  WriterQueue::Sender s2(closed);
  closed->close();
  auto r = vqtest::await_in_test(s2.put("x"));
  EXPECT_FALSE(r.ok());
}

TEST(LumivexQueue, SlotsWaitAndReturn) {
  asio::io_context io;
  auto slots = ForwardSlots::create(2, 2);
  std::atomic<int> got{0};
  std::vector<ForwardSlots::Permit> held;
  auto take = [](std::shared_ptr<ForwardSlots> s, std::atomic<int>& got,
                 std::vector<ForwardSlots::Permit>& held) -> asio::awaitable<void> {
    held.push_back(co_await s->acquire("t"));
    ++got;
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, take(slots, got, held), asio::detached);
  io.poll();
  EXPECT_EQ(got.load(), 2);
  held.front().release();
  io.run();
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(slots->available(), 0u);
  held.clear();
  EXPECT_EQ(slots->available(), 2u);
}

TEST(LumivexQueue, ManySendersTakeTurnsWithOneTaker) {
  asio::io_context io;
  auto q = WriterQueue::create(4, 1 << 20);
  int taken = 0;
  bool done = false;
  auto taker = [](std::shared_ptr<WriterQueue> q, int& taken, bool& done) -> asio::awaitable<void> {
    while (co_await q->take()) ++taken;
    done = true;
  };
  {
    // The first sender exists before the taker looks: a queue with no sender is at its end.
    WriterQueue::Sender s(q);
    asio::co_spawn(io, taker(q, taken, done), asio::detached);
    auto put_many = [](WriterQueue::Sender s) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) (void)co_await s.put("m");
    };
    for (int i = 0; i < 8; ++i) asio::co_spawn(io, put_many(s), asio::detached);
  }
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
  EXPECT_EQ(taken, 400);
  EXPECT_LE(q->size(), 4u);
}

TEST(LumivexQueue, AnswerBudgetWaitsLetsOnePastAndNeverDeadlocks) {
  // Eight answers of 40 units, each taken 4 at a time, against a budget of
  // 100: never more than the budget plus one answer is held, and all finish
  // although each alone is more than a third of the budget.
  auto budget = AnswerBudget::create(100);
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget, &finished] {
      auto lease = budget->open();
      for (int i = 0; i < 10; ++i) {
        lease.grow(4);
        std::this_thread::yield();
      }
      EXPECT_EQ(lease.held(), 40u);
      // Handed on as an answer would be, then given back.
      AnswerBudget::Lease moved = std::move(lease);
      moved.settle(38);
      ++finished;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_LE(budget->peak(), 140u);

  // A lease over the budget waits until another gives bytes back.
  auto small = AnswerBudget::create(10);
  auto first = small->open();
  first.grow(8);
  auto second = small->open();
  second.grow(5);  // the first to wait may go past
  EXPECT_EQ(small->used(), 13u);
  std::promise<void> grown;
  std::thread third([&small, &grown] {
    auto l = small->open();
    l.grow(3);
    grown.set_value();
  });
  auto done = grown.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  second.release();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  third.join();
  first.release();
  EXPECT_EQ(small->used(), 0u);
}

TEST(LumivexQueue, QueuedAnswersHoldTheirBudgetUntilTaken) {
  asio::io_context io;
  auto budget = AnswerBudget::create(1000);
  auto q = WriterQueue::create(4, 1000);
  WriterQueue::Sender s(q);
  auto lease = budget->open();
  lease.settle(5);
  auto put = [](WriterQueue::Sender s, AnswerBudget::Lease l) -> asio::awaitable<void> {
    auto r = co_await s.put("hello", std::move(l));
    EXPECT_TRUE(r.ok());
  };
  asio::co_spawn(io, put(s, std::move(lease)), asio::detached);
  io.run();
  EXPECT_EQ(budget->used(), 5u);
  io.restart();
  std::optional<Outgoing> taken;
  auto take = [](std::shared_ptr<WriterQueue> q, std::optional<Outgoing>& out) -> asio::awaitable<void> {
    out = co_await q->take();
  };
  asio::co_spawn(io, take(q, taken), asio::detached);
  io.run();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->text, "hello");
  EXPECT_EQ(budget->used(), 5u);
  taken.reset();
  EXPECT_EQ(budget->used(), 0u);
  // Closing the queue gives back what the discarded answers held.
  auto held = budget->open();
  held.settle(7);
  asio::co_spawn(io, put(s, std::move(held)), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(budget->used(), 7u);
  q->close();
  EXPECT_EQ(budget->used(), 0u);
}

TEST(LumivexMessages, BlockWrapMatchesTheRecordWrapAndFreesTheBlocks) {
  std::string raw;
  for (std::size_t i = 0; i < 10000; ++i) raw.push_back(static_cast<char>((i * 7 + 1) & 0xff));
  TunnelResponse r;
  r.request_id = "b";
  r.status = 200;
  r.header_pairs.emplace();
  // Block edges that cut Base64 groups of both encodings.
  std::vector<std::string> blocks = {raw.substr(0, 1), raw.substr(1, 3071), raw.substr(3072, 5), raw.substr(3077)};
  const std::string built = wrap_response_for_pulsar(r, blocks, r.request_id);
  EXPECT_TRUE(blocks.empty());
  r.body = base64_encode(raw);
  EXPECT_EQ(built, wrap_for_pulsar(r, r.request_id));
}

TEST(LumivexMessages, OnePassWrapMatchesTheRecordWrap) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 3071u, 3072u, 3073u, 10000u}) {
    std::string raw;
    for (std::size_t i = 0; i < n; ++i) raw.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    TunnelResponse r;
    r.request_id = "id\"x";
    r.status = 201;
    r.headers = {{"a", "1"}};
    r.header_pairs.emplace();
    r.header_pairs->push_back({"a", "1"});
    const std::string one_pass = wrap_response_for_pulsar(r, raw, r.request_id);
    if (!raw.empty()) r.body = base64_encode(raw);
    EXPECT_EQ(one_pass, wrap_for_pulsar(r, r.request_id)) << n;
    EXPECT_EQ(one_pass.size(), wrapped_response_size(r, raw.size(), r.request_id)) << n;
  }
}

// The tunnel against a message service on loopback that accepts both sockets
// and then says nothing. The agent id comes from config/default.yml beneath
// the working directory, so the test runs in a directory of its own.
class LumivexTunnelIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("vq-lumivex-idle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "default.yml") << "agent_id: \"idle-agent\"\nagent_secret: \"s\"\n";
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_cwd_, dir_;
};

// An idle connection costs no wake-up: neither the consumer loop nor the
// writer's receipt reader wakes between events (the ping period is far off).
// When the producer connection goes, the loop still sees it and connects anew.
TEST_F(LumivexTunnelIdle, AnIdleTunnelDoesNotWakeAndStillSeesTheProducerGo) {
  namespace ip = asio::ip;
  asio::io_context io;
  auto acceptor = std::make_shared<ip::tcp::acceptor>(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string base = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
  // Connections in the order accepted: consumer, producer, consumer, producer.
  std::vector<std::shared_ptr<vqtest::ServerWebSocket>> conns;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto sock = co_await acceptor->async_accept(asio::use_awaitable);
          std::shared_ptr<vqtest::ServerWebSocket> ws = co_await vqtest::ServerWebSocket::accept(std::move(sock), nullptr);
          conns.push_back(ws);
          asio::co_spawn(
              io,
              [ws]() -> asio::awaitable<void> {
                boost::beast::flat_buffer buf;
                for (;;) {
                  co_await ws->async_read(buf, asio::use_awaitable);
                  buf.consume(buf.size());
                }
              },
              asio::detached);
        }
      },
      asio::detached);

  TunnelOptions options;
  options.consumer_gateway = base + "/consumer";
  options.producer_gateway = base + "/producer";
  options.authenticate = []() -> asio::awaitable<std::optional<tavrine::parts::api::LumivexTunnelResponse>> {
    co_return tavrine::parts::api::LumivexTunnelResponse{"ct", "pt"};
  };
  options.initial_backoff = std::chrono::milliseconds(10);
  auto mode = tavrine::runtime::make_shared_guarded<tavrine::parts::cc::cc_global::Mode>(
      tavrine::parts::cc::cc_global::Mode::Online);
  asio::co_spawn(io, lumivex_tunnel_task(mode, std::move(options)), asio::detached);

  for (int i = 0; i < 10000 && conns.size() < 2; ++i) io.run_one_for(std::chrono::seconds(10));
  ASSERT_EQ(conns.size(), 2u);
  io.run_for(std::chrono::milliseconds(200));  // whatever the connection's start still has to do

  const std::size_t idle_runs = io.run_for(std::chrono::seconds(1));
  EXPECT_LE(idle_runs, 2u) << "handlers run by an idle tunnel in one second";

  auto producer = conns[1];
  asio::co_spawn(
      io,
      [producer]() -> asio::awaitable<void> {
        co_await producer->async_close(boost::beast::websocket::close_code::normal, asio::use_awaitable);
      },
      [](std::exception_ptr) {});
  for (int i = 0; i < 10000 && conns.size() < 4; ++i) io.run_one_for(std::chrono::seconds(10));
  EXPECT_EQ(conns.size(), 4u);
}

}  // namespace test_lumivex
