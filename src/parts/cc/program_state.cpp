#include "parts/cc/program_state.hpp"

// g++ 12 reports Asio's coroutine frames, which are allocated and freed by the
// frame's own operators, as mismatched allocations once it inlines the ramp
// of a coroutine that keeps objects with destructors across a co_await.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/this_coro.hpp>

#include "core/errors.hpp"
#include "runtime/interval.hpp"
#include "util/log.hpp"

namespace tavrine::parts::cc::program_state {

namespace asio = boost::asio;
using nlohmann::ordered_json;

nlohmann::ordered_json to_json(const ProgramOverviewResponse& response) {
  ordered_json programs = ordered_json::array();
  for (const auto& p : response.programs) {
    ordered_json entry = ordered_json::object();
    entry["id"] = p.id;
    entry["name"] = p.name;
    entry["state"] = p.state;
    entry["createdAt"] = p.created_at ? ordered_json(*p.created_at) : ordered_json(nullptr);
    programs.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["programs"] = std::move(programs);
  return out;
}

ProgramOverviewResponse build_overview(const std::vector<api::DeviceProgram>& programs,
                                       const program_logs::ContainerMap& containers) {
  ProgramOverviewResponse out;
  for (const auto& program : programs) {
    ProgramOverview o{program.id, program.name, "not-deployed", std::nullopt};
    if (auto it = containers.find(program.id); it != containers.end()) {
      o.state = it->second.state;
      o.created_at = it->second.created;
    }
    out.programs.push_back(std::move(o));
  }
  return out;
}

namespace {

api::AgentApi make_api(const ReportOptions& options) {
  return api::AgentApi(config::AgentConfig::create(options.config_path), options.base_url);
}

}  // namespace

asio::awaitable<Result<Unit>> push_local_programs_state_to_cloud(ProgramOverviewResponse response,
                                                                 ReportOptions options) {
  const api::AgentApi agent_api = make_api(options);
  // Invalid UTF-8 in a name is replaced, so writing the body cannot fail.
  std::string body = to_json(response).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  net::HttpRequest request;
  request.method = "POST";
  request.url = agent_api.url(kReportStatusPath);
  request.headers = agent_api.authenticated_headers();
  request.body = std::move(body);
  request.timeout = options.timeout;
  auto answer = co_await agent_api.client().send(std::move(request));
  if (!answer) co_return make_err(answer.error().message);
  if (answer->status == 200) co_return Unit{};
  log::error(kLogTarget, "{}",
             fmt::format("{} - {}. {}", errors::code(errors::ErrorCode::LocalStateNotifyFailed),
                         errors::message(errors::ErrorCode::LocalStateNotifyFailed), answer->body));
  co_return make_err(fmt::format("status {}", answer->status));
}

asio::awaitable<void> send_local_program_state_to_cloud(ReportOptions options) {
  auto containers = co_await options.list_containers();
  auto programs = co_await options.get_device_programs();
  if (!programs) {
    log::error(kLogTarget, "Could not get remote state, so didn't check local program state.");
    co_return;
  }
  // Without the container list every program would look not deployed.
  if (!containers) co_return;
  if (programs->empty()) co_return;
  auto response = build_overview(*programs, *containers);
  auto pushed = co_await push_local_programs_state_to_cloud(std::move(response), std::move(options));
  (void)pushed;
}

namespace {

asio::awaitable<net::DockerResult<program_logs::ContainerMap>> list_for_report() {
  co_return co_await program_logs::list_program_containers(kLogTarget);
}

asio::awaitable<std::optional<std::vector<api::DeviceProgram>>> programs_for_report() {
  const api::AgentApi agent_api(config::AgentConfig::create());
  co_return co_await agent_api.get_device_programs();
}

}  // namespace

ReportOptions default_report_options() {
  ReportOptions o;
  o.list_containers = list_for_report;
  o.get_device_programs = programs_for_report;
  return o;
}

}  // namespace tavrine::parts::cc::program_state

namespace tavrine::parts::cc {

namespace asio = boost::asio;

asio::awaitable<void> handle_request_program_overview_message() {
  auto options = program_state::default_report_options();
  co_await program_state::send_local_program_state_to_cloud(std::move(options));
}

asio::awaitable<void> send_program_state_to_cloud(cc_global::ConnectionMode connection_mode,
                                                  std::chrono::steady_clock::duration period) {
  runtime::Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    cc_global::Mode mode;
    {
      auto m = co_await connection_mode->lock();
      mode = *m;
    }
    if (mode == cc_global::Mode::Online) co_await handle_request_program_overview_message();
  }
}

}  // namespace tavrine::parts::cc
