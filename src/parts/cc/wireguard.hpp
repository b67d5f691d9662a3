#pragma once
// The WireGuard interface the cloud configures on the device. A refresh run
// reports the route table, fetches the interface's wg-quick file, replaces it
// and restarts the interface, then tells the cloud its relay changes are in
// place. Runs start on every return to online mode and on the command
// "wireguard:let-latest-config"; they never overlap (see RefreshRunner).
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "build_settings.hpp"
#include "util/result.hpp"

namespace tavrine::parts::cc::wireguard {

inline constexpr std::string_view kLogTarget = "tavrine::parts::cc::wireguard";
inline constexpr std::string_view kInterfaceName = "velquor0";
inline constexpr std::string_view kConfigDir = "/etc/wireguard";
inline constexpr std::string_view kLocalStatePath = "/agent/authenticated/local-state";
inline constexpr std::string_view kConfigPath = "/agent/authenticated/far-bridge/config";

struct WireguardOptions {
  std::string interface_name{kInterfaceName};
  // The interface's file is "<config_dir>/<interface_name>.conf". wg-quick is
  // given the bare name for its own directory, the file's path otherwise.
  std::filesystem::path config_dir{kConfigDir};
  std::string base_url = build::kApiBaseUrl;
  // Between the bring-down and the file write.
  std::chrono::milliseconds settle_wait{5000};
  // No system command may hold a run for longer.
  std::chrono::milliseconds command_timeout{60'000};
  // The local wall-clock time; empty: the system clock in the system's time zone.
  std::function<std::tm()> local_time;
};

// 05:00:00 to 05:02:59 local time: no run then.
bool in_quiet_window(const std::tm& local);

// The `wireguardConfigFile` text (still Base64) of the configuration answer.
Result<std::string> decode_config_response(std::string_view body);

std::filesystem::path config_file(const WireguardOptions& options);

// One refresh run, to its end. Never throws for a failed step: each is logged.
boost::asio::awaitable<void> get_latest_wireguard_config(const WireguardOptions& options);

// Checks the configuration first, so that a bad one never takes the interface
// down; then brings it down, replaces the file (atomically, 0600 in a 0700
// directory) and brings it up. True when the file was written and the
// interface came up.
boost::asio::awaitable<bool> update_wireguard_config(std::string config_base64, const WireguardOptions& options);

// False when the interface was absent or would not go down. An interface that
// stays behind after a failed wg-quick down is deleted, so the bring-up can work.
boost::asio::awaitable<bool> bring_down_wireguard_interface(const std::string& name, const WireguardOptions& options);
boost::asio::awaitable<bool> bring_up_wireguard_interface(const std::string& name, const WireguardOptions& options);
boost::asio::awaitable<void> enable_packet_forwarding(const WireguardOptions& options);

// Keeps refresh runs from overlapping: a run asked for while one is going
// runs once after it, however many were asked for meanwhile. Used on the io
// thread only.
class RefreshRunner : public std::enable_shared_from_this<RefreshRunner> {
 public:
  using Run = std::function<boost::asio::awaitable<void>()>;
  static std::shared_ptr<RefreshRunner> create(WireguardOptions options = {});
  // Runs `run` in place of the refresh run (for tests).
  static std::shared_ptr<RefreshRunner> create_with(Run run);
  // Starts a run as a detached task, or marks one to follow the current run.
  void request(const boost::asio::any_io_executor& ex);
  // Runs that have ended (for tests).
  std::uint64_t completed() const;

 private:
  explicit RefreshRunner(Run run) : run_(std::move(run)) {}
  static boost::asio::awaitable<void> loop(std::shared_ptr<RefreshRunner> self);

  Run run_;
  bool running_ = false;
  bool pending_ = false;
  std::uint64_t completed_ = 0;
};

// The agent's one runner, shared by the online check and the command.
RefreshRunner& agent_refresh_runner();

}  // namespace tavrine::parts::cc::wireguard

namespace tavrine::parts::cc {

// The command "wireguard:let-latest-config": starts a run and returns at once.
boost::asio::awaitable<void> handle_request_to_get_latest_wireguard_config();

}  // namespace tavrine::parts::cc
