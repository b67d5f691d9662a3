#include <utility>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_server_stream_impl.hpp"

namespace vqtest::ws_server_stream_impl {

boost::asio::awaitable<std::unique_ptr<ServerWebSocket>> accept_tls(boost::asio::ip::tcp::socket socket,
                                                                    boost::asio::ssl::context& tls) {
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  auto ws = std::make_unique<ServerWebSocketOver<Tls>>(std::move(socket), tls);
  co_await ws->stream().next_layer().async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
  co_await ws->stream().async_accept(boost::asio::use_awaitable);
  co_return std::unique_ptr<ServerWebSocket>(std::move(ws));
}

}  // namespace vqtest::ws_server_stream_impl
