#pragma once
// The running containers with their labels as the Engine lists them, keeping
// apart a container without a label map and one with an empty map.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/docker_client.hpp"

namespace tavrine::web_server {

struct ListedContainer {
  std::vector<std::string> names;  // as the Engine gives them, with "/"
  std::optional<std::map<std::string, std::string>> labels;
};

// GET /containers/json (running containers only), in the Engine's order.
boost::asio::awaitable<net::DockerResult<std::vector<ListedContainer>>> list_running_containers(net::DockerClient& client);

}  // namespace tavrine::web_server
