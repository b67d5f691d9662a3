#pragma once
// One open channel, and the map the manager keeps them in.
#include <cstdint>
#include <deque>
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

  // The cloud answers every message it takes with one receipt, in the order
  // of the messages, and the message carries nothing to match the receipt
  // with. Counting both on one connection tells which lines the cloud has
  // taken: a delivered position waits here for the receipt of its batch's
  // last message.
  struct AwaitedReceipt {
    std::uint64_t messages;  // the count of messages sent, up to the batch's last
    std::string time;        // the batch's last line's time
  };
  std::uint64_t messages_sent = 0;
  std::uint64_t receipts = 0;
  std::deque<AwaitedReceipt> awaited;
  // Once a write failed partway or the cloud refused a message, the counts
  // no longer say which lines it took: no position comes from this
  // connection any more (its lines are sent again from the stored one).
  bool receipts_unreliable = false;
};

using SharedSocket = runtime::Shared<Socket>;
// Channel name to channel. Lock order: the map, then one channel.
using SocketMap = std::map<std::string, SharedSocket>;
using SharedSocketMap = runtime::Shared<SocketMap>;

SharedSocket make_socket(net::WebSocket connection, std::string program_id);

}  // namespace tavrine::channel_manager::sockets
