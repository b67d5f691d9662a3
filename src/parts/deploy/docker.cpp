#include "parts/deploy/docker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/docker_endpoint.hpp"
#include "parts/deploy/registry/pull.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace tavrine::parts::deploy::docker {

namespace asio = boost::asio;
using nlohmann::json;
using cc::cc_global::LogRefresh;

std::string_view to_string(ContainerLifecycleOutcome outcome) {
  switch (outcome) {
    case ContainerLifecycleOutcome::Started: return "Started";
    case ContainerLifecycleOutcome::Stopped: return "Stopped";
    case ContainerLifecycleOutcome::AlreadyRunning: return "AlreadyRunning";
    case ContainerLifecycleOutcome::AlreadyStopped: return "AlreadyStopped";
    case ContainerLifecycleOutcome::NotFound: return "NotFound";
  }
  return "Unknown";
}

std::optional<std::string> container_name(const net::ContainerSummary& container) {
  if (container.names.empty()) return std::nullopt;
  const auto& first = container.names.front();
  const auto start = first.find_first_not_of('/');
  return start == std::string::npos ? std::string() : first.substr(start);
}

std::map<std::string, ProgramStatus> program_statuses(const std::vector<net::ContainerSummary>& containers) {
  std::map<std::string, ProgramStatus> out;
  for (const auto& c : containers) {
    auto name = container_name(c);
    if (!name || !c.state) continue;
    out.try_emplace(*name, ProgramStatus{c.created, *name, *c.state});
  }
  return out;
}

std::string with_default_tag(std::string_view reference) {
  if (reference.find('@') != std::string_view::npos) return std::string(reference);
  const auto slash = reference.rfind('/');
  const auto last = slash == std::string_view::npos ? reference : reference.substr(slash + 1);
  if (last.find(':') != std::string_view::npos) return std::string(reference);
  return std::string(reference) + ":latest";
}

asio::awaitable<void> request_log_refresh(RefreshProgramLogs refresh) {
  auto guard = co_await refresh->lock();
  *guard = LogRefresh::RefreshRequested;
}

namespace {

// One request on a container named by a program id.
asio::awaitable<DockerResult<net::DockerResponse>> container_request(
    net::DockerClient& client, std::string method, std::string name, std::string suffix,
    std::vector<std::pair<std::string, std::string>> query = {}) {
  auto path = net::container_path(name, suffix);
  if (!path) co_return make_err(path.error());
  net::DockerRequest req;
  req.method = std::move(method);
  req.path = std::move(*path);
  req.query = std::move(query);
  co_return co_await client.request(std::move(req));
}

}  // namespace

Result<DockerManager, DockerError> DockerManager::create(DockerManagerOptions options) {
  auto client = net::DockerClient::from_env();
  if (!client) return make_err(client.error());
  return DockerManager(std::move(*client), std::move(options));
}

