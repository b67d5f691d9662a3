// The Docker Engine client against the real Engine on /var/run/docker.sock,
// and against a scripted Engine on a temporary Unix socket where the real
// one cannot be made to misbehave.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/docker_client.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/registry/pull.hpp"
#include "support/engine.hpp"

namespace test_docker_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using tavrine::net::DockerClient;
using tavrine::net::DockerError;
using tavrine::net::DockerRequest;
using tavrine::net::LogFrame;
using vqtest::kEngineSocket;
using vqtest::shell;

namespace {

constexpr const char* kImage = "vqr-test/busybox:latest";

template <class F>
void run_io(F body) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.run();
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

std::string unique_name(const std::string& what) {
  static int counter = 0;
  return "vqtest-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Test containers carry a unique name and are removed when the test ends.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kEngineSocket)) GTEST_SKIP() << "no Docker Engine on " << kEngineSocket;
  }
  void TearDown() override {
    for (const auto& n : containers_) shell("docker rm -f " + n + " >/dev/null 2>&1");
  }
  std::string run_container(const std::string& what, const std::string& args) {
    const auto name = unique_name(what);
    containers_.push_back(name);
    const auto id = shell("docker run -d --name " + name + " --network host " + args);
    EXPECT_EQ(id.size(), 64u) << id;
    return name;
  }
  std::vector<std::string> containers_;
};

constexpr auto kPause = 100ms;

// A scripted Engine: answers each request with the bytes `reply` gives for
// it (written in the given pieces), then closes the connection. A piece
// "<stall>" sends nothing for 30 s, "<pause>" for kPause.
struct FakeEngine {
  using Reply = std::function<std::vector<std::string>(const http::request<http::string_body>&)>;
  fs::path path;
  std::shared_ptr<local::acceptor> acceptor;
  std::shared_ptr<std::vector<std::string>> targets = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();

  FakeEngine(const asio::any_io_executor& ex, Reply reply) {
    path = fs::temp_directory_path() / unique_name("engine.sock");
    fs::remove(path);
    acceptor = std::make_shared<local::acceptor>(ex, local::endpoint(path.string()));
    auto acc = acceptor;
    auto tg = targets;
    auto mu = m;
    asio::co_spawn(
        ex,
        [acc, tg, mu, reply]() -> asio::awaitable<void> {
          for (;;) {
            auto sock = std::make_shared<local::socket>(co_await acc->async_accept(asio::use_awaitable));
            asio::co_spawn(
                acc->get_executor(),
                [sock, tg, mu, reply]() -> asio::awaitable<void> {
                  beast::flat_buffer buf;
                  http::request<http::string_body> req;
                  co_await http::async_read(*sock, buf, req, asio::use_awaitable);
                  {
                    std::lock_guard l(*mu);
                    tg->emplace_back(req.target());
                  }
                  for (const auto& piece : reply(req)) {
                    if (piece == "<stall>" || piece == "<pause>") {
                      asio::steady_timer t(sock->get_executor(), piece == "<stall>" ? 30s : kPause);
                      co_await t.async_wait(asio::use_awaitable);
                      continue;
                    }
                    co_await asio::async_write(*sock, asio::buffer(piece), asio::use_awaitable);
                  }
                  sock->close();
                },
                [](std::exception_ptr) {});
          }
        },
        [](std::exception_ptr) {});
  }
  ~FakeEngine() { fs::remove(path); }
  std::vector<std::string> seen() const {
    std::lock_guard l(*m);
    return *targets;
  }
};

std::string ping_reply(const std::string& version) {
  std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n";
  if (!version.empty()) h += "API-Version: " + version + "\r\n";
  return h + "\r\nOK";
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

TEST_F(EngineTest, NegotiatesTheEnginesVersionAndPingsIt) {
  run_io([&]() -> asio::awaitable<void> {
    auto c = DockerClient::default_socket();
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto p = co_await c->ping();
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().detailed());
    if (!p) co_return;
    const std::string engine = shell("docker version --format '{{.Server.APIVersion}}'");
    EXPECT_EQ(p->api_version, engine);
    // This Engine (Debian's, 1.41) is older than 1.53: its own version is used.
    EXPECT_EQ(p->negotiated, engine < std::string("1.53") ? engine : std::string("1.53"));
    auto v = co_await c->api_version();
    EXPECT_TRUE(v.ok());
    if (v) {
      EXPECT_EQ(*v, p->negotiated);
    }
  });
}

