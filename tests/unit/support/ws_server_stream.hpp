#pragma once
// The server's end of one WebSocket connection in the client's tests, over
// plain TCP or over TLS behind one interface. Beast's stream templates are
// then instantiated once, in ws_server_stream.cpp, rather than for every
// test's handler and both kinds of stream.
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>  // frame_type

namespace vqtest {

// The operations mirror Beast's websocket::stream, so handlers read as if
// they held the stream itself.
class ServerWebSocket {
 public:
  using Completion = boost::asio::use_awaitable_t<>;
  using ControlCallback = std::function<void(boost::beast::websocket::frame_type, boost::beast::string_view)>;

  // Takes a freshly accepted TCP connection through the TLS handshake (when
  // a context is given) and the WebSocket handshake.
  static boost::asio::awaitable<std::unique_ptr<ServerWebSocket>> accept(boost::asio::ip::tcp::socket socket,
                                                                         boost::asio::ssl::context* tls);

  virtual ~ServerWebSocket() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual void text(bool on) = 0;
  virtual void binary(bool on) = 0;
  virtual bool got_text() const = 0;
  virtual void control_callback(ControlCallback callback) = 0;

  virtual boost::asio::awaitable<std::size_t> async_read(boost::beast::flat_buffer& buffer, Completion) = 0;
  virtual boost::asio::awaitable<std::size_t> async_write(boost::asio::const_buffer data, Completion) = 0;
  virtual boost::asio::awaitable<void> async_ping(boost::beast::websocket::ping_data payload, Completion) = 0;
  virtual boost::asio::awaitable<void> async_pong(boost::beast::websocket::ping_data payload, Completion) = 0;
  virtual boost::asio::awaitable<void> async_close(boost::beast::websocket::close_reason reason, Completion) = 0;
};

}  // namespace vqtest
