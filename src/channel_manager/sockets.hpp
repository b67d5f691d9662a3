#pragma once
// One open channel, and the map the manager keeps them in.
#include <cstdint>
#include <map>
#include <string>

#include "net/websocket.hpp"
#include "runtime/async_mutex.hpp"

namespace tavrine::channel_manager::sockets {

struct Socket {
  net::WebSocket connection;
  // The grant's program id: the program whose log lines go on this channel.
  std::string program_id;
  // Keep-alive pings sent since the last frame received on the channel.
  std::uint16_t pings_in_flight = 0;
};

using SharedSocket = runtime::Shared<Socket>;
// Channel name to channel. Lock order: the map, then one channel.
using SocketMap = std::map<std::string, SharedSocket>;
using SharedSocketMap = runtime::Shared<SocketMap>;

SharedSocket make_socket(net::WebSocket connection, std::string program_id);

}  // namespace tavrine::channel_manager::sockets