TEST_F(EngineTest, ListsAndInspectsARunningContainer) {
  const auto name = run_container("list", "--label vq.test=list " + std::string(kImage) + " sleep 300");
  run_io([&]() -> asio::awaitable<void> {
    auto c = DockerClient::from_env();
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    // By name filter, by label filter and in the full list.
    std::vector<tavrine::net::ListContainersOptions> queries = {
        {.all = true, .label_filters = {}, .name_filters = {name}},
        {.all = false, .label_filters = {"vq.test=list"}, .name_filters = {}},
        {.all = true, .label_filters = {}, .name_filters = {}},
    };
    for (const auto& q : queries) {
      auto list = co_await c->list_containers(q);
      EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().detailed());
      if (!list) continue;
      const tavrine::net::ContainerSummary* found = nullptr;
      for (const auto& e : *list)
        if (!e.names.empty() && e.names.front() == "/" + name) found = &e;
      EXPECT_NE(found, nullptr);
      if (!found) continue;
      EXPECT_EQ(found->state, std::optional<std::string>("running"));
      EXPECT_GT(found->created.value_or(0), 1600000000);
      EXPECT_EQ(found->labels.at("vq.test"), std::string("list"));
      EXPECT_EQ(found->id.size(), 64u);
    }
    tavrine::net::ListContainersOptions nothing{.all = true, .label_filters = {"vq.test=nothing-has-this"}, .name_filters = {}};
    auto none = co_await c->list_containers(nothing);
    EXPECT_TRUE(none.ok());
    if (none) {
      EXPECT_TRUE(none->empty());
    }

    auto info = co_await c->inspect_container(name);
    EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error().detailed());
    if (!info) co_return;
    EXPECT_EQ(info->name, "/" + name);
    EXPECT_EQ(info->running, std::optional<bool>(true));
    EXPECT_EQ(info->tty, std::optional<bool>(false));
    EXPECT_EQ(info->raw["Config"]["Image"].get<std::string>(), std::string(kImage));
  });
}

TEST_F(EngineTest, EngineErrorsCarryTheEnginesMessage) {
  run_io([&]() -> asio::awaitable<void> {
    DockerClient c(kEngineSocket);
    // Names that could leave the container path are refused or stay a name.
    struct Case {
      std::string name;
      DockerError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"vqtest-no-such-container", DockerError::Kind::Status}, {"x?all=1", DockerError::Kind::Status},
        {"%2e%2e", DockerError::Kind::Status},                   {"a b#c", DockerError::Kind::Status},
        {"../../_ping", DockerError::Kind::Request},             {"a/../b", DockerError::Kind::Request},
        {"..", DockerError::Kind::Request},                      {"", DockerError::Kind::Request},
    };
    for (const auto& k : cases) {
      auto r = co_await c.inspect_container(k.name);
      EXPECT_FALSE(r.ok()) << k.name;
      if (r) continue;
      EXPECT_EQ(r.error().kind, k.kind) << r.error().detailed();
      if (k.kind != DockerError::Kind::Status) continue;
      EXPECT_EQ(r.error().status, 404) << k.name;
      EXPECT_EQ(r.error().message, "No such container: " + k.name);
      EXPECT_EQ(r.error().to_string(), "Docker responded with status code 404: " + r.error().message);
    }
  });
}

TEST_F(EngineTest, StreamsMultiplexedAndTerminalLogsIncrementally) {
  constexpr int kLines = 3000;
  const auto plain = run_container(
      "logs", std::string(kImage) + " sh -c 'i=0; while [ $i -lt " + std::to_string(kLines) +
                  " ]; do i=$((i+1)); echo out-$i; echo err-$i >&2; done'");
  const auto tty = run_container("tty", "-t " + std::string(kImage) + " sh -c 'echo hello-from-tty'");
  shell("docker wait " + plain + " " + tty + " >/dev/null");
  run_io([&]() -> asio::awaitable<void> {
    DockerClient c(kEngineSocket);
    DockerRequest req;
    req.path = "/containers/" + tavrine::net::docker_encode(plain) + "/logs";
    req.query = {{"stdout", "true"}, {"stderr", "true"}, {"timestamps", "true"}, {"follow", "false"}, {"tail", "all"}};
    auto s = co_await c.request_stream(req);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().detailed());
    if (!s) co_return;
    int out = 0, err = 0, frames = 0;
    std::string partial[3];
    for (;;) {
      auto f = co_await s->read_log_frame();
      EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().detailed());
      if (!f || !*f) break;
      ++frames;
      const auto idx = static_cast<int>((*f)->stream);
      EXPECT_TRUE(idx == 1 || idx == 2) << idx;
      if (idx < 1 || idx > 2) break;
      partial[idx] += (*f)->data;
      std::size_t nl;
      while ((nl = partial[idx].find('\n')) != std::string::npos) {
        const std::string line = partial[idx].substr(0, nl);
        partial[idx].erase(0, nl + 1);
        // "2024-05-01T10:00:00.123456789Z out-17"
        const auto blank = line.find(' ');
        EXPECT_NE(blank, std::string::npos);
        EXPECT_EQ(line.substr(4, 1) + line.substr(10, 1), std::string("-T")) << line;
        const auto text = line.substr(blank + 1);
        if (idx == 1) EXPECT_EQ(text, "out-" + std::to_string(++out));
        else EXPECT_EQ(text, "err-" + std::to_string(++err));
      }
    }
    EXPECT_EQ(out, kLines);
    EXPECT_EQ(err, kLines);
    EXPECT_GE(frames, 2 * kLines);

    req.path = "/containers/" + tavrine::net::docker_encode(tty) + "/logs";
    req.query = {{"stdout", "true"}, {"stderr", "true"}};
    auto t = co_await c.request_stream(req);
    EXPECT_TRUE(t.ok());
    if (!t) co_return;
    std::string all;
    for (;;) {
      auto f = co_await t->read_log_frame();
      EXPECT_TRUE(f.ok());
      if (!f || !*f) break;
      EXPECT_EQ((*f)->stream, LogFrame::Stream::Console);
      all += (*f)->data;
    }
    EXPECT_EQ(all, std::string("hello-from-tty\r\n"));
  });
}

