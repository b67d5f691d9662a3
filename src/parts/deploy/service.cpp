#include "parts/deploy/service.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "parts/api.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/capabilities.hpp"
#include "parts/deploy/registry/credentials.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"

// See container.cpp: a false report of g++ 12 on coroutine frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrine::parts::deploy::service {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using manifest::DeploymentManifest;

const std::vector<std::string>& hard_realtime_command() {
  static const std::vector<std::string> command = {"chrt", "-r", "99", "python", "-u", "./init.py"};
  return command;
}

std::string program_bind(std::string_view programs_dir, std::string_view program_id) {
  return fmt::format("{}{}:/usr/src/app:rw", programs_dir, program_id);
}

std::string unbundle_failure_line(const bundle::BundleError& error) {
  constexpr std::string_view kLine = "Deployment failed. Could not perform un-bundle step successfully.";
  if (!error.no_space) return std::string(kLine);
  const auto& n = *error.no_space;
  if (n.at_least)
    return fmt::format("{} The bundle needs more than the {} bytes free for it on the device ({} bytes of free space "
                       "are kept in reserve).",
                       kLine, n.room, n.reserve);
  return fmt::format("{} The bundle unpacks to {} bytes, but only {} bytes are free for it on the device ({} bytes of "
                     "free space are kept in reserve).",
                     kLine, n.needed, n.room, n.reserve);
}

Result<DeploymentService, net::DockerError> DeploymentService::create(DeploymentOptions options) {
  auto client = net::DockerClient::from_env();
  if (!client) return make_err(client.error());
  return DeploymentService(std::move(*client), std::move(options));
}

DeploymentService::DeploymentService(net::DockerClient docker, DeploymentOptions options)
    : docker_(std::move(docker)), options_(std::move(options)) {}

asio::awaitable<void> DeploymentService::report(const DeploymentManifest& manifest, std::string text, bool is_error) {
  // A build-log line that does not arrive does not stop the deployment.
  (void)co_await api::add_build_log::add_log_to_build_deployment(manifest.build_id, std::move(text), is_error,
                                                                 options_.api_base_url, options_.config_path);
}

asio::awaitable<void> DeploymentService::deploy(const DeploymentManifest& manifest, ChannelManagerHandle channel_manager,
                                                RefreshProgramLogs refresh_program_logs) {
  // Named locals: g++ 12 destroys some temporaries of a co_await expression twice.
  auto load_config = [path = options_.config_path] { return config::AgentConfig::create(path); };
  auto config = co_await runtime::run_blocking(std::move(load_config));
  api::AgentApi agent_api(std::move(config), options_.api_base_url);
  auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    log::error(kLogTarget, "Could not get device programs.");
    co_return;
  }

  auto store_name = [path = options_.config_path, name = manifest.device_name] {
    config::AgentConfig::create(path).set_device_name(name);
  };
  co_await runtime::run_blocking(std::move(store_name));

  bool hard_realtime = false;
  for (const auto& p : *programs)
    if (p.id == manifest.program.id) hard_realtime = p.hard_realtime.value_or(false);

  log::info(kLogTarget, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);
  log::info(kLogTarget, "Fetching new program channels.");
  {
    auto guard = co_await channel_manager->lock();
    auto updated = co_await guard->update_managed_channels(refresh_program_logs);
    guard.release();
    if (!updated) {
      log::error(kLogTarget, "Unable to update managed channels: {}", updated.error().display());
      co_return;
    }
  }
  log::info(kLogTarget, "Starting to process deployment manifest");
  std::string first_line = fmt::format("Received deployment request. Agent version is {}.", capabilities::kVersion);
  co_await report(manifest, std::move(first_line), false);

  if (manifest.is_external_container_image())
    co_await deploy_external_container_image(manifest, channel_manager, refresh_program_logs);
  else
    co_await deploy_user_defined_program(manifest, hard_realtime, channel_manager, refresh_program_logs);
}

asio::awaitable<void> DeploymentService::deploy_user_defined_program(const DeploymentManifest& manifest,
                                                                     bool hard_realtime,
                                                                     ChannelManagerHandle channel_manager,
                                                                     RefreshProgramLogs refresh_program_logs) {
  if (!manifest.registry) {
    co_await report(manifest, "Deployment failed. Legacy deployment manifest did not include registry details.", true);
    co_return;
  }
  if (!manifest.program.bundle_url) {
    co_await report(manifest, "Deployment failed. Legacy deployment manifest did not include a bundle URL.", true);
    co_return;
  }
  const std::string registry_url = bundle::ZipManager::ensure_trailing_slash(manifest.registry->host);
  co_await report(manifest,
                  "Pulling down image from Velquor's servers. This may take some time depending on their size.", false);

  // The bundle and the image are fetched side by side; both run to their end.
  docker::DockerManager puller(docker_, options_.docker);
  auto bundle_step = bundle::ZipManager::download_and_extract_zip(*manifest.program.bundle_url, manifest.program.id,
                                                                  options_.bundle);
  auto pull_step = puller.pull_image(manifest.program.image_name, registry_url, manifest.registry->username,
                                     manifest.registry->password);
  auto both = std::move(bundle_step) && std::move(pull_step);
  auto [bundled, pulled] = co_await std::move(both);
  if (!bundled) {
    co_await report(manifest, unbundle_failure_line(bundled.error()), true);
    co_return;
  }
  if (!pulled) {
    co_await report(manifest, "Deployment failed. Could not perform image pull step successfully.", true);
    co_return;
  }

  const std::string bind = program_bind(options_.bundle.base_path, manifest.program.id);
  log::info(kLogTarget, "Setting bind path to {}", bind);
  std::optional<std::vector<std::string>> command;
  if (hard_realtime) {
    log::info(kLogTarget, "Hard realtime enabled.");
    command = hard_realtime_command();
  }
  std::optional<std::vector<std::string>> binds = std::vector<std::string>{bind};
  std::string image = registry_url + manifest.program.image_name;
  co_await replace_container(manifest, std::move(image), std::move(binds), std::move(command), channel_manager,
                             refresh_program_logs);
}

