// The relay's request tasks against real services on 127.0.0.1: the slots a
// target may hold, the time limit on an answer's head and the stall limit on
// its body.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parts/lumivex/forwarder.hpp"
#include "parts/lumivex/queue.hpp"
#include "support/loopback_http_server.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace test_lumivex_forwarding {

using namespace tavrine::parts::lumivex;
namespace asio = boost::asio;
namespace log = tavrine::log;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A TCP service on 127.0.0.1 that reads each request's head and then acts as
// its script says on the connection. stop() closes every connection.
class ScriptedService {
 public:
  // Gets the connection and a check that says when to give up.
  using Script = std::function<void(int fd, const std::function<bool()>& stopping)>;

  explicit ScriptedService(Script script) : script_(std::move(script)) {}

  void stop() { listener_.stop(); }
  std::string url() const { return listener_.base_url(); }
  int heads_read() const { return heads_.load(); }

  static void send_all(int fd, const std::string& text) { vqtest::LoopbackListener::send_all(fd, text); }

 private:
  void serve(int fd) {
    if (listener_.read_head(fd)) {
      ++heads_;
      const std::function<bool()> stopping = [this] { return listener_.stopping(); };
      script_(fd, stopping);
    }
    ::close(fd);
  }

  Script script_;
  std::atomic<int> heads_{0};
  // Last: its threads start once everything they use is made, and end before it goes.
  vqtest::LoopbackListener listener_{[this](int fd) { serve(fd); }, 128};
};

void hold(const std::function<bool()>& stopping) {
  while (!stopping()) std::this_thread::sleep_for(10ms);
}

const ScriptedService::Script kSilent = [](int, const std::function<bool()>& stopping) { hold(stopping); };
const ScriptedService::Script kAnswers = [](int fd, const std::function<bool()>&) {
  ScriptedService::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
};

struct Answer {
  std::string request_id;
  int status = 0;
  std::size_t body_size = 0;  // of the decoded body
  Clock::time_point at;
};