namespace {

using tavrine::net::ContainerSummary;

// The container list as a whole-document parse reads it: members missing or null are
// absent, members of another type fail the list at the first such entry.
tavrine::net::DockerResult<std::vector<ContainerSummary>> decode_whole(std::string_view body) {
  using nlohmann::json;
  const auto failed = [](std::string what) {
    return tavrine::net::DockerResult<std::vector<ContainerSummary>>(tavrine::make_err(
        DockerError{DockerError::Kind::Decode, 0, "Docker Engine answer could not be decoded: " + what}));
  };
  const json doc = body.empty() ? json(nullptr) : json::parse(body, nullptr, false);
  if (doc.is_discarded()) return failed("not JSON");
  if (!doc.is_array()) return failed("the container list is not an array");
  std::vector<ContainerSummary> out;
  for (const auto& e : doc) {
    if (!e.is_object()) return failed("a container list entry is not an object");
    ContainerSummary c;
    try {
      const auto get = [&](const char* key, auto& to) {
        if (auto it = e.find(key); it != e.end() && !it->is_null()) it->get_to(to);
      };
      std::optional<std::string> state;
      std::optional<std::int64_t> created;
      get("Id", c.id);
      get("Names", c.names);
      if (auto it = e.find("State"); it != e.end() && !it->is_null()) c.state = it->get<std::string>();
      if (auto it = e.find("Created"); it != e.end() && !it->is_null()) c.created = it->get<std::int64_t>();
      get("Labels", c.labels);
      get("Image", c.image);
      get("Status", c.status);
    } catch (const json::exception&) {
      return failed("a container list entry has a member of the wrong type");
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool same(const ContainerSummary& a, const ContainerSummary& b, bool labels) {
  return a.id == b.id && a.names == b.names && a.state == b.state && a.created == b.created &&
         (labels ? a.labels == b.labels : a.labels.empty()) && a.image == b.image && a.status == b.status;
}

}  // namespace

// The list is read member by member as it is parsed; it must give what a whole-document
// parse gives, failures and their order included.
TEST(DockerClient, ContainerListReadsLikeAWholeParse) {
  const std::string engine_entry =
      R"({"Id":"abc","Names":["/prog-1"],"Image":"img:1","ImageID":"sha256:0","Command":"sh -c 'x'","Created":1700000000,)"
      R"("Ports":[{"PrivatePort":80,"Type":"tcp"}],"Labels":{"velquor.program":"p1","x":"y"},"State":"running",)"
      R"("Status":"Up 2 hours","HostConfig":{"NetworkMode":"host","Annotations":{"a":"b"}},)"
      R"("NetworkSettings":{"Networks":{"host":{"IPAMConfig":null,"Links":null,"Aliases":["a","b"]}}},)"
      R"("Mounts":[{"Type":"bind","Source":"/a","Destination":"/b","RW":true}]})";
  const std::string cases[] = {
      "",
      "[]",
      "[" + engine_entry + "]",
      "[" + engine_entry + "," + engine_entry + "]",
      R"([{"Names":["/a","/b"],"State":"exited","Created":5}])",
      R"([{"Id":null,"Names":null,"State":null,"Created":null,"Labels":null,"Image":null,"Status":null}])",
      R"([{}])",
      R"([{"Created":1.7e9},{"Created":true},{"Created":18446744073709551615},{"Created":-3}])",
      R"([{"State":"a","State":"b","Names":["/x"],"Names":["/y","/z"],"Labels":{"k":"1","k":"2"}}])",
      R"([{"State":5,"State":"fine"}])",
      R"([{"State":"fine","State":5}])",
      R"([{"Names":"/x"}])",
      R"([{"Names":["/x",5]}])",
      R"([{"Names":[["/x"]]}])",
      R"([{"Names":[null]}])",
      R"([{"Labels":{"k":5}}])",
      R"([{"Labels":{"k":{"deep":"x"}}}])",
      R"([{"Labels":["k","v"]}])",
      R"([{"Created":"1700000000"}])",
      R"([{"Id":{}}])",
      R"([{"State":[]}])",
      R"([{"Id":"ok"},5,{"State":5}])",
      R"([{"Id":"ok"},{"State":5},7])",
      R"([{"Other":{"State":5,"Names":[1]}},{"Nested":[{"Labels":5}]}])",
      "[" + engine_entry + ",",
      R"([{"Id":"x"}] trailing)",
      R"({"Id":"x"})",
      R"("text")",
      "null",
      "5",
      R"({"a":[{"State":5}]})",
  };
  for (const auto& body : cases) {
    for (const bool labels : {true, false}) {
      SCOPED_TRACE(body + (labels ? " (labels)" : " (no labels)"));
      const auto want = decode_whole(body);
      const auto got = tavrine::net::decode_container_list(body, labels);
      ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message : got.error().message);
      if (!want.ok()) {
        EXPECT_EQ(got.error().kind, DockerError::Kind::Decode);
        EXPECT_EQ(got.error().message, want.error().message);
        continue;
      }
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t i = 0; i < got->size(); ++i) EXPECT_TRUE(same((*got)[i], (*want)[i], labels)) << i;
    }
  }
  // The Engine's entry keeps what a summary holds.
  const auto listed = tavrine::net::decode_container_list("[" + engine_entry + "]");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const auto& c = listed->front();
  EXPECT_EQ(c.id, "abc");
  EXPECT_EQ(c.names, std::vector<std::string>{"/prog-1"});
  EXPECT_EQ(c.state, "running");
  EXPECT_EQ(c.created, 1700000000);
  EXPECT_EQ(c.labels, (std::map<std::string, std::string>{{"velquor.program", "p1"}, {"x", "y"}}));
  EXPECT_EQ(c.image, "img:1");
  EXPECT_EQ(c.status, "Up 2 hours");
}

TEST(DockerClient, MissingSocketIsAClearError) {
  const std::string path = "/nonexistent-dir/docker.sock";
  auto c = DockerClient::for_socket(path);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, DockerError::Kind::Socket);
  EXPECT_NE(c.error().message.find(path), std::string::npos) << c.error().message;

