#include "parts/cc/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "parts/cc/program_control.hpp"
#include "parts/deploy/service.hpp"
#include "parts/cc/self_update.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/cc/program_state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tavrine::parts::cc {

namespace asio = boost::asio;
using nlohmann::json;

const CommandHandlers& agent_command_handlers() {
  static const CommandHandlers handlers = [] {
    CommandHandlers h;
    h.deploy_advise = [](json data, ChannelManagerHandle manager, RefreshProgramLogs refresh) {
      return handle_deployment_advise_message(std::move(data), std::move(manager), std::move(refresh));
    };
    h.stop_program = [](json data, RefreshProgramLogs refresh) {
      return program_control::handle_stop_program_message(std::move(data), std::move(refresh));
    };
    h.start_program = [](json data, RefreshProgramLogs refresh) {
      return program_control::handle_start_program_message(std::move(data), std::move(refresh));
    };
    h.remove_program = [](json data, RefreshProgramLogs refresh) {
      return program_control::handle_remove_program_message(std::move(data), std::move(refresh));
    };
    h.wireguard_latest_config = handle_request_to_get_latest_wireguard_config;
    h.self_update = [] { return program_control::handle_self_update_message(); };
    h.program_overview = handle_request_program_overview_message;
    return h;
  }();
  return handlers;
}

asio::awaitable<void> parse_and_switch_message(std::string payload, ChannelManagerHandle channel_manager,
                                               RefreshProgramLogs refresh_program_logs) {
  // Qualified: an unqualified call would look into the handle's types.
  co_await cc::parse_and_switch_message(std::move(payload), std::move(channel_manager), std::move(refresh_program_logs),
                                    agent_command_handlers());
}

asio::awaitable<void> parse_and_switch_message(std::string payload, ChannelManagerHandle channel_manager,
                                               RefreshProgramLogs refresh_program_logs,
                                               const CommandHandlers& handlers) {
  auto value = util::parse_json(payload);
  if (!value) {
    log::error(kLogTarget, "A malformed message arrived.");
    co_return;
  }
  if (!value->is_object()) co_return;
  const auto type_it = value->find("type");
  if (type_it == value->end() || !type_it->is_string()) co_return;
  const std::string type = type_it->get<std::string>();
  auto data = [&] {
    const auto it = value->find("data");
    return it == value->end() ? json(nullptr) : json(*it);
  };

  if (type == "deploy:advise") {
    if (handlers.deploy_advise) co_await handlers.deploy_advise(data(), channel_manager, refresh_program_logs);
  } else if (type == "request:stop-program") {
    if (handlers.stop_program) co_await handlers.stop_program(data(), refresh_program_logs);
  } else if (type == "request:start-program") {
    if (handlers.start_program) co_await handlers.start_program(data(), refresh_program_logs);
  } else if (type == "request:remove-program") {
    if (handlers.remove_program) co_await handlers.remove_program(data(), refresh_program_logs);
  } else if (type == "request:program-overview") {
    if (handlers.program_overview) co_await handlers.program_overview();
  } else if (type == "wireguard:let-latest-config") {
    if (handlers.wireguard_latest_config) co_await handlers.wireguard_latest_config();
  } else if (type == "request:self-update") {
    if (handlers.self_update) co_await handlers.self_update();
  } else {
    log::error(kLogTarget, "A message with an unsupported type arrived.");
  }
}

}  // namespace tavrine::parts::cc
