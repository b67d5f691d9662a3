#pragma once
// The local web server: plain HTTP/1.1 on the configured port, serving the
// launcher page, /apps, /state and the header logo.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "parts/cc/cc_global.hpp"
#include "web_server/http.hpp"

namespace tavrine::web_server {

// Limits that keep slow or abusive clients from holding the server.
struct ServerLimits {
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);  // request line and headers
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);    // keep-alive wait for the next request
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);   // writing one answer
  std::chrono::steady_clock::duration chunk_timeout = std::chrono::seconds(30);   // each wait for a piece of a body
  std::chrono::steady_clock::duration drain_time = std::chrono::seconds(2);       // reading what follows an early answer
  std::size_t max_connections = 64;
  std::size_t header_limit = 16 * 1024;
};

class WebServer {
 public:
  WebServer(boost::asio::ip::tcp::endpoint addr, parts::cc::cc_global::ConnectionMode connection_mode,
            ServerLimits limits = {});

  const boost::asio::ip::tcp::endpoint addr;
  const parts::cc::cc_global::ConnectionMode connection_mode;
  const ServerLimits limits;
  // Called with the bound port once the server listens (tests bind port 0).
  std::function<void(std::uint16_t)> on_listening;

  // Binds `addr` and serves until serving fails; logs why it ends.
  static boost::asio::awaitable<void> start(std::shared_ptr<WebServer> server);

  // Routes one request; every failure becomes an answer.
  static boost::asio::awaitable<Response> handle_request(std::shared_ptr<WebServer> server, const Request& request,
                                                         BodySource& body);

  std::atomic<std::size_t> active_connections{0};
};

}  // namespace tavrine::web_server