  ::setenv("DOCKER_HOST", ("unix://" + path).c_str(), 1);
  auto e = DockerClient::from_env();
  ::unsetenv("DOCKER_HOST");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find(path), std::string::npos);

  // A socket that vanished after the client was built.
  run_io([&]() -> asio::awaitable<void> {
    DockerClient gone(path);
    auto r = co_await gone.list_containers();
    EXPECT_FALSE(r.ok());
    if (r) co_return;
    EXPECT_EQ(r.error().kind, DockerError::Kind::Transport);
    EXPECT_NE(r.error().message.find("cannot connect to the Docker Engine at " + path), std::string::npos)
        << r.error().message;
  });
}

TEST(DockerClient, UsesOurVersionWhenTheEngineHasItAndTheEnginesOtherwise) {
  struct Case {
    std::string engine;  // "" when the Engine names none
    std::string expect;
  };
  const std::vector<Case> cases = {{"1.41", "1.41"}, {"1.53", "1.53"}, {"1.60", "1.53"}, {"2.1", "1.53"}, {"", "1.24"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.engine);
    run_io([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
        if (req.target() == "/_ping") return {ping_reply(k.engine)};
        return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"};
      });
      DockerClient c(engine.path.string());
      tavrine::net::ListContainersOptions opts{.all = true, .label_filters = {"a=b c"}, .name_filters = {}};
      for (int i = 0; i < 2; ++i) {
        auto r = co_await c.list_containers(opts);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detailed());
      }
      const auto seen = engine.seen();
      // One ping, then the versioned calls, with encoded query values.
      EXPECT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen.at(0), std::string("/_ping"));
      EXPECT_EQ(seen.at(1), "/v" + k.expect +
                                "/containers/json?all=true&filters=%7B%22label%22%3A%5B%22a%3Db%20c%22%5D%7D");
    });
  }
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto&) -> std::vector<std::string> { return {ping_reply("one.two")}; });
    DockerClient c(engine.path.string());
    auto r = co_await c.api_version();
    EXPECT_FALSE(r.ok());
    if (!r) {
      EXPECT_EQ(r.error().kind, DockerError::Kind::Decode);
    }
  });
}

