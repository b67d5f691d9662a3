// The web server's limits against slow and abusive clients, in process with
// short time limits: stalled bodies, slow headers, idle keep-alive
// connections and the connection cap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "parts/assets/store.hpp"
#include "web_server/server.hpp"

namespace test_web_server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrine::web_server::ServerLimits;
using tavrine::web_server::WebServer;
using tavrine::parts::cc::cc_global::Mode;

namespace {

class Client {
 public:
  // `from`: the local address to connect from (any loopback address works).
  explicit Client(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &l.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or the 10 s receive limit).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the server closed the connection without answering.
  bool closed_silently() { return read_all().empty(); }

 private:
  int fd_ = -1;
};

class WebServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vq-web-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("VELQUOR_ASSETS_DIR", dir_.c_str(), 1);
  }
  void start(ServerLimits limits) {
    auto mode = tavrine::runtime::make_shared_guarded<Mode>(Mode::Online);
    server_ = std::make_shared<WebServer>(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), mode, limits);
    std::promise<std::uint16_t> bound;
    server_->on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    asio::co_spawn(io_, WebServer::start(server_), asio::detached);
    // One io thread, as in the agent.
    threads_.emplace_back([this] { io_.run(); });
    port_ = bound.get_future().get();
  }
  // The server's count of open connections, read on its io thread.
  std::size_t connections() {
    std::promise<std::size_t> count;
    asio::post(io_, [&] { count.set_value(server_->active_connections); });
    return count.get_future().get();
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    ::unsetenv("VELQUOR_ASSETS_DIR");
    fs::remove_all(dir_);
  }
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".upload.", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  static std::string png_head() {
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 29);
    return s + std::string(300 * 1024, '\0');  // past the head, so a temporary file exists
  }

  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<WebServer> server_;
  std::uint16_t port_ = 0;
  fs::path dir_;
};

TEST_F(WebServerLimits, StalledUploadIsAnswered408AndLeavesNoTemporaryFile) {
  ServerLimits l;
  l.chunk_timeout = 500ms;
  start(l);
  Client c(port_);
  const std::string head = png_head();
  c.send("POST /device-assets/header-logo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(head.size() * 2) +
         "\r\n\r\n" + head);
  const std::string answer = c.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_NE(answer.find("\r\n\r\nUpload timed out"), std::string::npos);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WebServerLimits, SlowHeadersAndIdleConnectionsAreClosed) {
  ServerLimits l;
  l.header_timeout = 300ms;
  l.idle_timeout = 300ms;
  start(l);
  {
    Client slow(port_);
    slow.send("GET / HTTP/1.1\r\nHost:");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closed_silently());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    Client idle(port_);
    idle.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string all = idle.read_all();  // the answer, then the close after the idle limit
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(all.find("{\"state\":\"online\"}"), std::string::npos);
  }
}

TEST_F(WebServerLimits, ConnectionsOverTheCapAreClosed) {
  ServerLimits l;
  l.max_connections = 2;
  l.header_timeout = 3s;
  start(l);
  auto a = std::make_unique<Client>(port_);
  auto b = std::make_unique<Client>(port_);
  // Both are counted once the server has accepted them.
  for (int i = 0; i < 200 && connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connections(), 2u);
  {
    Client third(port_);
    third.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(third.closed_silently());
  }
  a.reset();
  b.reset();
  for (int i = 0; i < 500 && connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  Client next(port_);
  next.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(next.read_all().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

struct RequestLimitCase {
  const char* what;
  std::chrono::milliseconds grace;
  std::uint64_t min_rate;
  std::chrono::milliseconds cap;
  std::string target;
  std::size_t step;                // bytes sent each 50 ms after the first bytes
  std::string answer;              // the status line expected
};

// A client that keeps every read short of the per-read limit but sends too
// little, or for too long, is answered and closed by the whole-request
// limits; one that sends at once is not held up by them. Without them the
// trickle would go on past the client's 10 s receive limit and no answer
// would come.
TEST_F(WebServerLimits, WholeRequestLimitsCutSlowRequests) {
  const std::vector<RequestLimitCase> cases = {
      {"upload below the minimum rate", 1s, 16 * 1024, 60s, "/device-assets/header-logo", 1,
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"small body of another route below the rate", 1s, 16 * 1024, 60s, "/state", 1, "HTTP/1.1 200 OK\r\n"},
      {"upload at the rate but past the cap", 1s, 64, 2s, "/device-assets/header-logo", 100,
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"upload sent at once", 1s, 16 * 1024, 5s, "/device-assets/header-logo", 0, "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits l;
    l.request_grace = c.grace;
    l.request_min_rate = c.min_rate;
    l.request_cap = c.cap;
    l.drain_time = 200ms;
    start(l);  // a server of its own for each case's limits
    const std::string head = png_head();
    const std::string body = c.step == 0 ? head : head.substr(0, 40);
    const std::size_t declared = c.step == 0 ? head.size() : (c.target == "/state" ? 1000 : 1000000);
    Client client(port_);
    client.send("POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) +
                "\r\n\r\n" + body);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (int i = 0; c.step > 0 && !stop && i < 400; ++i) {
        std::this_thread::sleep_for(50ms);
        client.send(std::string(c.step, '\0'));
      }
    });
    const std::string answer = client.read_all();
    stop = true;
    trickle.join();
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer.substr(0, 200);
    if (c.step > 0) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WebServerLimits, OneAddressCannotTakeEveryConnection) {
  ServerLimits l;
  l.max_connections = 4;
  l.max_connections_per_address = 2;
  l.header_timeout = 5s;
  start(l);
  Client a(port_, "127.0.0.2");
  Client b(port_, "127.0.0.2");
  for (int i = 0; i < 200 && connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connections(), 2u);
  {
    Client third(port_, "127.0.0.2");
    third.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(third.closed_silently());
  }
  Client other(port_, "127.0.0.1");
  other.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.read_all().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(WebServerLimits, ClientThatNeverReadsIsDroppedAfterTheWriteLimit) {
  // A 10 MiB logo cannot fit in the socket buffers of a client that reads nothing.
  const fs::path logo = dir_ / "header-logo.png";
  { std::ofstream(logo, std::ios::binary) << std::string(10 * 1024 * 1024, 'p'); }
  tavrine::parts::assets::Manifest m{{"header-logo", {"png", "image/png", std::string(64, 'a'), 10 * 1024 * 1024, "t"}}};
  ASSERT_TRUE(tavrine::parts::assets::atomic_write(dir_ / "assets.json", tavrine::parts::assets::write_manifest(m)).ok());
  ServerLimits l;
  l.write_timeout = 300ms;
  start(l);
  Client c(port_);
  c.send("GET /device-assets/header-logo HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Had the write finished, the idle limit (30 s) would hold the connection well past this wait.
  for (int i = 0; i < 1000 && connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(connections(), 0u);
}

TEST_F(WebServerLimits, PortInUseEndsTheServerWithOneErrorLine) {
  start(ServerLimits{});
  auto mode = tavrine::runtime::make_shared_guarded<Mode>(Mode::Autonomous);
  auto second = std::make_shared<WebServer>(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), mode);
  std::promise<void> ended;
  asio::co_spawn(io_, WebServer::start(second), [&ended](std::exception_ptr) { ended.set_value(); });
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace

}  // namespace test_web_server
