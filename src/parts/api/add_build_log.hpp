#pragma once
// Build reports: one build-log line, and a build's final status. Each call
// builds its own configuration view and HTTP client. The base URL and the
// configuration file have the agent's values by default.
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "build_settings.hpp"
#include "core/config.hpp"
#include "util/result.hpp"

namespace tavrine::parts::api::add_build_log {

inline constexpr std::string_view kLogTarget = "tavrine::parts::api::add_build_log";

inline constexpr std::string_view kAddLogPath = "/agent/authenticated/builds/add-log";
inline constexpr std::string_view kFailedPath = "/agent/authenticated/builds/set-status/failed";
inline constexpr std::string_view kCompletedPath = "/agent/authenticated/builds/set-status/completed";

// Sends "[Agent] " and the message as an "error" or "info" line of the build.
// An error line that the cloud took (status 200) then marks the build failed;
// a refused or unsent line sends no status. The error is the client's when
// the line could not be sent; a refused line is logged and counts as success.
boost::asio::awaitable<Result<Unit>> add_log_to_build_deployment(
    std::string build_id, std::string message, bool is_error, std::string base_url = build::kApiBaseUrl,
    std::filesystem::path config_path = config::kDefaultConfigPath);

// Set the build's final status. The error is the client's when the request
// could not be sent; a refused request is logged and counts as success.
boost::asio::awaitable<Result<Unit>> mark_build_deployment_as_failed(
    std::string build_id, std::string base_url = build::kApiBaseUrl,
    std::filesystem::path config_path = config::kDefaultConfigPath);
boost::asio::awaitable<Result<Unit>> mark_build_deployment_as_completed(
    std::string build_id, std::string base_url = build::kApiBaseUrl,
    std::filesystem::path config_path = config::kDefaultConfigPath);

}  // namespace tavrine::parts::api::add_build_log
