#pragma once
// ServerWebSocket over one kind of Beast stream; instantiated once per kind,
// each in its own file, so the two heavy instantiations compile in parallel.
#include <utility>

#include <boost/beast/websocket/stream.hpp>

#include "ws_server_stream.hpp"

namespace vqtest::ws_server_stream_impl {

template <class NextLayer>
class ServerWebSocketOver final : public ServerWebSocket {
 public:
  template <class... Args>
  explicit ServerWebSocketOver(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  boost::beast::websocket::stream<NextLayer>& stream() { return ws_; }

  boost::asio::any_io_executor get_executor() override { return ws_.get_executor(); }
  void text(bool on) override { ws_.text(on); }
  void binary(bool on) override { ws_.binary(on); }
  bool got_text() const override { return ws_.got_text(); }
  void control_callback(ControlCallback callback) override { ws_.control_callback(std::move(callback)); }

  boost::asio::awaitable<std::size_t> async_read(boost::beast::flat_buffer& buffer, Completion) override {
    co_return co_await ws_.async_read(buffer, boost::asio::use_awaitable);
  }
  boost::asio::awaitable<std::size_t> async_write(boost::asio::const_buffer data, Completion) override {
    co_return co_await ws_.async_write(data, boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> async_ping(boost::beast::websocket::ping_data payload, Completion) override {
    co_await ws_.async_ping(payload, boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> async_pong(boost::beast::websocket::ping_data payload, Completion) override {
    co_await ws_.async_pong(payload, boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> async_close(boost::beast::websocket::close_reason reason, Completion) override {
    co_await ws_.async_close(reason, boost::asio::use_awaitable);
  }

 private:
  boost::beast::websocket::stream<NextLayer> ws_;
};

// The TLS kind, in ws_server_stream_tls.cpp.
boost::asio::awaitable<std::unique_ptr<ServerWebSocket>> accept_tls(boost::asio::ip::tcp::socket socket,
                                                                    boost::asio::ssl::context& tls);

}  // namespace vqtest::ws_server_stream_impl
