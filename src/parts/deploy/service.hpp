#pragma once
// The deployment service: carries out one deployment manifest from start to
// end, reporting its steps to the cloud as build-log lines.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "channel_manager/manager.hpp"
#include "net/docker_client.hpp"
#include "core/cc_global.hpp"
#include "core/config.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/manifest.hpp"
#include "util/result.hpp"

namespace tavrine::parts::deploy::service {

inline constexpr std::string_view kLogTarget = "tavrine::parts::deploy::service";

using ChannelManagerHandle = channel_manager::manager::SharedChannelManager;
using cc::cc_global::RefreshProgramLogs;

// Where the service's files and peers are; the agent's own by default.
struct DeploymentOptions {
  std::string api_base_url = build::kApiBaseUrl;
  std::filesystem::path config_path = config::kDefaultConfigPath;
  bundle::ZipManagerOptions bundle;
  docker::DockerManagerOptions docker;
  std::chrono::steady_clock::duration settle_wait = std::chrono::seconds(3);
};

// The command of a hard-realtime program: its init script at real-time priority.
const std::vector<std::string>& hard_realtime_command();

// "<programs directory><program id>:/usr/src/app:rw"
std::string program_bind(std::string_view programs_dir, std::string_view program_id);

// The build-log line of a failed bundle step; one that did not fit says so.
std::string unbundle_failure_line(const bundle::BundleError& error);

class DeploymentService {
 public:
  // Builds the service's Engine client (DOCKER_HOST rules); fails when no
  // socket is there.
  static Result<DeploymentService, net::DockerError> create(DeploymentOptions options = {});
  DeploymentService(net::DockerClient docker, DeploymentOptions options = {});

  // Every outcome is reported to the cloud or logged inside.
  boost::asio::awaitable<void> deploy(const manifest::DeploymentManifest& manifest, ChannelManagerHandle channel_manager,
                                      RefreshProgramLogs refresh_program_logs);

  // A program from a ZIP bundle and the service's own registry.
  boost::asio::awaitable<void> deploy_user_defined_program(const manifest::DeploymentManifest& manifest,
                                                           bool hard_realtime, ChannelManagerHandle channel_manager,
                                                           RefreshProgramLogs refresh_program_logs);
  // An image from an external registry.
  boost::asio::awaitable<void> deploy_external_container_image(const manifest::DeploymentManifest& manifest,
                                                               ChannelManagerHandle channel_manager,
                                                               RefreshProgramLogs refresh_program_logs);

  // Removes the program's old container and creates and starts the new one
  // from the image; the end of every deployment that got its image.
  boost::asio::awaitable<void> replace_container(const manifest::DeploymentManifest& manifest, std::string image,
                                                 std::optional<std::vector<std::string>> binds,
                                                 std::optional<std::vector<std::string>> command,
                                                 ChannelManagerHandle channel_manager,
                                                 RefreshProgramLogs refresh_program_logs);

  net::DockerClient& docker() { return docker_; }
  const DeploymentOptions& options() const { return options_; }

 private:
  boost::asio::awaitable<void> report(const manifest::DeploymentManifest& manifest, std::string text, bool is_error);

  net::DockerClient docker_;
  DeploymentOptions options_;
};

}  // namespace tavrine::parts::deploy::service

namespace tavrine::parts::cc {

// The "deploy:advise" handler: reads the manifest from the command's data
// and carries the deployment out to its end. Never fails towards its caller.
boost::asio::awaitable<void> handle_deployment_advise_message(
    nlohmann::json data, channel_manager::manager::SharedChannelManager channel_manager,
    cc_global::RefreshProgramLogs refresh_program_logs,
    deploy::service::DeploymentOptions options = deploy::service::DeploymentOptions());

}  // namespace tavrine::parts::cc
