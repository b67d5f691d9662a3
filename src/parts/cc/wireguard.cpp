#include "parts/cc/wireguard.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "parts/api.hpp"
#include "parts/api/get_local_state.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/process.hpp"
#include "runtime/spawn.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::cc::wireguard {

namespace asio = boost::asio;
using errors::ErrorCode;

namespace {

constexpr std::string_view kCcTarget = "tavrine::parts::cc";

std::tm system_local_time() {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

// What wg-quick is told: the bare name for its own directory, else the file.
std::string wg_quick_target(const std::string& name, const WireguardOptions& options) {
  if (options.config_dir == std::filesystem::path(kConfigDir)) return name;
  return (options.config_dir / (name + ".conf")).string();
}

runtime::ProcessOptions limited(const WireguardOptions& options) {
  runtime::ProcessOptions p;
  p.timeout = options.command_timeout;
  return p;
}

// The child's standard error as a log detail, or why it ended without one.
std::string failure_text(const runtime::ProcessOutput& out) {
  std::string text = util::utf8_lossy(out.err);
  if (out.term_signal != 0 && text.empty()) text = "ended by signal " + std::to_string(out.term_signal);
  return text;
}

asio::awaitable<Result<runtime::ProcessOutput>> run(std::vector<std::string> argv, const WireguardOptions& options) {
  auto process_options = limited(options);
  co_return co_await runtime::run_process_async(std::move(argv), std::move(process_options));
}

// Exit code 0 of `ip link show NAME`; an error when ip could not be started.
asio::awaitable<Result<bool>> interface_exists(const std::string& name, const WireguardOptions& options) {
  std::vector<std::string> argv{"ip", "link", "show", name};
  auto shown = co_await run(std::move(argv), options);
  if (!shown) co_return make_err(shown.error());
  co_return shown->success();
}

// wg-quick down keeps the interface when its own file is gone or broken; the
// interface must not be left behind, or wg-quick up refuses to run.
asio::awaitable<void> remove_leftover_interface(const std::string& name, const WireguardOptions& options) {
  auto exists = co_await interface_exists(name, options);
  if (!exists || !*exists) co_return;
  std::vector<std::string> argv{"sudo", "ip", "link", "delete", "dev", name};
  auto deleted = co_await run(std::move(argv), options);
  if (deleted && deleted->success()) {
    log::info(kLogTarget, "Removed interface {} after it could not be brought down.", name);
  } else {
    log::error(kLogTarget, "Could not remove interface {}: {}", name,
               deleted ? failure_text(*deleted) : deleted.error());
  }
}

// The directory holds private keys: only its owner may look into it.
void prepare_config_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "create " + dir.string());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + dir.string());
  if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), dir.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "restrict " + dir.string());
}

// False when the route table cannot be read: the run ends without a report.
asio::awaitable<bool> report_local_state(const api::AgentApi& agent_api) {
  auto state = co_await api::get_local_state::get_local_state_async();
  if (!state) {
    log::error(kLogTarget, "{}", state.error());
    co_return false;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = agent_api.url(kLocalStatePath);
  request.headers = agent_api.authenticated_headers();
  request.body = api::get_local_state::to_json(*state).dump();
  auto answer = co_await agent_api.client().send(std::move(request));
  const auto coded = errors::coded(ErrorCode::LocalStateNotifyFailed);
  if (!answer) {
    log::error(kLogTarget, "{}. Error: {}", coded, answer.error().message);
  } else if (answer->status == 200) {
    log::info(kLogTarget, "Informed cloud of local system state.");
  } else {
    log::error(kLogTarget, "{} Status code of {}.", coded, answer->status);
  }
  co_return true;
}

// The configuration's Base64 text, or nothing when the run must end here.
asio::awaitable<std::optional<std::string>> fetch_config(const api::AgentApi& agent_api) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = agent_api.url(kConfigPath);
  request.headers = agent_api.authenticated_headers();
  auto answer = co_await agent_api.client().send(std::move(request));
  const auto coded = errors::coded(ErrorCode::WireguardConfigFetchFailed);
  if (!answer) {
    log::error(kLogTarget, "{}. Error: {}", coded, answer.error().message);
    co_return std::nullopt;
  }
  if (answer->status != 200) {
    log::error(kLogTarget, "{}. Status code of {}.", coded, answer->status);
    co_return std::nullopt;
  }
  auto text = decode_config_response(answer->body);
  if (!text) {
    log::error(kLogTarget, "{}. Error: {}", coded, text.error());
    co_return std::nullopt;
  }
  co_return std::move(text).value();
}

}  // namespace

bool in_quiet_window(const std::tm& local) { return local.tm_hour == 5 && local.tm_min >= 0 && local.tm_min <= 2; }

std::filesystem::path config_file(const WireguardOptions& options) {
  return options.config_dir / (options.interface_name + ".conf");
}

Result<std::string> decode_config_response(std::string_view body) {
  auto value = util::parse_json(body);
  if (!value || !value->is_object()) return make_err("the answer is not a JSON object");
  const auto it = value->find("wireguardConfigFile");
  if (it == value->end() || !it->is_string()) return make_err("missing or invalid field `wireguardConfigFile`");
  return it->get<std::string>();
}

asio::awaitable<bool> bring_down_wireguard_interface(const std::string& name, const WireguardOptions& options) {
  auto exists = co_await interface_exists(name, options);
  if (!exists) {
    log::error(kLogTarget, "{}. Checked for interface {}", errors::coded(ErrorCode::WireguardInterfaceCheckFailed),
               name);
  }
  if (!exists || !*exists) {
    log::info(kLogTarget, "Could not find interface {} to bring down.", name);
    co_return false;
  }
  std::vector<std::string> argv{"sudo", "wg-quick", "down", wg_quick_target(name, options)};
  auto down = co_await run(std::move(argv), options);
  const auto coded = errors::coded(ErrorCode::WireguardDownFailed);
  if (!down) {
    log::error(kLogTarget, "{}. {}", coded, down.error());
  } else if (!down->success()) {
    log::error(kLogTarget, "{}. {}", coded, failure_text(*down));
  } else {
    co_return true;
  }
  co_await remove_leftover_interface(name, options);
  co_return false;
}