// Request tasks on an io_context of their own, with the answers they queue.
class Relay {
 public:
  explicit Relay(ForwardLimits limits, std::size_t answer_budget = kAnswerBudget)
      : forwarder_(std::make_shared<Forwarder>(limits, answer_budget)),
        queue_(WriterQueue::create(4096, std::size_t{1} << 30)),
        sender_(queue_),
        work_(asio::make_work_guard(io_)) {
    asio::co_spawn(io_, take_answers(queue_, this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    // Whatever is still running has been released by its service by now.
    // The queue belongs to the io thread: the sender goes there.
    asio::post(io_, [this] { sender_.reset(); });
    work_.reset();
    thread_.join();
  }

  void forward(const std::string& id, const std::string& url) {
    ForwardedRequest r{id, url, "GET", "/", {}, std::nullopt};
    auto fw = forwarder_;
    asio::post(io_, [r = std::move(r), fw = std::move(fw), this]() mutable {
      // The queue belongs to the io thread: the sender is copied there.
      auto sender = sender_;
      asio::co_spawn(io_, handle_forwarded_request(std::move(r), std::move(sender), std::move(fw)), asio::detached);
    });
  }

  Forwarder& forwarder() { return *forwarder_; }

  // The answers once there are `n` of them, or what came until `timeout`.
  std::vector<Answer> wait_for(std::size_t n, Clock::duration timeout = 60s) {
    std::unique_lock l(m_);
    cv_.wait_for(l, timeout, [&] { return answers_.size() >= n; });
    return answers_;
  }

 private:
  static asio::awaitable<void> take_answers(std::shared_ptr<WriterQueue> q, Relay* self) {
    while (auto item = co_await q->take()) {
      const auto wrapped = nlohmann::json::parse(item->text);
      const auto record = nlohmann::json::parse(*tavrine::util::base64_decode(wrapped.at("payload").get<std::string>()));
      std::lock_guard l(self->m_);
      std::size_t body_size = 0;
      if (record.contains("body") && record.at("body").is_string())
        body_size = tavrine::util::base64_decode(record.at("body").get<std::string>())->size();
      self->answers_.push_back(
          {record.at("request_id").get<std::string>(), record.at("status").get<int>(), body_size, Clock::now()});
      self->cv_.notify_all();
    }
  }

  std::shared_ptr<Forwarder> forwarder_;
  asio::io_context io_;
  std::shared_ptr<WriterQueue> queue_;
  WriterQueue::Sender sender_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// The relay's error lines while it lives.
struct ErrorLines {
  std::mutex m;
  std::vector<std::string> lines;
  ErrorLines() {
    log::set_observer([this](log::Level l, std::string_view target, std::string_view msg) {
      if (l != log::Level::Error || target != kLogTarget) return;
      std::lock_guard g(m);
      lines.emplace_back(msg);
    });
  }
  ~ErrorLines() { log::set_observer(nullptr); }
  std::vector<std::string> with_prefix(const std::string& prefix) {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (const auto& s : lines)
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
};

}  // namespace

TEST(LumivexSlots, OneTargetHoldsAtMostItsShare) {
  asio::io_context io;
  auto slots = ForwardSlots::create(4, 2);
  std::vector<std::pair<std::string, ForwardSlots::Permit>> held;
  auto take = [](std::shared_ptr<ForwardSlots> s, std::string target,
                 std::vector<std::pair<std::string, ForwardSlots::Permit>>& held) -> asio::awaitable<void> {
    auto permit = co_await s->acquire(target);
    held.emplace_back(std::move(target), std::move(permit));
  };
  auto holders = [&held](const std::string& t) {
    int n = 0;
    for (const auto& [target, permit] : held) n += target == t ? 1 : 0;
    return n;
  };
  for (const char* t : {"a", "a", "a", "b"}) asio::co_spawn(io, take(slots, t, held), asio::detached);
  io.poll();
  // The third request to "a" waits although slots are free; "b" does not.
  EXPECT_EQ(holders("a"), 2);
  EXPECT_EQ(holders("b"), 1);
  EXPECT_EQ(slots->available(), 1u);
  asio::co_spawn(io, take(slots, "c", held), asio::detached);
  asio::co_spawn(io, take(slots, "d", held), asio::detached);
  io.poll();
  // Every slot is taken: "d" waits as well.
  EXPECT_EQ(holders("c"), 1);
  EXPECT_EQ(holders("d"), 0);
  EXPECT_EQ(slots->available(), 0u);
  // A slot of "a" comes back: the waiting "a" may take it (its share allows),
  // "d" may too; one of them gets it, the other waits on.
  held.erase(held.begin());
  io.poll();
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(slots->available(), 0u);
  // The slot of "c" comes back: now the other one gets it.
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->first == "c") {
      held.erase(it);
      break;
    }
  }
  io.run();
  EXPECT_EQ(holders("a"), 2);
  EXPECT_EQ(holders("d"), 1);
  EXPECT_EQ(slots->held_by("a"), 2u);
  held.clear();
  EXPECT_EQ(slots->available(), 4u);
  EXPECT_EQ(slots->held_by("a"), 0u);
}

TEST(LumivexSlots, ManyTasksNeverExceedEitherBound) {
  asio::io_context io;
  auto slots = ForwardSlots::create(6, 3);
  std::atomic<int> in_flight{0}, peak{0}, done{0};
  std::atomic<int> per[3] = {0, 0, 0};
  std::atomic<bool> over{false};
  auto task = [](std::shared_ptr<ForwardSlots> s, int t, std::atomic<int>& in_flight, std::atomic<int>& peak,
                 std::atomic<int>* per, std::atomic<bool>& over, std::atomic<int>& done) -> asio::awaitable<void> {
    auto permit = co_await s->acquire("t" + std::to_string(t));
    const int n = ++in_flight;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    if (n > 6) over = true;
    if (++per[t] > 3) over = true;
    std::this_thread::yield();
    --per[t];
    --in_flight;
    permit.release();
    ++done;
  };
  for (int i = 0; i < 300; ++i) asio::co_spawn(io, task(slots, i % 3, in_flight, peak, per, over, done), asio::detached);
  // The slots belong to the one io thread, as in the agent.
  io.run();
  EXPECT_EQ(done.load(), 300);
  EXPECT_FALSE(over.load());
  EXPECT_EQ(slots->available(), 6u);
}

// Requests to a service that never answers take their target's share of the
// slots and no more: a request to another service is answered at once, and
// each hung request gets 502 once its time limit has run out.
TEST(LumivexForwarding, AHungServiceNeitherBlocksOthersNorHoldsForEver) {
  const auto limit = 1500ms;
  constexpr int kHung = 16;
  // The services go first when the test ends: they release what still hangs.
  Relay relay(ForwardLimits{limit, limit, 8, 4});
  ScriptedService hung(kSilent);
  ScriptedService healthy(kAnswers);
  ErrorLines errors;
  const auto start = Clock::now();
  for (int i = 0; i < kHung; ++i) relay.forward("hung-" + std::to_string(i), hung.url());
  relay.forward("healthy", healthy.url());
  const auto answers = relay.wait_for(kHung + 1);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kHung + 1));
  // Before any hung one: they take their share of the slots and wait for
  // them in their own tasks, not in front of the others.
  EXPECT_EQ(answers.front().request_id, "healthy");
  EXPECT_EQ(answers.front().status, 200);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 502) << answers[i].request_id;
    EXPECT_GE(answers[i].at - start, limit) << answers[i].request_id;
  }
  EXPECT_EQ(hung.heads_read(), kHung);
  EXPECT_EQ(errors.with_prefix("Lumivex tunnel: forward failed for hung-").size(), static_cast<std::size_t>(kHung));
  EXPECT_TRUE(errors.with_prefix("Lumivex tunnel: failed to read response body").empty());
}

