// Awaited transfers on an io_context's multi handle: many at once on one
// thread, time limits running out while others go on, a transfer whose task
// is cancelled or whose io_context goes away, and a sink that pauses.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "support/await_in_test.hpp"
#include "support/loopback_http_server.hpp"

namespace test_http_client_multi {

using namespace tavrine;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using vqtest::LoopbackHttpServer;
using vqtest::Reply;
using Kind = net::HttpError::Kind;

namespace {

net::HttpRequest get(std::string url) {
  net::HttpRequest r;
  r.url = std::move(url);
  return r;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> resume_after(std::chrono::milliseconds wait, net::ResumeHandle resume, bool* paused) {
  co_await sleep_for(wait);
  *paused = false;
  resume.resume();
  resume.resume();  // twice is no harm
}

// A port that takes one connection, reads the request's head, sends `says`
// (nothing by default) and then holds the connection without a word; tells
// whether the client has closed it. A connection after the first is held
// without a word too.
class SilentPeer {
 public:
  explicit SilentPeer(std::string says = {}) : says_(std::move(says)) {}
  ~SilentPeer() {
    listener_.stop();
    if (conn_ >= 0) ::close(conn_);
  }
  std::string url() const { return listener_.base_url() + "/silent"; }

  // The client's connection ends (read gives 0 or an error) within `limit`.
  bool closed_by_client(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!served_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!served_ || conn_ < 0) return false;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  void serve(int conn) {
    if (taken_.exchange(true)) {
      while (!listener_.stopping()) std::this_thread::sleep_for(10ms);
      ::close(conn);
      return;
    }
    (void)listener_.read_head(conn);
    if (!says_.empty()) vqtest::LoopbackListener::send_all(conn, says_);
    conn_ = conn;  // closed by the destructor, after the listener has stopped
    served_ = true;
  }

  std::string says_;
  std::atomic<int> conn_{-1};
  std::atomic<bool> served_{false};
  std::atomic<bool> taken_{false};
  // Last: its threads start once everything they use is made.
  vqtest::LoopbackListener listener_{[this](int fd) { serve(fd); }, 8};
};

}  // namespace

// Answers, failures and time limits of transfers that run side by side on
// one thread each come to their own task.
TEST(HttpClientMulti, ManyTransfersAtOnceEachEndAsTheirOwn) {
  LoopbackHttpServer echo([](const vqtest::RecordedRequest& r) { return Reply{200, "answer to " + r.target}; });
  LoopbackHttpServer late([](const vqtest::RecordedRequest& r) {
    std::this_thread::sleep_for(150ms);
    return Reply{203, "late " + r.target};
  });
  LoopbackHttpServer hung([](const auto&) { return Reply::hang(); });
  constexpr int kEach = 24;
  struct Outcome {
    std::optional<net::HttpResult> result;
  };
  std::vector<Outcome> echoed(kEach), lated(kEach / 4), timed(kEach / 4), refused(kEach / 4);
  asio::io_context io(1);
  auto run = [](net::HttpRequest r, Outcome* out) -> asio::awaitable<void> {
    out->result = co_await net::HttpClient().send(std::move(r));
  };
  for (int i = 0; i < kEach; ++i) asio::co_spawn(io, run(get(echo.base_url() + "/e" + std::to_string(i)), &echoed[i]), asio::detached);
  for (std::size_t i = 0; i < timed.size(); ++i) {
    auto r = get(hung.base_url() + "/h");
    r.timeout = 50ms;
    asio::co_spawn(io, run(std::move(r), &timed[i]), asio::detached);
    asio::co_spawn(io, run(get(late.base_url() + "/l" + std::to_string(i)), &lated[i]), asio::detached);
    asio::co_spawn(io, run(get("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::closed_port()) + "/"), &refused[i]),
                   asio::detached);
  }
  io.run();  // returns only once nothing waits any more
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(echoed[i].result && echoed[i].result->ok()) << i;
    EXPECT_EQ((*echoed[i].result)->body, "answer to /e" + std::to_string(i));
  }
  for (std::size_t i = 0; i < timed.size(); ++i) {
    ASSERT_TRUE(timed[i].result && !timed[i].result->ok()) << i;
    EXPECT_EQ(timed[i].result->error().kind, Kind::Timeout);
    ASSERT_TRUE(lated[i].result && lated[i].result->ok()) << i << ": " << lated[i].result->error().message;
    EXPECT_EQ((*lated[i].result)->status, 203);
    EXPECT_EQ((*lated[i].result)->body, "late /l" + std::to_string(i));
    ASSERT_TRUE(refused[i].result && !refused[i].result->ok()) << i;
    EXPECT_EQ(refused[i].result->error().kind, Kind::Connect);
  }
}

// The head time limit and the body stall limit need no traffic to run out.
TEST(HttpClientMulti, TheHeadTimeLimitRunsOutOnASilentPeer) {
  SilentPeer peer;
  auto r = get(peer.url());
  r.head_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto res = vqtest::await_in_test(net::HttpClient().send(r));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, Kind::Timeout);
  EXPECT_EQ(res.error().message, "no answer within 200 ms");
  EXPECT_FALSE(res.error().head_received);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// The stall limit counts from the head's arrival, long before the head's
// own time limit would have run out.
TEST(HttpClientMulti, TheBodyStallLimitStartsWithTheHead) {
  SilentPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  auto r = get(peer.url());
  r.head_timeout = 60s;
  r.stall_time = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto res = vqtest::await_in_test(net::HttpClient().send(r));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, Kind::Timeout);
  EXPECT_EQ(res.error().message, "the answer's body stalled for 200 ms");
  EXPECT_TRUE(res.error().head_received);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A cancelled task gets an error at once and its connection is closed; the
// io_context has nothing of it left to run, and the next request works.
TEST(HttpClientMulti, CancellingTheAwaitingTaskEndsTheTransfer) {
  SilentPeer peer;
  LoopbackHttpServer ok([](const auto&) { return Reply{200, "fine"}; });
  asio::io_context io(1);
  asio::cancellation_signal cancel;
  std::optional<net::HttpResult> cancelled;
  std::optional<net::HttpResult> next;
  asio::co_spawn(io, net::HttpClient().send(get(peer.url())),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, net::HttpResult r) {
                   ASSERT_FALSE(e);
                   cancelled = std::move(r);
                 }));
  auto later = [&]() -> asio::awaitable<void> {
    co_await sleep_for(100ms);
    cancel.emit(asio::cancellation_type::terminal);
    co_await sleep_for(10ms);
    next = co_await net::HttpClient().send(get(ok.base_url() + "/after"));
  };
  asio::co_spawn(io, later(), asio::detached);
  io.run();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_EQ(cancelled->error().kind, Kind::Aborted);
  EXPECT_EQ(cancelled->error().message, "the request was cancelled");
  EXPECT_TRUE(peer.closed_by_client(10s));
  ASSERT_TRUE(next && next->ok());
  EXPECT_EQ((*next)->body, "fine");
}

// An io_context destroyed with transfers still on its multi handle lets go
// of them: their connections close and nothing runs afterwards.
TEST(HttpClientMulti, AnIoContextThatGoesAwayTakesItsTransfersAlong) {
  SilentPeer peer;
  {
    asio::io_context io(1);
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, net::HttpClient().send(get(peer.url())), asio::detached);
    io.run_for(100ms);
  }
  EXPECT_TRUE(peer.closed_by_client(10s));
}