TEST(DockerClient, AnAnswerThatNeverComesTimesOut) {
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
      if (req.target() == "/_ping") return {ping_reply("1.41")};
      return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[", "<stall>"};
    });
    DockerClient c(engine.path.string(), 300ms);
    auto r = co_await c.list_containers();
    EXPECT_FALSE(r.ok());
    if (r) co_return;
    EXPECT_EQ(r.error().kind, DockerError::Kind::Timeout) << r.error().detailed();
  });
}

// Several exchanges time out at once on the multi-threaded run time, in the
// head and in the body: each deadline closes only its own connection, on
// that connection's strand, never while its reader runs on another thread.
TEST(DockerClient, ManyTimeOutsAtOnceStayOnTheirConnections) {
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
      if (req.target() == "/_ping") return {ping_reply("1.41")};
      if (req.target().find("/json") != std::string::npos) return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[", "<stall>"};
      return {"HTTP/1.1 200 OK\r\nContent-", "<stall>"};
    });
    DockerClient c(engine.path.string(), 100ms);
    std::atomic<int> timeouts{0}, finished{0};
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        DockerRequest req;
        req.path = i % 2 ? "/containers/json" : "/info";
        auto r = co_await c.request(std::move(req));
        if (!r && r.error().kind == DockerError::Kind::Timeout) ++timeouts;
        ++finished;
      }, asio::detached);
    }
    asio::steady_timer t(ex);
    for (int i = 0; i < 500 && finished < 8; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(timeouts, 8);
  });
}

// Frames taken from the stream's buffer while reads go on: frames far larger
// than one read, one beyond the 1 MiB piece size (two pieces), empty frames
// skipped, and the end after the last frame.
TEST(DockerClient, PeekedFramesComeWholeAcrossReads) {
  auto frame = [](char stream, const std::string& data) {
    std::string h(8, '\0');
    h[0] = stream;
    const auto n = static_cast<std::uint32_t>(data.size());
    h[4] = static_cast<char>(n >> 24);
    h[5] = static_cast<char>(n >> 16);
    h[6] = static_cast<char>(n >> 8);
    h[7] = static_cast<char>(n);
    return h + data;
  };
  std::string big(200 * 1024, 'b'), huge(1536 * 1024, 'h');
  for (std::size_t i = 0; i < huge.size(); i += 4096) huge[i] = static_cast<char>('0' + (i / 4096) % 10);
  const std::string body = frame(1, "one\n") + frame(2, big) + frame(1, "") + frame(1, huge) + frame(2, "last");
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
      if (req.target() == "/_ping") return {ping_reply("1.41")};
      std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"};
      for (std::size_t i = 0; i < body.size(); i += 100 * 1000) pieces.push_back(body.substr(i, 100 * 1000));
      return pieces;
    });
    DockerClient c(engine.path.string());
    DockerRequest logs{.method = "GET", .path = "/containers/x/logs", .query = {}, .headers = {}, .body = {}, .versioned = true};
    auto l = co_await c.request_stream(logs);
    EXPECT_TRUE(l.ok());
    if (!l) co_return;
    std::vector<std::pair<int, std::string>> got;
    bool ended = false;
    while (!ended) {
      auto peek = l->peek_log_frame();
      EXPECT_TRUE(peek.ok());
      if (!peek) co_return;
      switch (peek->kind) {
        case tavrine::net::LogFramePeek::Kind::Frame: got.emplace_back(static_cast<int>(peek->stream), std::string(peek->data)); break;
        case tavrine::net::LogFramePeek::Kind::End: ended = true; break;
        case tavrine::net::LogFramePeek::Kind::More: {
          auto more = co_await l->read_more();
          EXPECT_TRUE(more.ok());
          if (!more) co_return;
          break;
        }
      }
    }
    EXPECT_EQ(l->buffered(), 0u);
    const std::vector<std::pair<int, std::string>> want = {
        {1, "one\n"}, {2, big}, {1, huge.substr(0, 1024 * 1024)}, {1, huge.substr(1024 * 1024)}, {2, "last"}};
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  });
}