// Whether the service's head had arrived decides the line, not whether any
// body byte did; a body that keeps moving is never cut, however long it takes.
TEST(LumivexForwarding, TellsAMissingHeadFromAStalledBody) {
  struct Case {
    const char* name;
    ScriptedService::Script script;
    int status;
    const char* line;  // the error line's start, or nothing
  };
  const Case cases[] = {
      {"no head", kSilent, 502, "Lumivex tunnel: forward failed for no head: "},
      {"part of the head",
       [](int fd, const std::function<bool()>& stopping) {
         ScriptedService::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
         hold(stopping);
       },
       502, "Lumivex tunnel: forward failed for part of the head: "},
      {"head, then nothing",
       [](int fd, const std::function<bool()>& stopping) {
         ScriptedService::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
         hold(stopping);
       },
       502, "Lumivex tunnel: failed to read response body for head, then nothing: "},
      {"interim head only",
       [](int fd, const std::function<bool()>& stopping) {
         ScriptedService::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
         hold(stopping);
       },
       502, "Lumivex tunnel: forward failed for interim head only: "},
      {"part of the body",
       [](int fd, const std::function<bool()>& stopping) {
         ScriptedService::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         hold(stopping);
       },
       502, "Lumivex tunnel: failed to read response body for part of the body: "},
      {"slow but moving",
       [](int fd, const std::function<bool()>&) {
         // Longer than either limit in all, never a stall as long as one.
         std::this_thread::sleep_for(300ms);
         ScriptedService::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n");
         for (int i = 0; i < 30; ++i) {
           std::this_thread::sleep_for(100ms);
           ScriptedService::send_all(fd, "x");
         }
       },
       200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(ForwardLimits{1500ms, 1500ms, 8, 4});
    ScriptedService service(c.script);
    ErrorLines errors;
    relay.forward(c.name, service.url());
    const auto answers = relay.wait_for(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    const auto lines = errors.with_prefix("Lumivex tunnel: ");
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
  }
}

// Answers larger than the whole answer budget, all at once: the transfers
// that find no room pause (on the io thread, which must go on to send the
// answer that holds the room) and every one is answered in full.
TEST(LumivexForwarding, AFullAnswerBudgetPausesTransfersUntilAnswersAreSent) {
  constexpr std::size_t kBody = 300'000;
  constexpr std::size_t kBudget = 100'000;
  constexpr int kRequests = 6;
  const ScriptedService::Script big = [](int fd, const std::function<bool()>&) {
    ScriptedService::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                                      "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'b'));
  };
  Relay relay(ForwardLimits{10s, 10s, 8, 8}, kBudget);
  ScriptedService service(big);
  ErrorLines errors;
  for (int i = 0; i < kRequests; ++i) relay.forward("big-" + std::to_string(i), service.url());
  const auto answers = relay.wait_for(kRequests);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.request_id;
    EXPECT_EQ(a.body_size, kBody) << a.request_id;
  }
  EXPECT_TRUE(errors.with_prefix("Lumivex tunnel: ").empty());
  // Never more than the budget and one answer (the one let past it).
  EXPECT_LE(relay.forwarder().budget().peak(), kBudget + kBody * 16 / 9 + 4096);
}

TEST(LumivexForwarding, LimitsDefaultToTheProductionValues) {
  const ForwardLimits limits;
  EXPECT_EQ(limits.head_timeout, 120s);
  EXPECT_EQ(limits.body_stall, 60s);
  EXPECT_EQ(limits.in_flight, 32u);
  EXPECT_EQ(limits.per_target, 16u);
}

}  // namespace test_lumivex_forwarding
