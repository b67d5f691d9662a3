#include "parts/cc/program_logs/docker_access.hpp"

#include "parts/deploy/docker.hpp"
#include "util/log.hpp"

namespace tavrine::parts::cc::program_logs {

namespace asio = boost::asio;

std::string container_name(const net::ContainerSummary& summary) {
  if (summary.names.empty()) return {};
  std::string_view name = summary.names.front();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return std::string(name);
}

ContainerMap container_map(const std::vector<net::ContainerSummary>& containers) {
  ContainerMap out;
  for (const auto& c : containers) {
    if (c.names.empty() || !c.state) continue;
    auto name = container_name(c);
    if (out.contains(name)) continue;
    out.emplace(name, ContainerStatus{c.created, name, *c.state});
  }
  return out;
}

asio::awaitable<net::DockerResult<ContainerMap>> list_program_containers(std::string_view log_target) {
  // The listing is the Docker manager's, which reports its own failures.
  auto manager = deploy::docker::DockerManager::create();
  if (!manager) {
    log::error(log_target, "Failed to list containers: {}", manager.error().to_string());
    co_return make_err(manager.error());
  }
  auto listed = co_await manager->list_containers();
  if (!listed) co_return make_err(listed.error());
  ContainerMap out;
  for (auto& [name, status] : *listed)
    out.emplace(name, ContainerStatus{status.created, std::move(status.name), std::move(status.state)});
  co_return out;
}

asio::awaitable<net::DockerResult<RunState>> program_container_state(net::DockerClient& client,
                                                                    std::string_view program_id) {
  auto inspected = co_await client.inspect_container(program_id);
  if (!inspected) co_return make_err(inspected.error());
  if (inspected->running.value_or(false)) co_return RunState::Running;
  const auto& raw = inspected->raw;
  if (auto st = raw.find("State"); st != raw.end() && st->is_object()) {
    if (auto r = st->find("Restarting"); r != st->end() && r->is_boolean() && r->get<bool>())
      co_return RunState::Restarting;
  }
  co_return RunState::Stopped;
}

asio::awaitable<net::DockerResult<net::DockerStream>> open_program_log_stream(net::DockerClient& client,
                                                                             std::string_view program_id,
                                                                             std::int32_t since) {
  auto path = net::container_path(program_id, "/logs");
  if (!path) co_return make_err(path.error());
  net::DockerRequest req;
  req.path = std::move(*path);
  req.query = {{"follow", "true"},          {"stdout", "true"}, {"stderr", "true"}, {"timestamps", "true"},
               {"since", std::to_string(since)}, {"until", "0"},    {"tail", "all"}};
  co_return co_await client.request_stream(std::move(req));
}

}  // namespace tavrine::parts::cc::program_logs
