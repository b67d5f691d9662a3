#include "parts/deploy/container.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "parts/api/add_build_log.hpp"
#include "channel_manager/log_sender.hpp"
#include "parts/deploy/docker.hpp"
#include "runtime/spawn.hpp"
#include "util/log.hpp"

// g++ 12 reports the frame of a coroutine with many by-value parameters as
// freed by a mismatched operator delete: Asio's frame allocator pairs its own
// new and delete, and the report is a known false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrine::parts::deploy::container {

namespace asio = boost::asio;
using nlohmann::json;

json build_host_config(std::optional<std::vector<std::string>> binds) {
  json host = json::object();
  if (binds) host["Binds"] = *binds;
  host["NetworkMode"] = "host";
  host["RestartPolicy"] = {{"Name", "always"}, {"MaximumRetryCount", 0}};
  host["Privileged"] = true;
  return host;
}

std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest) {
  const auto& a = manifest.accessibility;
  return {
      {"vqr.app.isVisible", a.is_visible_on_device_app_screen ? "true" : "false"},
      {"vqr.app.appUrl", a.device_screen_app_url.value_or("none")},
      {"vqr.app.appIcon", a.app_icon.value_or("none")},
      {"vqr.app.appName", manifest.program.name},
  };
}

std::vector<std::string> build_environment(const manifest::DeploymentManifest& manifest) {
  std::vector<std::string> env;
  env.reserve(manifest.program.environment_variables.size());
  for (const auto& [name, value] : manifest.program.environment_variables) env.push_back(name + "=" + value);
  return env;
}

json build_create_body(std::string_view image, const json& host_config, const std::map<std::string, std::string>& labels,
                       const std::vector<std::string>& environment,
                       const std::optional<std::vector<std::string>>& command) {
  json body = json::object();
  body["Image"] = image;
  if (!environment.empty()) body["Env"] = environment;
  if (command) body["Cmd"] = *command;
  body["Labels"] = labels;
  body["HostConfig"] = host_config;
  return body;
}

std::string deployment_banner(util::Timestamp now, std::string_view build_id) {
  int digits = 9;
  if (now.nanos == 0) digits = 0;
  else if (now.nanos % 1'000'000 == 0) digits = 3;
  else if (now.nanos % 1'000 == 0) digits = 6;
  std::string time = util::format_rfc3339(now, digits);
  if (!time.empty() && time.back() == 'Z') time = time.substr(0, time.size() - 1) + "+00:00";
  return fmt::format("{} ########### Deployment ID {} Deployed #############", time, build_id);
}

asio::awaitable<void> send_deployment_banner(std::string program_id, std::string line, ChannelManagerHandle manager) {
  auto r = co_await cc::program_logs::process_logs(std::move(program_id), std::move(line), std::move(manager));
  if (!r) log::debug(kLogTarget, "Error while sending log: {}", r.error().debug());
}

namespace {

// A plain function: the task's frame is made and handed over outside the
// caller's coroutine frame.
void start_banner_task(const asio::any_io_executor& ex, std::string program_id, std::string line,
                       ChannelManagerHandle manager) {
  runtime::spawn(ex, send_deployment_banner(std::move(program_id), std::move(line), std::move(manager)), "deployment banner");
}

asio::awaitable<net::DockerResult<net::DockerResponse>> start_by_name(net::DockerClient& docker, std::string name) {
  auto path = net::container_path(name, "/start");
  if (!path) co_return make_err(path.error());
  net::DockerRequest start;
  start.method = "POST";
  start.path = std::move(*path);
  co_return co_await docker.request(std::move(start));
}

}  // namespace

asio::awaitable<Result<Unit>> create_and_start_container(net::DockerClient& docker, std::string image, json host_config,
                                                         std::map<std::string, std::string> labels,
                                                         std::optional<std::vector<std::string>> command,
                                                         const manifest::DeploymentManifest& manifest,
                                                         ChannelManagerHandle channel_manager,
                                                         RefreshProgramLogs refresh_program_logs,
                                                         ContainerStartOptions options) {
  namespace build_log = api::add_build_log;
  const auto& program_id = manifest.program.id;
  const auto environment = build_environment(manifest);
  log::info(kLogTarget, "Applying {} runtime environment variable(s) for program {}.", environment.size(), program_id);

  net::DockerRequest create;
  create.method = "POST";
  create.path = "/containers/create";
  create.query = {{"name", program_id}};
  create.body = build_create_body(image, host_config, labels, environment, command);
  auto created = co_await docker.request_json(std::move(create));
  std::string id;
  if (created && created->is_object()) {
    if (auto it = created->find("Id"); it != created->end() && it->is_string()) id = it->get<std::string>();
  }
  if (!created || id.empty()) {
    const std::string why = created ? std::string("the Engine's answer names no container id") : created.error().to_string();
    log::error(kLogTarget, "Failed to create container: {}", why);
    co_return make_err(why);
  }

  std::string starting = fmt::format("Starting container {} on device.", id);
  (void)co_await build_log::add_log_to_build_deployment(manifest.build_id, std::move(starting), false,
                                                        options.api_base_url, options.config_path);

  auto started = co_await start_by_name(docker, program_id);
  if (!started) {
    log::error(kLogTarget, "Failed to start container: {}", started.error().to_string());
    co_return make_err(started.error().to_string());
  }
  log::info(kLogTarget, "Container started successfully.");

  // The first line on the program's channel says which build now runs.
  const auto ex = co_await asio::this_coro::executor;
  start_banner_task(ex, program_id, deployment_banner(util::now_utc(), manifest.build_id), channel_manager);

  asio::steady_timer settle(ex, options.settle_wait);
  co_await settle.async_wait(asio::use_awaitable);
  co_await docker::request_log_refresh(refresh_program_logs);

  (void)co_await build_log::add_log_to_build_deployment(manifest.build_id, "Done.", false, options.api_base_url,
                                                        options.config_path);
  (void)co_await build_log::mark_build_deployment_as_completed(manifest.build_id, options.api_base_url,
                                                               options.config_path);
  co_return Unit{};
}

}  // namespace tavrine::parts::deploy::container
