#pragma once
// The program state report: for every program registered for the device,
// whether its container exists and in which state, posted to the cloud every
// 5 s while online and on the command "request:program-overview".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "net/docker_client.hpp"
#include "parts/api.hpp"
#include "core/cc_global.hpp"
#include "parts/cc/program_logs/docker_access.hpp"
#include "core/config.hpp"
#include "util/result.hpp"

namespace tavrine::parts::cc::program_state {

inline constexpr std::string_view kLogTarget = "tavrine::parts::cc::program_state";
inline constexpr std::string_view kReportStatusPath = "/agent/authenticated/programs/report-status";
// The command link holds ConnectionMode while a requested report runs, so the
// report's request may not take long.
inline constexpr std::chrono::milliseconds kReportTimeout{30'000};
inline constexpr std::chrono::seconds kReportPeriod{5};

struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;  // the container's state, or "not-deployed"
  std::optional<std::int64_t> created_at;
};

struct ProgramOverviewResponse {
  std::vector<ProgramOverview> programs;
};

// {"programs":[{"id":..,"name":..,"state":..,"createdAt":..|null},...]}, members in this order.
nlohmann::ordered_json to_json(const ProgramOverviewResponse& response);

// One record per device program, in the list's order.
ProgramOverviewResponse build_overview(const std::vector<api::DeviceProgram>& programs,
                                       const program_logs::ContainerMap& containers);

struct ReportOptions {
  std::function<boost::asio::awaitable<net::DockerResult<program_logs::ContainerMap>>()> list_containers;
  std::function<boost::asio::awaitable<std::optional<std::vector<api::DeviceProgram>>>()> get_device_programs;
  std::string base_url = build::kApiBaseUrl;
  std::filesystem::path config_path = config::kDefaultConfigPath;
  std::chrono::milliseconds timeout = kReportTimeout;
};

// Posts the report; an error when it could not be sent or was not accepted
// (a status other than 200 is logged with its body).
boost::asio::awaitable<Result<Unit>> push_local_programs_state_to_cloud(ProgramOverviewResponse response,
                                                                        ReportOptions options);

// The agent's own sources: the Engine that DOCKER_HOST names and a fresh REST client.
ReportOptions default_report_options();

// Joins the device's programs with the containers and posts the result.
// Sends nothing when either cannot be read or the device has no programs.
boost::asio::awaitable<void> send_local_program_state_to_cloud(ReportOptions options);

}  // namespace tavrine::parts::cc::program_state

namespace tavrine::parts::cc {

// One report with the agent's own settings.
boost::asio::awaitable<void> handle_request_program_overview_message();

// The report loop: a report every 5 s (the first at once) while online. Never returns.
boost::asio::awaitable<void> send_program_state_to_cloud(cc_global::ConnectionMode connection_mode,
                                                         std::chrono::steady_clock::duration period = std::chrono::seconds(5));

}  // namespace tavrine::parts::cc
