#include "ws_server_stream.hpp"

#include <utility>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vqtest {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Over the bare socket: Beast's tcp_stream would add its timeout machinery to
// every operation's instantiation, and the tests' servers set no timeouts.
template <class NextLayer>
class ServerWebSocketOver final : public ServerWebSocket {
 public:
  template <class... Args>
  explicit ServerWebSocketOver(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& stream() { return ws_; }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }
  void text(bool on) override { ws_.text(on); }
  void binary(bool on) override { ws_.binary(on); }
  bool got_text() const override { return ws_.got_text(); }
  void control_callback(ControlCallback callback) override { ws_.control_callback(std::move(callback)); }

  asio::awaitable<std::size_t> async_read(beast::flat_buffer& buffer, Completion) override {
    co_return co_await ws_.async_read(buffer, asio::use_awaitable);
  }
  asio::awaitable<std::size_t> async_write(asio::const_buffer data, Completion) override {
    co_return co_await ws_.async_write(data, asio::use_awaitable);
  }
  asio::awaitable<void> async_ping(websocket::ping_data payload, Completion) override {
    co_await ws_.async_ping(payload, asio::use_awaitable);
  }
  asio::awaitable<void> async_pong(websocket::ping_data payload, Completion) override {
    co_await ws_.async_pong(payload, asio::use_awaitable);
  }
  asio::awaitable<void> async_close(websocket::close_reason reason, Completion) override {
    co_await ws_.async_close(reason, asio::use_awaitable);
  }

 private:
  websocket::stream<NextLayer> ws_;
};

}  // namespace

asio::awaitable<std::unique_ptr<ServerWebSocket>> ServerWebSocket::accept(asio::ip::tcp::socket socket,
                                                                          asio::ssl::context* tls) {
  if (tls) {
    auto ws = std::make_unique<ServerWebSocketOver<beast::ssl_stream<asio::ip::tcp::socket>>>(std::move(socket), *tls);
    co_await ws->stream().next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws->stream().async_accept(asio::use_awaitable);
    co_return std::unique_ptr<ServerWebSocket>(std::move(ws));
  }
  auto ws = std::make_unique<ServerWebSocketOver<asio::ip::tcp::socket>>(std::move(socket));
  co_await ws->stream().async_accept(asio::use_awaitable);
  co_return std::unique_ptr<ServerWebSocket>(std::move(ws));
}

}  // namespace vqtest