asio::awaitable<bool> bring_up_wireguard_interface(const std::string& name, const WireguardOptions& options) {
  std::vector<std::string> argv{"sudo", "wg-quick", "up", wg_quick_target(name, options)};
  auto up = co_await run(std::move(argv), options);
  const auto coded = errors::coded(ErrorCode::WireguardUpFailed);
  if (!up) {
    log::error(kLogTarget, "{}. {}", coded, up.error());
    co_return false;
  }
  if (!up->success()) {
    log::error(kLogTarget, "{}. {}", coded, failure_text(*up));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> enable_packet_forwarding(const WireguardOptions& options) {
  std::vector<std::string> argv{"sudo", "sysctl", "net.ipv4.ip_forward=1"};
  auto done = co_await run(std::move(argv), options);
  if (done && done->success())
    log::info(kLogTarget, "Kernel packet forwarding enabled");
  else
    log::error(kLogTarget, "Could not enable kernel packet forwarding (second layer)");
}

asio::awaitable<bool> update_wireguard_config(std::string config_base64, const WireguardOptions& options) {
  const std::string& name = options.interface_name;
  // Checked before anything is touched: a bad configuration must not cost
  // the device its working tunnel.
  auto decoded = util::base64_decode_checked(config_base64);
  if (!decoded || decoded->empty()) {
    log::error(kLogTarget, "The Wireguard configuration is not usable: {}",
               decoded ? std::string("it is empty") : decoded.error());
    log::error(kCcTarget, "Could not update local Wireguard interface configuration file");
    log::error(kCcTarget, "Could not restart the local Wireguard interface");
    co_return false;
  }

  log::info(kCcTarget, "Bringing down interface {}", name);
  co_await bring_down_wireguard_interface(name, options);
  co_await runtime::sleep_for(options.settle_wait);

  const auto path = config_file(options);
  // The rewrite ends in fsync, which can take long on a device's flash: off
  // the io thread.
  auto write = [&]() -> std::optional<std::string> {
    try {
      prepare_config_dir(options.config_dir);
      util::write_file_atomic(path, *decoded, 0600);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const auto failure = co_await runtime::run_blocking(std::move(write));
  const bool written = !failure;
  if (written) {
    log::info(kCcTarget, "Wireguard interface configuration file updated successfully");
  } else {
    log::error(kLogTarget, "Writing {} failed: {}", path.string(), *failure);
    log::error(kCcTarget, "Could not update local Wireguard interface configuration file");
  }

  log::info(kCcTarget, "Bringing up interface {}", name);
  const bool up = co_await bring_up_wireguard_interface(name, options);
  log::info(kCcTarget, "Ensuring packet forwarding is enabled");
  co_await enable_packet_forwarding(options);

  if (written && up) {
    log::info(kCcTarget, "Wireguard interface restarted successfully");
    co_return true;
  }
  log::error(kCcTarget, "Could not restart the local Wireguard interface");
  co_return false;
}

asio::awaitable<void> get_latest_wireguard_config(const WireguardOptions& options) {
  const std::tm now = options.local_time ? options.local_time() : system_local_time();
  if (in_quiet_window(now)) co_return;
  log::info(kCcTarget, "Initiating request to get latest Wireguard config.");

  const api::AgentApi agent_api(config::AgentConfig::create(), options.base_url);
  if (!co_await report_local_state(agent_api)) co_return;
  auto config = co_await fetch_config(agent_api);
  if (!config) co_return;
  auto text = std::move(*config);
  const bool updated = co_await update_wireguard_config(std::move(text), options);
  if (!updated) co_return;
  co_await agent_api.notify_relay_changes_completed();
}

std::shared_ptr<RefreshRunner> RefreshRunner::create(WireguardOptions options) {
  auto shared = std::make_shared<const WireguardOptions>(std::move(options));
  return create_with([shared] { return get_latest_wireguard_config(*shared); });
}

std::shared_ptr<RefreshRunner> RefreshRunner::create_with(Run run) {
  return std::shared_ptr<RefreshRunner>(new RefreshRunner(std::move(run)));
}

void RefreshRunner::request(const asio::any_io_executor& ex) {
  if (running_) {
    pending_ = true;
    return;
  }
  running_ = true;
  runtime::spawn(ex, loop(shared_from_this()), "WireGuard refresh");
}

std::uint64_t RefreshRunner::completed() const { return completed_; }

asio::awaitable<void> RefreshRunner::loop(std::shared_ptr<RefreshRunner> self) {
  for (;;) {
    try {
      co_await self->run_();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "The Wireguard refresh ended early: {}", e.what());
    }
    ++self->completed_;
    if (!self->pending_) {
      self->running_ = false;
      co_return;
    }
    self->pending_ = false;
  }
}

RefreshRunner& agent_refresh_runner() {
  static const std::shared_ptr<RefreshRunner> runner = RefreshRunner::create();
  return *runner;
}

}  // namespace tavrine::parts::cc::wireguard

namespace tavrine::parts::cc {

boost::asio::awaitable<void> handle_request_to_get_latest_wireguard_config() {
  log::info("tavrine::parts::cc", "Responding to request to get latest Wireguard config.");
  wireguard::agent_refresh_runner().request(co_await boost::asio::this_coro::executor);
}

}  // namespace tavrine::parts::cc
