#pragma once
// Servers on 127.0.0.1 for component tests. LoopbackListener accepts
// connections and hands each to the test's own code; LoopbackHttpServer, a
// tiny HTTP/1.1 server on it, records every request with its exact bytes and
// answers as the test's handler says (an answer, a connection held open
// without a word, or a connection closed at once).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vqtest {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as sent
  std::string body;

  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
    return nullptr;
  }
};

struct Reply {
  enum class Mode { Respond, Hang, Close };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  int status = 200;
  std::string body;
  Headers headers;
  Mode mode = Mode::Respond;

  Reply(int s = 200, std::string b = {}, Headers h = {}, Mode m = Mode::Respond)
      : status(s), body(std::move(b)), headers(std::move(h)), mode(m) {}
  static Reply hang() { return Reply(0, {}, {}, Mode::Hang); }
  static Reply close() { return Reply(0, {}, {}, Mode::Close); }
};

// Listens on a free port of 127.0.0.1 and serves each connection on a thread
// of its own; `serve` owns the socket it is given. stop() (or destruction)
// ends every wait in readable() and joins the threads.
class LoopbackListener {
 public:
  using Serve = std::function<void(int fd)>;

  explicit LoopbackListener(Serve serve, int backlog = 64) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, backlog) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { stop(); }

  void stop() {
    if (stop_.exchange(true)) return;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard l(m_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
  }

  bool stopping() const { return stop_.load(); }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until `fd` can be read; false once the listener stops.
  bool readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Reads until the request head's blank line: all that was read (the head
  // and any bytes after it), or nothing when the peer or the listener stops first.
  std::optional<std::string> read_head(int fd, std::size_t chunk = 4096) const {
    std::string data;
    std::vector<char> buf(chunk);
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (!readable(fd)) return std::nullopt;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return std::nullopt;
      data.append(buf.data(), static_cast<std::size_t>(n));
    }
    return data;
  }

  static void send_all(int fd, std::string_view text) {
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  void accept_loop() {
    while (readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(m_);
      workers_.emplace_back([this, fd] { serve_(fd); });
    }
  }

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> workers_;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {}

  int port() const { return listener_.port(); }
  std::string base_url() const { return listener_.base_url(); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
  }

  // A port on 127.0.0.1 where nothing listens.
  static int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  void serve(int fd) {
    auto data = listener_.read_head(fd, 65536);
    if (!data) return (void)::close(fd);
    const std::size_t head_end = data->find("\r\n\r\n");
    RecordedRequest req;
    const std::string head = data->substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) content_length = std::stoul(value);
    }
    std::string body = data->substr(head_end + 4);
    char buf[65536];
    while (body.size() < content_length) {
      if (!listener_.readable(fd)) return (void)::close(fd);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    req.body = body;
    {
      std::lock_guard l(m_);
      requests_.push_back(req);
    }
    const Reply reply = handler_(req);
    if (reply.mode == Reply::Mode::Hang) {
      while (!listener_.stopping()) ::usleep(10'000);
    } else if (reply.mode == Reply::Mode::Respond) {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
      LoopbackListener::send_all(fd, out);
    }
    ::close(fd);
  }

  Handler handler_;
  mutable std::mutex m_;
  std::vector<RecordedRequest> requests_;
  // Last: its threads start once everything they use is made, and end before it goes.
  LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

// Sets an environment variable for the life of the guard (tests run one at a time).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vqtest
