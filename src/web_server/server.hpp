#pragma once
// The local web server: plain HTTP/1.1 on the configured port, serving the
// launcher page, /apps, /state and the header logo.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/cc_global.hpp"
#include "web_server/http.hpp"

namespace tavrine::web_server {

// What one request (its headers and body together) may take of the time
// spent waiting for the client. After the grace it must have come at this
// average rate at least, and it never takes longer than the cap: a slow
// client cannot hold a connection for long, while a 10 MiB upload at LAN
// speed (seconds) meets neither limit.
inline constexpr std::chrono::steady_clock::duration kRequestGrace = std::chrono::seconds(10);
inline constexpr std::uint64_t kRequestMinRate = 16 * 1024;  // bytes per second
inline constexpr std::chrono::steady_clock::duration kRequestCap = std::chrono::seconds(120);
// Connections served at once, and of those from one client address: a single
// client can never take them all.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;

// Limits that keep slow or abusive clients from holding the server.
struct ServerLimits {
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);  // request line and headers
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);    // keep-alive wait for the next request
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);   // writing one answer
  std::chrono::steady_clock::duration chunk_timeout = std::chrono::seconds(30);   // each wait for a piece of a body
  std::chrono::steady_clock::duration drain_time = std::chrono::seconds(2);       // reading what follows an early answer
  std::chrono::steady_clock::duration request_grace = kRequestGrace;
  std::uint64_t request_min_rate = kRequestMinRate;  // 0: no rate is asked for
  std::chrono::steady_clock::duration request_cap = kRequestCap;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_address = kMaxConnectionsPerAddress;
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

  // Connections being served (read them on the io thread).
  std::size_t active_connections = 0;

  // Takes a connection slot for a client address; false when that address
  // already holds its share. Every true is matched by one release.
  bool admit_address(const boost::asio::ip::address& address);
  void release_address(const boost::asio::ip::address& address);

 private:
  std::map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace tavrine::web_server