TEST(DockerClient, StreamsReadJsonLinesAndFramesAcrossChunkBoundaries) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pull progress: JSON objects split at odd places, CRLF line ends, a blank line, an error at the end.
  const std::string progress =
      "{\"status\":\"Pulling from x\"}\r\n\r\n{\"status\":\"Downloading\",\"progress\":\"[=>  ]\"}\n"
      "{\"errorDetail\":{\"message\":\"denied\"},\"error\":\"denied\"}";
  // Log frames: stdout "a\n", stderr "bb\n", stdout empty, stdout "c".
  const std::string frames = std::string("\x01\0\0\0\0\0\0\x02" "a\n", 10) + std::string("\x02\0\0\0\0\0\0\x03" "bb\n", 11) +
                             std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\x01" "c", 9);
  auto split = [&](const std::string& body) {
    std::vector<std::string> pieces{head};
    for (std::size_t i = 0; i < body.size(); i += 5) pieces.push_back(chunk(body.substr(i, 5)));
    pieces.push_back("0\r\n\r\n");
    return pieces;
  };
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
      if (req.target() == "/_ping") return {ping_reply("1.41")};
      if (req.target().find("/images/create") != std::string::npos) return split(progress);
      if (req.target().find("/truncated") != std::string::npos)
        return {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", std::string("\x01\0\0\0\0\0", 6)};
      return split(frames);
    });
    DockerClient c(engine.path.string());
    DockerRequest pull{.method = "POST", .path = "/images/create", .query = {{"fromImage", "reg/x:1"}}, .headers = {{"X-Registry-Auth", "e30="}}, .body = {}, .versioned = true};
    auto s = co_await c.request_stream(pull);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    std::vector<nlohmann::json> got;
    for (;;) {
      auto j = co_await s->read_json();
      EXPECT_TRUE(j.ok());
      if (!j || !*j) break;
      got.push_back(**j);
    }
    EXPECT_EQ(got.size(), 3u);
    if (got.size() == 3) {
      EXPECT_EQ(got[1]["progress"].get<std::string>(), std::string("[=>  ]"));
      EXPECT_EQ(got[2]["error"].get<std::string>(), std::string("denied"));
    }

    DockerRequest logs{.method = "GET", .path = "/containers/x/logs", .query = {}, .headers = {}, .body = {}, .versioned = true};
    auto l = co_await c.request_stream(logs);
    EXPECT_TRUE(l.ok());
    if (!l) co_return;
    std::vector<std::pair<int, std::string>> fr;
    for (;;) {
      auto f = co_await l->read_log_frame();
      EXPECT_TRUE(f.ok());
      if (!f || !*f) break;
      fr.emplace_back(static_cast<int>((*f)->stream), (*f)->data);
    }
    const std::vector<std::pair<int, std::string>> want = {{1, "a\n"}, {2, "bb\n"}, {1, "c"}};
    EXPECT_EQ(fr, want);

    DockerRequest cut{.method = "GET", .path = "/truncated", .query = {}, .headers = {}, .body = {}, .versioned = true};
    auto t = co_await c.request_stream(cut);
    EXPECT_TRUE(t.ok());
    if (!t) co_return;
    auto f = co_await t->read_log_frame();
    EXPECT_FALSE(f.ok());
    if (!f) {
      EXPECT_EQ(f.error().kind, DockerError::Kind::Decode) << f.error().detailed();
    }
  });
}