// A sink may pause as often as it likes: the same bytes come again after
// resume (never before), resuming from another thread or after the end is
// harmless, and the pause does not count as the peer's stall.
TEST(HttpClientMulti, APausedTransferResumesWithTheSameBytesAndNoStall) {
  std::string big(1'000'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  LoopbackHttpServer server([&](const auto&) { return Reply{200, big}; });
  auto r = get(server.base_url() + "/big");
  r.head_timeout = 5s;
  r.stall_time = 100ms;
  std::string got;
  int calls = 0;
  int pauses = 0;
  bool paused = false;
  bool called_while_paused = false;
  net::ResumeHandle last;
  std::vector<std::thread> resumers;
  asio::io_context io(1);
  r.body_sink = [&](std::string_view chunk, const net::ResumeHandle& resume) {
    if (paused) called_while_paused = true;
    last = resume;
    if (++calls % 3 != 0) {
      got.append(chunk);
      return net::SinkAction::Continue;
    }
    // Every third chunk pauses: resumed from the io thread, from another
    // thread, and once only after three times the stall limit.
    paused = true;
    ++pauses;
    const auto wait = pauses == 2 ? 300ms : 1ms;
    if (pauses % 2 == 0) {
      asio::co_spawn(io, resume_after(wait, resume, &paused), asio::detached);
    } else {
      resumers.emplace_back([&io, &paused, resume] {
        std::this_thread::sleep_for(1ms);
        asio::post(io, [&paused] { paused = false; });
        resume.resume();
      });
    }
    return net::SinkAction::Pause;
  };
  std::optional<net::HttpResult> res;
  auto run = [&]() -> asio::awaitable<void> { res = co_await net::HttpClient().send(r); };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  for (auto& t : resumers) t.join();
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(res->ok()) << res->error().message;
  EXPECT_GE(pauses, 2);
  EXPECT_FALSE(called_while_paused);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  last.resume();  // after the end: nothing to resume
  net::ResumeHandle().resume();
}

TEST(HttpClientMulti, ABlockingTransferCannotPause) {
  LoopbackHttpServer server([](const auto&) { return Reply{200, "body"}; });
  auto r = get(server.base_url() + "/");
  r.body_sink = [](std::string_view, const net::ResumeHandle&) { return net::SinkAction::Pause; };
  auto res = net::HttpClient().perform(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, Kind::Aborted);
}

}  // namespace test_http_client_multi
