#pragma once
// Container creation and start: the last stage of every deployment. The
// program runs as a privileged, host-networked container named by its
// program id, labelled for the launcher page, restarted always.
#include <chrono>
#include <filesystem>
#include <map>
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
#include "parts/manifest.hpp"
#include "util/result.hpp"
#include "util/rfc3339.hpp"

namespace tavrine::parts::deploy::container {

inline constexpr std::string_view kLogTarget = "tavrine::parts::deploy::container";

using ChannelManagerHandle = channel_manager::manager::SharedChannelManager;
using cc::cc_global::RefreshProgramLogs;

// Where build reports go and how long the new container settles before
// the build is reported done.
struct ContainerStartOptions {
  std::string api_base_url = build::kApiBaseUrl;
  std::filesystem::path config_path = config::kDefaultConfigPath;
  std::chrono::steady_clock::duration settle_wait = std::chrono::seconds(3);
};

// HostConfig: the binds when given, host network, restart always, privileged.
nlohmann::json build_host_config(std::optional<std::vector<std::string>> binds);

// The four launcher labels; an absent URL or icon is "none".
std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest);

// "NAME=value" for every variable, nothing escaped.
std::vector<std::string> build_environment(const manifest::DeploymentManifest& manifest);

// The ContainerCreate body; Env and Cmd only when there is something in them.
nlohmann::json build_create_body(std::string_view image, const nlohmann::json& host_config,
                                 const std::map<std::string, std::string>& labels,
                                 const std::vector<std::string>& environment,
                                 const std::optional<std::vector<std::string>>& command);

// "<RFC 3339 time, +00:00> ########### Deployment ID <build id> Deployed #############"
std::string deployment_banner(util::Timestamp now, std::string_view build_id);

// The banner task: sends the line on the program's log channel, if it has
// one; a failed send is only logged.
boost::asio::awaitable<void> send_deployment_banner(std::string program_id, std::string line,
                                                    ChannelManagerHandle manager);

// Creates and starts the container, announces the deployment on the
// program's log channel, asks for a log-tailing restart and reports the
// build done and completed. A create or start failure is only logged and
// leaves the build open.
boost::asio::awaitable<Result<Unit>> create_and_start_container(
    net::DockerClient& docker, std::string image, nlohmann::json host_config, std::map<std::string, std::string> labels,
    std::optional<std::vector<std::string>> command, const manifest::DeploymentManifest& manifest,
    ChannelManagerHandle channel_manager, RefreshProgramLogs refresh_program_logs,
    ContainerStartOptions options = {});

}  // namespace tavrine::parts::deploy::container
