#pragma once
// The Docker manager: the agent's access to the local Engine for existing
// containers and registry images. A program's container is named by its
// program id. Stopping, starting and removing a container ask the log
// supervisor to restart tailing (RefreshProgramLogs); a start also resets
// the program's log position.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/docker_client.hpp"
#include "core/cc_global.hpp"
#include "channel_manager/log_positions.hpp"
#include "parts/deploy/registry/credentials.hpp"
#include "util/result.hpp"

namespace tavrine::parts::deploy::docker {

inline constexpr std::string_view kLogTarget = "tavrine::parts::deploy::docker";
inline constexpr std::chrono::seconds kRemovalWait{8};

using cc::cc_global::RefreshProgramLogs;
using net::DockerError;
template <class T>
using DockerResult = net::DockerResult<T>;

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };
std::string_view to_string(ContainerLifecycleOutcome outcome);

struct ProgramStatus {
  std::optional<std::int64_t> created;  // seconds since the Unix epoch
  std::string name;
  std::string state;  // as the Engine writes it; "" for the empty state
  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

// The container list as the agent keeps it: name -> status; of two entries
// with the same name the first in the Engine's answer wins; entries without
// a name or a state are left out.
std::map<std::string, ProgramStatus> program_statuses(const std::vector<net::ContainerSummary>& containers);

// The first name without its leading slashes.
std::optional<std::string> container_name(const net::ContainerSummary& container);

// An image reference with neither tag nor digest names ":latest": the Engine
// would otherwise pull every tag of the repository.
std::string with_default_tag(std::string_view reference);

struct DockerManagerOptions {
  std::chrono::steady_clock::duration removal_wait = kRemovalWait;
  std::filesystem::path log_positions_dir = cc::program_logs::kLogPositionsDir;
};

class DockerManager {
 public:
  // For the socket that DOCKER_HOST names (default /var/run/docker.sock);
  // fails when no socket exists there. Makes no request.
  static Result<DockerManager, DockerError> create(DockerManagerOptions options = {});
  DockerManager(net::DockerClient client, DockerManagerOptions options = {});

  boost::asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> list_containers();
  boost::asio::awaitable<DockerResult<std::optional<net::ContainerSummary>>> find_container_by_name(std::string name);
  boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> stop_container(std::string name,
                                                                                RefreshProgramLogs refresh);
  boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> start_container(std::string name,
                                                                                 RefreshProgramLogs refresh);
  // Success also when there was nothing to remove.
  boost::asio::awaitable<DockerResult<Unit>> remove_container(std::string name, RefreshProgramLogs refresh);
  // Pulls the registry URL followed by the image name, with the credentials.
  boost::asio::awaitable<DockerResult<Unit>> pull_image(std::string image_name, std::string registry_url,
                                                        std::string username, std::string password);

  // An external image by its full reference: anonymous through this
  // manager's client, or with registry credentials.
  boost::asio::awaitable<DockerResult<Unit>> pull_image_reference(
      std::string reference, std::optional<registry::RegistryCredentials> credentials);

  net::DockerClient& client() { return client_; }

 private:
  // POST /images/create, progress read to its end or until it stalls for the
  // client's stall limit; `shown` names the image in log lines.
  boost::asio::awaitable<DockerResult<Unit>> pull_with_progress(std::string shown, std::string reference,
                                                                std::optional<std::string> auth_header);

  net::DockerClient client_;
  DockerManagerOptions options_;
};

// Sets the flag to RefreshRequested, holding its lock only for that.
boost::asio::awaitable<void> request_log_refresh(RefreshProgramLogs refresh);

}  // namespace tavrine::parts::deploy::docker