asio::awaitable<void> DeploymentService::deploy_external_container_image(const DeploymentManifest& manifest,
                                                                         ChannelManagerHandle channel_manager,
                                                                         RefreshProgramLogs refresh_program_logs) {
  if (!manifest.image_source) {
    co_await report(manifest, "Deployment failed. External container image manifest did not include image source details.",
                    true);
    co_return;
  }
  const auto& source = *manifest.image_source;
  auto outcome = co_await registry::external_image_credentials(source);
  if (auto* refusal = std::get_if<registry::Refusal>(&outcome)) {
    log::error(kLogTarget, "{}", refusal->reason);
    std::string line = fmt::format("Deployment failed. {}", refusal->reason);
    co_await report(manifest, std::move(line), true);
    co_return;
  }
  std::optional<registry::RegistryCredentials> credentials;
  if (auto* c = std::get_if<registry::RegistryCredentials>(&outcome)) credentials = std::move(*c);

  // No bundle is unpacked here, but what interrupted unpacks left goes all the same.
  auto sweep = [base = options_.bundle.base_path] { bundle::sweep_leftovers(base); };
  co_await runtime::run_blocking(std::move(sweep));

  std::string pulling = fmt::format(
      "Pulling external container image {}. This may take some time depending on its size.", source.image_reference);
  co_await report(manifest, std::move(pulling), false);
  docker::DockerManager puller(docker_, options_.docker);
  auto pulled = co_await puller.pull_image_reference(source.image_reference, std::move(credentials));
  if (!pulled) {
    co_await report(manifest, "Deployment failed. Could not perform external image pull step successfully.", true);
    co_return;
  }
  co_await replace_container(manifest, source.image_reference, std::nullopt, std::nullopt, channel_manager,
                             refresh_program_logs);
}

asio::awaitable<void> DeploymentService::replace_container(const DeploymentManifest& manifest, std::string image,
                                                          std::optional<std::vector<std::string>> binds,
                                                          std::optional<std::vector<std::string>> command,
                                                          ChannelManagerHandle channel_manager,
                                                          RefreshProgramLogs refresh_program_logs) {
  co_await report(manifest, "Stopping existing program, if required.", false);
  docker::DockerManager manager(docker_, options_.docker);
  // A failed removal is logged there; the creation that follows then fails and says so.
  (void)co_await manager.remove_container(manifest.program.id, refresh_program_logs);

  container::ContainerStartOptions start_options;
  start_options.api_base_url = options_.api_base_url;
  start_options.config_path = options_.config_path;
  start_options.settle_wait = options_.settle_wait;
  auto host_config = container::build_host_config(std::move(binds));
  auto labels = container::build_container_labels(manifest);
  (void)co_await container::create_and_start_container(docker_, std::move(image), std::move(host_config),
                                                       std::move(labels), std::move(command), manifest,
                                                       std::move(channel_manager), std::move(refresh_program_logs),
                                                       std::move(start_options));
}

}  // namespace tavrine::parts::deploy::service

namespace tavrine::parts::cc {

boost::asio::awaitable<void> handle_deployment_advise_message(nlohmann::json data,
                                                       channel_manager::manager::SharedChannelManager channel_manager,
                                                       cc_global::RefreshProgramLogs refresh_program_logs,
                                                       deploy::service::DeploymentOptions options) {
  constexpr std::string_view kTarget = "tavrine::parts::cc";
  auto manifest = manifest::read_deployment_manifest(data);
  if (!manifest) {
    log::error(kTarget, "Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  log::info(kTarget, "Parsing manifest as part of advisory to start deployment.");
  auto service = deploy::service::DeploymentService::create(std::move(options));
  if (!service) {
    log::error(deploy::service::kLogTarget, "Could not create the Docker Engine client for the deployment: {}",
               service.error().to_string());
    co_return;
  }
  co_await service->deploy(*manifest, std::move(channel_manager), std::move(refresh_program_logs));
}

}  // namespace tavrine::parts::cc
