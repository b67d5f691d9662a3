#include "ws_server_stream.hpp"

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "ws_server_stream_impl.hpp"

namespace vqtest {

boost::asio::awaitable<std::unique_ptr<ServerWebSocket>> ServerWebSocket::accept(boost::asio::ip::tcp::socket socket,
                                                                                 boost::asio::ssl::context* tls) {
  if (tls) co_return co_await ws_server_stream_impl::accept_tls(std::move(socket), *tls);
  auto ws = std::make_unique<ws_server_stream_impl::ServerWebSocketOver<boost::beast::tcp_stream>>(std::move(socket));
  co_await ws->stream().async_accept(boost::asio::use_awaitable);
  co_return std::unique_ptr<ServerWebSocket>(std::move(ws));
}

}  // namespace vqtest