DockerManager::DockerManager(net::DockerClient client, DockerManagerOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> DockerManager::list_containers() {
  net::ListContainersOptions all;
  all.all = true;
  all.labels = false;  // a status keeps none; the list is read every few seconds
  auto list = co_await client_.list_containers(std::move(all));
  if (!list) {
    log::error(kLogTarget, "Failed to list containers: {}", list.error().to_string());
    co_return make_err(list.error());
  }
  co_return program_statuses(*list);
}

asio::awaitable<DockerResult<std::optional<net::ContainerSummary>>> DockerManager::find_container_by_name(
    std::string name) {
  net::ListContainersOptions all;
  all.all = true;
  auto list = co_await client_.list_containers(std::move(all));
  if (!list) co_return make_err(list.error());
  const std::string wanted = "/" + name;
  for (auto& c : *list)
    for (const auto& n : c.names)
      if (n == wanted) co_return std::optional<net::ContainerSummary>(std::move(c));
  co_return std::optional<net::ContainerSummary>();
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::stop_container(std::string name,
                                                                                      RefreshProgramLogs refresh) {
  auto found = co_await find_container_by_name(name);
  if (!found) co_return make_err(found.error());
  if (!*found) {
    log::info(kLogTarget, "No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  const auto state = (*found)->state.value_or("");
  if (state == "created" || state == "exited" || state == "dead") {
    log::info(kLogTarget, "Container with name {} is already stopped.", name);
    co_return ContainerLifecycleOutcome::AlreadyStopped;
  }
  co_await request_log_refresh(refresh);
  log::info(kLogTarget, "Container with name {} exists, stopping.", name);
  auto r = co_await container_request(client_, "POST", name, "/stop");
  if (!r) {
    log::error(kLogTarget, "Failed to stop container {}: {}", name, r.error().to_string());
    co_return make_err(r.error());
  }
  log::info(kLogTarget, "Successfully stopped container {}.", name);
  co_return ContainerLifecycleOutcome::Stopped;
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::start_container(std::string name,
                                                                                       RefreshProgramLogs refresh) {
  auto found = co_await find_container_by_name(name);
  if (!found) co_return make_err(found.error());
  if (!*found) {
    log::info(kLogTarget, "No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  if ((*found)->state.value_or("") == "running") {
    log::info(kLogTarget, "Container with name {} is already running.", name);
    co_return ContainerLifecycleOutcome::AlreadyRunning;
  }
  co_await request_log_refresh(refresh);
  log::info(kLogTarget, "Container with name {} exists, starting.", name);
  auto r = co_await container_request(client_, "POST", name, "/start");
  if (!r) {
    log::error(kLogTarget, "Failed to start container {}: {}", name, r.error().to_string());
    co_return make_err(r.error());
  }
  // Tailing resumes from now on: the lines before the start have been sent
  // or belong to the container's previous run. The file's other writers
  // (the log relay, the channel tasks) go through the same per-file lock.
  const std::string now = std::to_string(util::to_unix_micros(util::now_utc()));
  std::function<bool(cc::program_logs::LogPositions&)> change = [name, now](cc::program_logs::LogPositions& p) {
    p.refresh_tailing = false;
    p.set_position(name, now);
    return true;
  };
  auto saved = co_await cc::program_logs::modify_log_positions(name, std::move(change), options_.log_positions_dir);
  if (!saved) log::debug(kLogTarget, "Error saving log positions for program {}: {}", name, saved.error());
  log::info(kLogTarget, "Successfully started container {}.", name);
  co_return ContainerLifecycleOutcome::Started;
}

asio::awaitable<DockerResult<Unit>> DockerManager::remove_container(std::string name, RefreshProgramLogs refresh) {
  log::info(kLogTarget, "Attempting to remove container {}.", name);
  auto found = co_await find_container_by_name(name);
  if (!found) co_return make_err(found.error());
  if (!*found) {
    log::info(kLogTarget, "No container with name {} found.", name);
    co_return Unit{};
  }
  log::info(kLogTarget, "Container with name {} exists, starting removal.", name);
  co_await request_log_refresh(refresh);
  log::info(kLogTarget, "Mandatory sleep of 8 seconds");
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.removal_wait);
  co_await timer.async_wait(asio::use_awaitable);
  std::vector<std::pair<std::string, std::string>> query = {{"v", "false"}, {"force", "true"}, {"link", "false"}};
  auto r = co_await container_request(client_, "DELETE", name, "", std::move(query));
  if (!r) {
    log::error(kLogTarget, "Failed to remove container {}: {}", name, r.error().to_string());
    co_return make_err(r.error());
  }
  log::info(kLogTarget, "Successfully removed container {}.", name);
  co_return Unit{};
}

asio::awaitable<DockerResult<Unit>> DockerManager::pull_image(std::string image_name, std::string registry_url,
                                                              std::string username, std::string password) {
  log::info(kLogTarget, "Attempting to pull image: {}", image_name);
  std::string reference = registry_url + image_name;
  registry::RegistryCredentials credentials;
  credentials.username = std::move(username);
  credentials.password = std::move(password);
  credentials.serveraddress = registry_url;
  auto auth = registry::registry_auth_header(credentials);
  if (!auth) {
    DockerError e{DockerError::Kind::Request, 0, auth.error()};
    log::error(kLogTarget, "Unexpected error while pulling image {}: {}", image_name, e.detailed());
    co_return make_err(e);
  }
  co_return co_await pull_with_progress(std::move(image_name), std::move(reference), std::move(*auth));
}

asio::awaitable<DockerResult<Unit>> DockerManager::pull_image_reference(
    std::string reference, std::optional<registry::RegistryCredentials> credentials) {
  log::info(kLogTarget, "Attempting to pull image: {}", reference);
  if (credentials) co_return co_await registry::pull_image_reference_with_registry_auth(client_, reference, *credentials);
  std::string shown = reference;
  co_return co_await pull_with_progress(std::move(shown), std::move(reference), std::nullopt);
}

asio::awaitable<DockerResult<Unit>> DockerManager::pull_with_progress(std::string shown, std::string reference,
                                                                      std::optional<std::string> auth_header) {
  net::DockerRequest req;
  req.method = "POST";
  req.path = "/images/create";
  req.query = {{"fromImage", with_default_tag(reference)}};
  if (auth_header) req.headers = {{"X-Registry-Auth", std::move(*auth_header)}};
  auto stream = co_await client_.request_progress(std::move(req));
  if (!stream) {
    const auto& e = stream.error();
    if (e.kind == DockerError::Kind::Status)
      log::error(kLogTarget, "Failed to pull image: {}. Server responded with status code {}: {}", shown, e.status,
                 e.message);
    else
      log::error(kLogTarget, "Unexpected error while pulling image {}: {}", shown, e.detailed());
    co_return make_err(e);
  }
  for (;;) {
    auto line = co_await stream->read_json();
    if (!line) {
      log::error(kLogTarget, "Unexpected error while pulling image {}: {}", shown, line.error().detailed());
      co_return make_err(line.error());
    }
    if (!*line) break;
    const auto& msg = **line;
    if (!msg.is_object()) continue;
    std::optional<std::string> problem;
    if (auto it = msg.find("errorDetail"); it != msg.end() && it->is_object()) {
      if (auto m = it->find("message"); m != it->end() && m->is_string()) problem = m->get<std::string>();
    }
    if (auto it = msg.find("error"); !problem && it != msg.end() && !it->is_null())
      problem = it->is_string() ? it->get<std::string>() : it->dump();
    if (problem) {
      DockerError e{DockerError::Kind::Progress, 0, *problem};
      log::error(kLogTarget, "Unexpected error while pulling image {}: {}", shown, e.detailed());
      co_return make_err(e);
    }
  }
  log::info(kLogTarget, "Successfully pulled image: {}", shown);
  co_return Unit{};
}

}  // namespace tavrine::parts::deploy::docker
