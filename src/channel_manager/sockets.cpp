#include "channel_manager/sockets.hpp"

namespace tavrine::channel_manager::sockets {

SharedSocket make_socket(net::WebSocket connection, std::string program_id) {
  auto socket = runtime::make_shared_guarded<Socket>(Socket{std::move(connection), std::move(program_id), 0, 0, 0, {}, false});
  return socket;
}

}  // namespace tavrine::channel_manager::sockets
