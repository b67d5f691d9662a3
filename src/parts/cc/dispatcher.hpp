#pragma once
// The command dispatcher: one command payload becomes one awaited handler call.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cc_global.hpp"

namespace tavrine::channel_manager::manager {
class ChannelManager;
}

namespace tavrine::parts::cc {

inline constexpr std::string_view kLogTarget = "tavrine::parts::cc";

using ChannelManagerHandle = runtime::Shared<channel_manager::manager::ChannelManager>;
using cc_global::RefreshProgramLogs;

// The handlers of the seven command types. A handler that is not set does nothing.
struct CommandHandlers {
  std::function<boost::asio::awaitable<void>(nlohmann::json data, ChannelManagerHandle, RefreshProgramLogs)>
      deploy_advise;
  std::function<boost::asio::awaitable<void>(nlohmann::json data, RefreshProgramLogs)> stop_program;
  std::function<boost::asio::awaitable<void>(nlohmann::json data, RefreshProgramLogs)> start_program;
  std::function<boost::asio::awaitable<void>(nlohmann::json data, RefreshProgramLogs)> remove_program;
  std::function<boost::asio::awaitable<void>()> program_overview;
  std::function<boost::asio::awaitable<void>()> wireguard_latest_config;
  std::function<boost::asio::awaitable<void>()> self_update;
};

// What one command hands its handler: a copy of the payload's `data` (null
// when absent) and the shared state the command link was started with.
struct Command {
  nlohmann::json data;
  ChannelManagerHandle channel_manager;
  RefreshProgramLogs refresh_program_logs;
};

// One command type the agent knows: its `type` text, how its handler is
// called, and whether the command link acknowledges it once carried out.
struct CommandType {
  std::string_view type;
  boost::asio::awaitable<void> (*handler)(const CommandHandlers&, Command&);
  bool acknowledged;
};

// Every command type, in the order the cloud's vocabulary lists them.
std::span<const CommandType> command_types();

// The row whose `type` is byte for byte this text; nullptr for a type the agent does not know.
const CommandType* find_command_type(std::string_view type);

// The agent's own handlers.
const CommandHandlers& agent_command_handlers();

// Reads the payload as JSON, picks the handler by its `type`, hands it a copy
// of `data` (null when absent) and waits until it has finished. Never fails.
boost::asio::awaitable<void> parse_and_switch_message(std::string payload, ChannelManagerHandle channel_manager,
                                                      RefreshProgramLogs refresh_program_logs);
boost::asio::awaitable<void> parse_and_switch_message(std::string payload, ChannelManagerHandle channel_manager,
                                                      RefreshProgramLogs refresh_program_logs,
                                                      const CommandHandlers& handlers);

}  // namespace tavrine::parts::cc
