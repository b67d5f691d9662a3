#include "web_server/container_list.hpp"

namespace tavrine::web_server {

boost::asio::awaitable<net::DockerResult<std::vector<ListedContainer>>> list_running_containers(net::DockerClient& client) {
  net::DockerRequest req;
  req.path = "/containers/json";
  req.query = {{"all", "false"}, {"size", "false"}};
  auto answer = co_await client.request_json(std::move(req));
  if (!answer) co_return make_err(answer.error());
  const nlohmann::json& list = *answer;
  if (!list.is_array()) co_return make_err(net::DockerError{net::DockerError::Kind::Decode, 0, "container list is not an array"});
  std::vector<ListedContainer> out;
  for (const auto& c : list) {
    if (!c.is_object()) continue;
    ListedContainer item;
    if (auto n = c.find("Names"); n != c.end() && n->is_array())
      for (const auto& name : *n)
        if (name.is_string()) item.names.push_back(name.get<std::string>());
    if (auto l = c.find("Labels"); l != c.end() && l->is_object()) {
      item.labels.emplace();
      for (const auto& [k, v] : l->items())
        if (v.is_string()) item.labels->emplace(k, v.get<std::string>());
    }
    out.push_back(std::move(item));
  }
  co_return out;
}

}  // namespace tavrine::web_server