TEST(DockerClient, ErrorAnswersAndBadRequestsAreClearErrors) {
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
      if (req.target() == "/_ping") return {ping_reply("1.41")};
      if (req.target().find("/moved") != std::string::npos)
        return {"HTTP/1.1 301 Moved Permanently\r\nLocation: /_ping\r\nContent-Length: 0\r\n\r\n"};
      if (req.target().find("/plain") != std::string::npos)
        return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\nboom boom"};
      return {"HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 26\r\n\r\n{\"message\":\"in use: x y\"}\n"};
    });
    DockerClient c(engine.path.string());
    DockerRequest start{.method = "POST", .path = "/containers/x/start", .query = {}, .headers = {}, .body = {}, .versioned = true};
    auto a = co_await c.request(start);
    EXPECT_FALSE(a.ok());
    if (!a) {
      EXPECT_EQ(a.error().status, 409);
      EXPECT_EQ(a.error().message, std::string("in use: x y"));
      EXPECT_EQ(a.error().detailed(), std::string("DockerError { kind: Status, status: 409, message: \"in use: x y\" }"));
    }
    DockerRequest plain{.method = "GET", .path = "/plain", .query = {}, .headers = {}, .body = {}, .versioned = true};
    auto b = co_await c.request_stream(plain);
    EXPECT_FALSE(b.ok());
    if (!b) {
      EXPECT_EQ(b.error().to_string(), std::string("Docker responded with status code 500: boom boom"));
    }
    DockerRequest moved{.method = "GET", .path = "/moved", .query = {}, .headers = {}, .body = {}, .versioned = true};
    auto m = co_await c.request(moved);
    EXPECT_FALSE(m.ok());
    if (!m) {
      EXPECT_EQ(m.error().to_string(), std::string("Docker responded with status code 301: Moved Permanently"));
    }
    // Requests that could change the target or the headers are refused before sending.
    const std::vector<DockerRequest> bad = {
        {.method = "GET", .path = "containers/json", .query = {}, .headers = {}, .body = {}, .versioned = true},
        {.method = "GET", .path = "/a?b", .query = {}, .headers = {}, .body = {}, .versioned = true},
        {.method = "GET", .path = "/a\r\nX: y", .query = {}, .headers = {}, .body = {}, .versioned = true},
        {.method = "GE T", .path = "/a", .query = {}, .headers = {}, .body = {}, .versioned = true},
        {.method = "GET", .path = "/a", .query = {}, .headers = {{"X-A", "v\r\nInjected: 1"}}, .body = {}, .versioned = true},
        {.method = "POST", .path = "/a", .query = {}, .headers = {}, .body = nlohmann::json("\xff"), .versioned = true},
    };
    for (const auto& r : bad) {
      auto x = co_await c.request(r);
      EXPECT_FALSE(x.ok());
      if (!x) {
        EXPECT_EQ(x.error().kind, DockerError::Kind::Request) << x.error().detailed();
      }
    }
    const auto seen = engine.seen();
    EXPECT_EQ(seen.size(), 4u);  // the ping and the three answered calls only
  });
}

// ---- progress streams: a stall limit, only there ----

namespace {

const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

DockerRequest pull_request() {
  return {.method = "POST", .path = "/images/create", .query = {{"fromImage", "reg/x:1"}}, .headers = {}, .body = {},
          .versioned = true};
}

}  // namespace

// The Engine answers a pull, then its registry stops sending: the read that
// waits for more fails with the time-out once nothing arrived for the limit,
// wherever the stream stopped. (Without a limit the stream would go on after
// the 30 s silence and end normally.)
TEST(DockerClient, AProgressStreamThatStallsFailsWithTheTimeOut) {
  const std::string line1 = "{\"status\":\"Pulling from x\"}\n";
  const std::string line2 = "{\"status\":\"Downloading\"}\n";
  struct Case {
    const char* name;
    std::vector<std::string> body;  // after the head
    std::size_t lines_before;       // read before the stall
  };
  const std::vector<Case> cases = {
      {"right after the head", {"<stall>", chunk(line1), chunk(line2), "0\r\n\r\n"}, 0},
      {"after a line", {chunk(line1), "<stall>", chunk(line2), "0\r\n\r\n"}, 1},
      {"inside a line", {chunk(line1), chunk(line2.substr(0, 7)), "<stall>", chunk(line2.substr(7)), "0\r\n\r\n"}, 1},
      {"inside a chunk", {chunk(line1), chunk(line2).substr(0, 7), "<stall>", chunk(line2).substr(7), "0\r\n\r\n"}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    run_io([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
        if (req.target() == "/_ping") return {ping_reply("1.41")};
        std::vector<std::string> pieces{kChunkedHead};
        pieces.insert(pieces.end(), k.body.begin(), k.body.end());
        return pieces;
      });
      DockerClient c(engine.path.string(), DockerClient::kAnswerTimeout, 300ms);
      auto s = co_await c.request_progress(pull_request());
      EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().detailed());
      if (!s) co_return;
      std::size_t lines = 0;
      for (;;) {
        auto j = co_await s->read_json();
        if (!j) {
          EXPECT_EQ(j.error().kind, DockerError::Kind::Timeout) << j.error().detailed();
          EXPECT_EQ(j.error().message, std::string("Docker Engine sent nothing on the progress stream for 300 ms"));
          break;
        }
        EXPECT_TRUE(*j) << "the stream ended without the stall being noticed";
        if (!*j) break;
        ++lines;
      }
      EXPECT_EQ(lines, k.lines_before);
    });
  }
}

