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

namespace {

// Each row's handler call: the handlers that take `data` get the command's
// copy of it. The handle arguments are copies, as the handlers keep them.
asio::awaitable<void> call_deploy_advise(const CommandHandlers& h, Command& c) {
  if (h.deploy_advise) co_await h.deploy_advise(std::move(c.data), c.channel_manager, c.refresh_program_logs);
}
asio::awaitable<void> call_stop_program(const CommandHandlers& h, Command& c) {
  if (h.stop_program) co_await h.stop_program(std::move(c.data), c.refresh_program_logs);
}
asio::awaitable<void> call_start_program(const CommandHandlers& h, Command& c) {
  if (h.start_program) co_await h.start_program(std::move(c.data), c.refresh_program_logs);
}
asio::awaitable<void> call_remove_program(const CommandHandlers& h, Command& c) {
  if (h.remove_program) co_await h.remove_program(std::move(c.data), c.refresh_program_logs);
}
asio::awaitable<void> call_program_overview(const CommandHandlers& h, Command&) {
  if (h.program_overview) co_await h.program_overview();
}
asio::awaitable<void> call_wireguard_latest_config(const CommandHandlers& h, Command&) {
  if (h.wireguard_latest_config) co_await h.wireguard_latest_config();
}
asio::awaitable<void> call_self_update(const CommandHandlers& h, Command&) {
  if (h.self_update) co_await h.self_update();
}

// A remove command is carried out but never acknowledged.
constexpr CommandType kCommandTypes[] = {
    {"deploy:advise", call_deploy_advise, true},
    {"request:stop-program", call_stop_program, true},
    {"request:start-program", call_start_program, true},
    {"request:remove-program", call_remove_program, false},
    {"request:program-overview", call_program_overview, true},
    {"wireguard:let-latest-config", call_wireguard_latest_config, true},
    {"request:self-update", call_self_update, true},
};

}  // namespace

std::span<const CommandType> command_types() { return kCommandTypes; }

const CommandType* find_command_type(std::string_view type) {
  for (const auto& row : kCommandTypes)
    if (row.type == type) return &row;
  return nullptr;
}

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
  const CommandType* command_type = find_command_type(type_it->get_ref<const std::string&>());
  if (command_type == nullptr) {
    log::error(kLogTarget, "A message with an unsupported type arrived.");
    co_return;
  }
  const auto data_it = value->find("data");
  Command command{data_it == value->end() ? json(nullptr) : json(*data_it), std::move(channel_manager),
                  std::move(refresh_program_logs)};
  co_await command_type->handler(handlers, command);
}

}  // namespace tavrine::parts::cc
