#include "parts/cc.hpp"

#include <boost/asio/this_coro.hpp>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/cc/program_logs/supervisor.hpp"
#include "parts/cc/program_state.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"
#include "util/log.hpp"

namespace tavrine::parts::cc {

namespace asio = boost::asio;
using cc_global::Mode;

namespace {
constexpr std::string_view kHandlerTarget = "tavrine::parts::cc::cc_handler";
}

asio::awaitable<std::optional<ChannelAndToken>> authenticate_to_cloud() {
  const api::AgentApi agent_api(config::AgentConfig::create());
  auto answer = co_await agent_api.authorize();
  if (!answer) co_return std::nullopt;
  co_return ChannelAndToken{answer->command_and_control_channel.channel, answer->command_and_control_channel.token};
}

asio::awaitable<void> periodically_check_online_state(ConnectionMode connection_mode, OnlineCheckOptions options) {
  runtime::Interval interval(co_await asio::this_coro::executor, options.period);
  for (;;) {
    co_await interval.tick();
    const bool authenticated = (co_await options.authenticate()).has_value();
    if (authenticated) {
      Mode was;
      {
        auto mode = co_await connection_mode->lock();
        was = *mode;
      }
      if (was == Mode::Autonomous) {
        log::info(kHandlerTarget, "Transitioning from autonomous mode to online mode.");
        if (options.on_online) options.on_online();
      }
      auto mode = co_await connection_mode->lock();
      *mode = Mode::Online;
    } else {
      auto mode = co_await connection_mode->lock();
      if (*mode == Mode::Online) log::info(kHandlerTarget, "Transitioning from online mode to autonomous mode.");
      *mode = Mode::Autonomous;
    }
  }
}

namespace {

// The log supervisor and the state report (started outside the coroutine
// frame of initialize: g++ 12 mistakes the frames of awaitables made there).
void start_reporting_tasks(const asio::any_io_executor& ex, const ConnectionMode& connection_mode,
                           const ChannelManagerHandle& channel_manager, const RefreshProgramLogs& refresh_program_logs) {
  runtime::spawn(ex,
                 program_logs::send_program_logs(connection_mode, channel_manager, refresh_program_logs,
                                                 program_logs::SupervisorOptions{}),
                 "program-log supervisor");
  runtime::spawn(ex, send_program_state_to_cloud(connection_mode), "program-state report");
}

}  // namespace

CommandControl CommandControl::create() {
  api::AgentApi agent_api(config::AgentConfig::create());
  auto config = config::AgentConfig::create();
  return CommandControl(std::move(agent_api), std::move(config));
}

asio::awaitable<Result<Unit>> CommandControl::initialize(ConnectionMode connection_mode,
                                                         RefreshProgramLogs refresh_program_logs) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kLogTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", kC2cReconnectTime);
  OnlineCheckOptions online_check;
  online_check.on_online = [ex] { wireguard::agent_refresh_runner().request(ex); };
  runtime::spawn(ex, periodically_check_online_state(connection_mode, std::move(online_check)), "online check");
  // Named, not a default argument: g++ 12 destroys temporaries of a co_await
  // expression twice.
  channel_manager::manager::ChannelManagerStartOptions channel_options;
  auto channel_manager =
      co_await channel_manager::manager::start_channel_manager(refresh_program_logs, std::move(channel_options));
  cc_handler::start_nubo_worker_loop(ex, connection_mode, channel_manager, refresh_program_logs);
  start_reporting_tasks(ex, connection_mode, channel_manager, refresh_program_logs);
  co_return Unit{};
}

}  // namespace tavrine::parts::cc
