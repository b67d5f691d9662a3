#pragma once
// Program-log supervision: the supervisor keeps one log task running while
// the agent is online, stops it when the agent turns autonomous and restarts
// it when RefreshProgramLogs asks for it. The log task lists the containers
// and the device's programs and runs one tailing task per program that has a
// container.
//
// A log task ends only after all its tailing tasks have ended, and the
// supervisor starts the next one only after the previous one has ended, so
// two tailing tasks of one program never overlap (no line sent twice by
// them, no position moved backwards).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "parts/api.hpp"
#include "core/cc_global.hpp"
#include "parts/cc/program_logs/docker_access.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "runtime/watch.hpp"

namespace tavrine::parts::cc::program_logs {

inline constexpr std::string_view kSupervisorLogTarget = "tavrine::parts::cc::cc_handler";

using ContainerLister = std::function<boost::asio::awaitable<net::DockerResult<ContainerMap>>()>;
using ProgramsFetcher = std::function<boost::asio::awaitable<std::optional<std::vector<api::DeviceProgram>>>()>;

// The containers on the Engine that DOCKER_HOST names (failures logged).
boost::asio::awaitable<net::DockerResult<ContainerMap>> list_containers_for_logs();
// The device's programs from a fresh REST client.
boost::asio::awaitable<std::optional<std::vector<api::DeviceProgram>>> fetch_device_programs();

struct LogTaskOptions {
  ContainerLister list_containers = list_containers_for_logs;
  ProgramsFetcher get_device_programs = fetch_device_programs;
  TailOptions tail;
};

struct SupervisorOptions {
  LogTaskOptions log_task;
};

// The log task: tails every device program that has a container until the
// stop signal is set or its setter is gone, then waits for its tailing tasks.
// Ends at once when the containers or the programs cannot be read.
boost::asio::awaitable<void> start_program_logs(SharedChannelManager manager, runtime::WatchReceiver<bool> stop,
                                                LogTaskOptions options);

// The supervisor; never returns.
boost::asio::awaitable<void> send_program_logs(cc_global::ConnectionMode connection_mode,
                                               SharedChannelManager manager,
                                               cc_global::RefreshProgramLogs refresh_program_logs,
                                               SupervisorOptions options);

}  // namespace tavrine::parts::cc::program_logs