// Bytes that keep coming, each well within the limit, keep a pull going for
// longer than the limit in all; the same silence that ends a progress stream
// leaves a followed log stream (a quiet program) alone.
TEST(DockerClient, OnlySilenceEndsAStreamAndOnlyAProgressStream) {
  run_io([&]() -> asio::awaitable<void> {
    constexpr int kSteps = 15;  // kSteps pauses: longer in all than the limit
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
      if (req.target() == "/_ping") return {ping_reply("1.41")};
      std::vector<std::string> pieces{kChunkedHead};
      if (req.target().find("/images/create") != std::string::npos) {
        for (int i = 0; i < kSteps; ++i) {
          pieces.push_back(chunk("{\"progress\":\"" + std::to_string(i) + "\"}\n"));
          pieces.push_back("<pause>");
        }
      } else {  // a log stream that stays quiet for six pauses
        pieces.push_back(chunk(std::string("\x01\0\0\0\0\0\0\x02" "a\n", 10)));
        for (int i = 0; i < 6; ++i) pieces.push_back("<pause>");
        pieces.push_back(chunk(std::string("\x01\0\0\0\0\0\0\x02" "b\n", 10)));
      }
      pieces.push_back("0\r\n\r\n");
      return pieces;
    });
    DockerClient steady(engine.path.string(), DockerClient::kAnswerTimeout, kPause * kSteps * 2 / 3);
    auto p = co_await steady.request_progress(pull_request());
    EXPECT_TRUE(p.ok());
    if (!p) co_return;
    int lines = 0;
    for (;;) {
      auto j = co_await p->read_json();
      EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().detailed());
      if (!j || !*j) break;
      EXPECT_EQ((**j)["progress"], std::to_string(lines));
      ++lines;
    }
    EXPECT_EQ(lines, kSteps);

    DockerClient strict(engine.path.string(), DockerClient::kAnswerTimeout, kPause * 2);
    DockerRequest logs{.method = "GET", .path = "/containers/x/logs", .query = {{"follow", "true"}}, .headers = {}, .body = {}, .versioned = true};
    auto l = co_await strict.request_stream(logs);
    EXPECT_TRUE(l.ok());
    if (!l) co_return;
    std::string text;
    for (;;) {
      auto f = co_await l->read_log_frame();
      EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().detailed());
      if (!f || !*f) break;
      text += (*f)->data;
    }
    EXPECT_EQ(text, std::string("a\nb\n"));
    // The same silence on a progress stream.
    auto quiet = co_await strict.request_progress(logs);
    EXPECT_TRUE(quiet.ok());
    if (!quiet) co_return;
    auto first = co_await quiet->read_log_frame();
    EXPECT_TRUE(first.ok() && *first);
    auto second = co_await quiet->read_log_frame();
    EXPECT_FALSE(second.ok());
    if (!second) {
      EXPECT_EQ(second.error().kind, DockerError::Kind::Timeout) << second.error().detailed();
    }
  });
}

// Both pull loops, the manager's and the credentialed one, read the Engine's
// progress under the client's stall limit.
TEST(DockerClient, BothPullsFailWhenTheEngineStopsSending) {
  namespace docker = tavrine::parts::deploy::docker;
  namespace reg = tavrine::parts::deploy::registry;
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeEngine engine(ex, [&](const auto& req) -> std::vector<std::string> {
      if (req.target() == "/_ping") return {ping_reply("1.41")};
      return {kChunkedHead, chunk("{\"status\":\"Pulling from x\"}\n"), "<stall>", "0\r\n\r\n"};
    });
    docker::DockerManager manager(DockerClient(engine.path.string(), DockerClient::kAnswerTimeout, 300ms));
    auto a = co_await manager.pull_image("x:1", "reg.example/", "user", "password");
    EXPECT_FALSE(a.ok());
    if (!a) {
      EXPECT_EQ(a.error().kind, DockerError::Kind::Timeout) << a.error().detailed();
    }
    auto b = co_await manager.pull_image_reference("reg.example/x:1", std::nullopt);
    EXPECT_FALSE(b.ok());
    if (!b) {
      EXPECT_EQ(b.error().kind, DockerError::Kind::Timeout) << b.error().detailed();
    }
    reg::RegistryCredentials credentials;
    credentials.username = "user";
    credentials.password = "password";
    credentials.serveraddress = "reg.example";
    auto c = co_await manager.pull_image_reference("reg.example/x:1", credentials);
    EXPECT_FALSE(c.ok());
    if (!c) {
      EXPECT_EQ(c.error().kind, DockerError::Kind::Timeout) << c.error().detailed();
    }
    int pulls = 0;
    for (const auto& target : engine.seen()) pulls += target.find("/images/create?") != std::string::npos;
    EXPECT_EQ(pulls, 3);
  });
}

}  // namespace test_docker_client
