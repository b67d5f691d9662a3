#pragma once
// A small WebSocket server for the channel tests, on its own thread.
//
// The first path segment picks a connection's behaviour, the second names it:
//   /echo/<name>    reads every frame (answering pings), records text frames
//                   and answers each with a receipt text frame
//   /binary/<name>  sends one binary frame first, then behaves like echo
//   /silent/<name>  completes the handshake and then drains the TCP stream
//                   without ever answering: no pong, no receipt
// A second port accepts TCP connections and never answers the handshake.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace channel_test {

class WsTestServer {
 public:
  using tcp = boost::asio::ip::tcp;
  using Ws = boost::beast::websocket::stream<tcp::socket>;

  WsTestServer()
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        hang_acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    boost::asio::co_spawn(io_, hang_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WsTestServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& mode, const std::string& name) const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/" + mode + "/" + name +
           "?token=secret-" + name;
  }
  std::string hanging_url(const std::string& name) const {
    return "ws://127.0.0.1:" + std::to_string(hang_acceptor_.local_endpoint().port()) + "/echo/" + name +
           "?token=secret-" + name;
  }

  std::vector<std::string> texts(const std::string& name) const {
    std::lock_guard l(m_);
    auto it = conns_.find(name);
    return it == conns_.end() ? std::vector<std::string>{} : it->second->texts;
  }
  int connections(const std::string& name) const {
    std::lock_guard l(m_);
    return static_cast<int>(opened_.count(name) ? opened_.at(name) : 0);
  }
  bool closed(const std::string& name) const {
    std::lock_guard l(m_);
    auto it = conns_.find(name);
    return it != conns_.end() && it->second->closed;
  }
  int hanging_connections() const { return hanging_.load(); }

  enum class Frame { Text, Binary, Pong };

  // The server sends one frame on the named connection. Frames sent this way
  // go out one after another, in call order.
  void send(const std::string& name, Frame kind, std::string payload) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard l(m_);
      auto it = conns_.find(name);
      if (it == conns_.end()) return;
      c = it->second;
    }
    boost::asio::post(io_, [this, c, kind, payload = std::move(payload)]() mutable {
      c->out.emplace_back(kind, std::move(payload));
      if (c->writing) return;
      c->writing = true;
      boost::asio::co_spawn(io_, write_loop(c), boost::asio::detached);
    });
  }
  void speak(const std::string& name, std::string text) { send(name, Frame::Text, std::move(text)); }

 private:
  struct Conn {
    std::unique_ptr<Ws> ws;
    std::vector<std::string> texts;
    bool closed = false;
    // Frames waiting for send()'s writer; touched on the server's thread only.
    std::deque<std::pair<Frame, std::string>> out;
    bool writing = false;
  };

  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
    try {
      while (!c->out.empty()) {
        auto [kind, payload] = std::move(c->out.front());
        c->out.pop_front();
        if (kind == Frame::Pong) {
          co_await c->ws->async_pong(boost::beast::websocket::ping_data(payload), boost::asio::use_awaitable);
        } else {
          c->ws->text(kind == Frame::Text);
          co_await c->ws->async_write(boost::asio::buffer(payload), boost::asio::use_awaitable);
        }
      }
    } catch (const std::exception&) {
      c->out.clear();
    }
    c->writing = false;
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, session(std::move(s)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> hang_loop() {
    std::vector<tcp::socket> held;
    for (;;) {
      held.push_back(co_await hang_acceptor_.async_accept(boost::asio::use_awaitable));
      ++hanging_;
    }
  }

  boost::asio::awaitable<void> session(tcp::socket socket) {
    namespace http = boost::beast::http;
    auto c = std::make_shared<Conn>();
    c->ws = std::make_unique<Ws>(std::move(socket));
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    std::string mode, name;
    try {
      co_await http::async_read(c->ws->next_layer(), buffer, req, boost::asio::use_awaitable);
      co_await c->ws->async_accept(req, boost::asio::use_awaitable);
      std::string target(req.target());
      target = target.substr(0, target.find('?'));
      const auto slash = target.find('/', 1);
      mode = target.substr(1, slash - 1);
      name = target.substr(slash + 1);
      {
        std::lock_guard l(m_);
        conns_[name] = c;
        ++opened_[name];
      }
      if (mode == "silent") {
        char sink[4096];
        for (;;) co_await c->ws->next_layer().async_read_some(boost::asio::buffer(sink), boost::asio::use_awaitable);
      }
      if (mode == "binary") {
        c->ws->binary(true);
        co_await c->ws->async_write(boost::asio::buffer(std::string("\x01\x02")), boost::asio::use_awaitable);
      }
      for (int n = 0;; ++n) {
        boost::beast::flat_buffer frame;
        co_await c->ws->async_read(frame, boost::asio::use_awaitable);
        if (!c->ws->got_text()) continue;
        {
          std::lock_guard l(m_);
          c->texts.push_back(boost::beast::buffers_to_string(frame.data()));
        }
        c->ws->text(true);
        const std::string receipt = R"({"result":"ok","messageId":")" + std::to_string(n) + R"("})";
        co_await c->ws->async_write(boost::asio::buffer(receipt), boost::asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    std::lock_guard l(m_);
    c->closed = true;
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::acceptor hang_acceptor_;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  std::map<std::string, int> opened_;
  std::atomic<int> hanging_{0};
};

}  // namespace channel_test
