#pragma once
// What the log relay and the state report need from the Docker Engine: the
// container list by program id, one container's run state, and a container's
// log stream. Small functions over net::DockerClient, kept apart so that
// they can be pointed at the deployment's Docker manager in one place.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/docker_client.hpp"

namespace tavrine::parts::cc::program_logs {

// What is kept of one listed container (the Docker manager's ProgramStatus).
struct ContainerStatus {
  std::optional<std::int64_t> created;  // seconds since the epoch
  std::string name;                     // without the leading "/"
  std::string state;                    // "running", "exited", ..., or ""
};

// Container name to status. Entries without a name or a state are left out;
// of two entries with the same name the first in the Engine's answer wins.
using ContainerMap = std::map<std::string, ContainerStatus>;

// The name of a list entry: its first name with every leading "/" removed.
std::string container_name(const net::ContainerSummary& summary);
ContainerMap container_map(const std::vector<net::ContainerSummary>& containers);

// Every container, running or not, on the Engine that DOCKER_HOST names,
// listed by the Docker manager, which logs a failed listing; a manager that
// cannot be built is logged here (with `log_target`). Failures are returned.
boost::asio::awaitable<net::DockerResult<ContainerMap>> list_program_containers(std::string_view log_target);

enum class RunState : std::uint8_t { Running, Restarting, Stopped };

// The run state of the program's container; an error when it does not exist
// or the Engine cannot tell.
boost::asio::awaitable<net::DockerResult<RunState>> program_container_state(net::DockerClient& client,
                                                                           std::string_view program_id);

// The program's container log, followed: standard output and error with
// their times, from `since` (seconds since the epoch, 0 for the whole log).
boost::asio::awaitable<net::DockerResult<net::DockerStream>> open_program_log_stream(net::DockerClient& client,
                                                                                    std::string_view program_id,
                                                                                    std::int32_t since);

}  // namespace tavrine::parts::cc::program_logs
