#pragma once
// Program start, stop and remove by command. The program's container is
// named by its program id; the outcome is only logged on the device.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cc_global.hpp"
#include "parts/deploy/docker.hpp"

namespace tavrine::parts::cc::program_control {

inline constexpr std::string_view kLogTarget = "tavrine::parts::cc::program_control";

// The `data` of "request:start-program", "request:stop-program" and
// "request:remove-program": {"programId": "..."} or ["..."].
std::optional<std::string> read_program_id(const nlohmann::json& data);

boost::asio::awaitable<void> handle_start_program_message(nlohmann::json data, cc_global::RefreshProgramLogs refresh,
                                                          deploy::docker::DockerManagerOptions options = {});
boost::asio::awaitable<void> handle_stop_program_message(nlohmann::json data, cc_global::RefreshProgramLogs refresh,
                                                         deploy::docker::DockerManagerOptions options = {});
boost::asio::awaitable<void> handle_remove_program_message(nlohmann::json data, cc_global::RefreshProgramLogs refresh,
                                                           deploy::docker::DockerManagerOptions options = {});

}  // namespace tavrine::parts::cc::program_control
