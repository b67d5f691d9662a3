#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/docker_client.hpp"
#include "core/config.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"
#include "web_server/container_list.hpp"
#include "web_server/routes.hpp"

namespace tavrine::web_server {
namespace asio = boost::asio;
using parts::cc::cc_global::Mode;

namespace {

std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + nlohmann::json(names[i]).dump();
  return out + "]";
}

std::string debug_labels(const std::map<std::string, std::string>& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", nlohmann::json(k).dump(), nlohmann::json(v).dump());
    first = false;
  }
  return out + "}";
}

}  // namespace

asio::awaitable<Result<std::string>> get_visible_apps_json() {
  auto client = net::DockerClient::from_env();
  if (!client) co_return make_err(fmt::format("Failed to connect to Docker: {}", client.error().to_string()));
  auto listed = co_await list_running_containers(*client);
  if (!listed) co_return make_err(fmt::format("Failed to list containers: {}", listed.error().to_string()));

  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *listed) {
    if (!c.labels) {
      log::error(kLogTarget, "Container skipped (no labels): {}", debug_names(c.names));
      continue;
    }
    const auto& labels = *c.labels;
    auto url = labels.find("vqr.app.appUrl");
    auto visible = labels.find("vqr.app.isVisible");
    if (url == labels.end() || visible == labels.end()) {
      log::error(kLogTarget, "Container skipped due to missing required labels: {}", debug_labels(labels));
      continue;
    }
    auto name = labels.find("vqr.app.appName");
    auto icon = labels.find("vqr.app.appIcon");
    list.push_back({{"appUrl", url->second},
                    {"isVisible", visible->second == "true"},
                    {"name", name != labels.end() ? name->second : "Unnamed"},
                    {"appIcon", icon != labels.end() ? icon->second : "none"}});
  }

  auto read_name = [] { return parts::config::AgentConfig::create().get_device_name(); };
  const std::optional<std::string> device_name = co_await runtime::run_blocking(std::move(read_name));
  nlohmann::json body = {{"apps", {{"deviceName", device_name.value_or("Velquor")}, {"list", std::move(list)}}}};
  // A device name is written by hand or by a deployment; bytes that are not
  // UTF-8 are replaced rather than failing the whole answer.
  co_return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Response> apps_route() {
  auto apps = co_await get_visible_apps_json();
  if (!apps) {
    log::error(kLogTarget, "{}", apps.error());
    co_return bare(500, "Failed to fetch app info");
  }
  Response r = bare(200, std::move(*apps));
  r.msg.set(http::field::content_type, "application/json");
  co_return r;
}

asio::awaitable<Response> state_route(parts::cc::cc_global::ConnectionMode mode) {
  auto guard = co_await mode->lock();
  const char* state = *guard == Mode::Online ? "online" : "offline";
  Response r = bare(200, nlohmann::json{{"state", state}}.dump());
  guard.release();
  co_return r;
}

}  // namespace tavrine::web_server
