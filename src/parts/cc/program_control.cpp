#include "parts/cc/program_control.hpp"

#include "util/log.hpp"

// See parts/deploy/container.cpp: a false report of g++ 12 on coroutine frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrine::parts::cc::program_control {

namespace asio = boost::asio;
using deploy::docker::ContainerLifecycleOutcome;
using deploy::docker::DockerManager;

std::optional<std::string> read_program_id(const nlohmann::json& data) {
  if (data.is_object()) {
    const auto it = data.find("programId");
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  if (data.is_array() && data.size() == 1 && data[0].is_string()) return data[0].get<std::string>();
  return std::nullopt;
}

asio::awaitable<void> handle_stop_program_message(nlohmann::json data, cc_global::RefreshProgramLogs refresh,
                                                  deploy::docker::DockerManagerOptions options) {
  const auto id = read_program_id(data);
  if (!id) {
    log::error(kLogTarget, "Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  log::info(kLogTarget, "Attempting to stop program '{}'.", *id);
  auto manager = DockerManager::create(std::move(options));
  if (!manager) {
    log::error(kLogTarget, "Could not create Docker client to stop program '{}': {}", *id, manager.error().to_string());
    co_return;
  }
  auto r = co_await manager->stop_container(*id, std::move(refresh));
  if (!r) {
    log::error(kLogTarget, "Failed to stop program '{}': {}", *id, r.error().to_string());
    co_return;
  }
  switch (*r) {
    case ContainerLifecycleOutcome::Stopped: log::info(kLogTarget, "Stopped program '{}'.", *id); break;
    case ContainerLifecycleOutcome::AlreadyStopped: log::info(kLogTarget, "Program '{}' is already stopped.", *id); break;
    case ContainerLifecycleOutcome::NotFound:
      log::error(kLogTarget, "Cannot stop program '{}': container not found.", *id);
      break;
    default: break;  // a stop gives no other outcome
  }
}

asio::awaitable<void> handle_start_program_message(nlohmann::json data, cc_global::RefreshProgramLogs refresh,
                                                   deploy::docker::DockerManagerOptions options) {
  const auto id = read_program_id(data);
  if (!id) {
    log::error(kLogTarget, "Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  log::info(kLogTarget, "Attempting to start program '{}'.", *id);
  auto manager = DockerManager::create(std::move(options));
  if (!manager) {
    log::error(kLogTarget, "Could not create Docker client to start program '{}': {}", *id, manager.error().to_string());
    co_return;
  }
  auto r = co_await manager->start_container(*id, std::move(refresh));
  if (!r) {
    log::error(kLogTarget, "Failed to start program '{}': {}", *id, r.error().to_string());
    co_return;
  }
  switch (*r) {
    case ContainerLifecycleOutcome::Started: log::info(kLogTarget, "Started program '{}'.", *id); break;
    case ContainerLifecycleOutcome::AlreadyRunning: log::info(kLogTarget, "Program '{}' is already running.", *id); break;
    case ContainerLifecycleOutcome::NotFound:
      log::error(kLogTarget, "Cannot start program '{}': container not found.", *id);
      break;
    default: break;  // a start gives no other outcome
  }
}

asio::awaitable<void> handle_remove_program_message(nlohmann::json data, cc_global::RefreshProgramLogs refresh,
                                                    deploy::docker::DockerManagerOptions options) {
  const auto id = read_program_id(data);
  if (!id) {
    log::error(kLogTarget, "Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  auto manager = DockerManager::create(std::move(options));
  if (!manager) {
    log::error(kLogTarget, "Could not create Docker client to remove program '{}': {}", *id,
               manager.error().to_string());
    co_return;
  }
  // The removal logs its own lines.
  (void)co_await manager->remove_container(*id, std::move(refresh));
}

}  // namespace tavrine::parts::cc::program_control
