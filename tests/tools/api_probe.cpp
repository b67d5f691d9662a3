// Test driver for the cloud REST client: runs one call against a given base
// URL with the configuration file of the working directory, prints the outcome
// as one JSON line on standard output, and logs to standard error as the
// agent does (level from LOG_FILTER_LEVEL).
//
//   api_probe authorize  --base-url URL [--timeout-ms N]
//   api_probe body       (the authentication body, as it would be sent)
//   api_probe programs   --base-url URL
//   api_probe build-log  --base-url URL --build-id ID --message TEXT [--error]
//   api_probe completed  --base-url URL --build-id ID
//   api_probe failed     --base-url URL --build-id ID
//   api_probe relay-done --base-url URL
//   api_probe machine-id
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "parts/api.hpp"
#include "parts/api/add_build_log.hpp"
#include "core/config.hpp"
#include "parts/constants.hpp"
#include "parts/system_info.hpp"

namespace asio = boost::asio;
using namespace tavrine;
using nlohmann::ordered_json;

namespace {

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&out, task = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

ordered_json result_json(const Result<Unit>& r) {
  ordered_json j = ordered_json::object();
  j["ok"] = r.ok();
  if (!r.ok()) j["error"] = r.error();
  return j;
}

ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

ordered_json to_json(const parts::api::AuthorizeResponse& a) {
  ordered_json j = ordered_json::object();
  j["commandAndControlChannel"] = {{"channel", a.command_and_control_channel.channel},
                                   {"token", a.command_and_control_channel.token}};
  j["lumivexTunnel"] = {{"consumerToken", a.lumivex_tunnel.consumer_token},
                        {"producerToken", a.lumivex_tunnel.producer_token}};
  if (a.terminal_tunnel) {
    const auto& t = *a.terminal_tunnel;
    j["terminalTunnel"] = {{"requestsChannel", opt(t.requests_channel)}, {"requestsToken", t.requests_token},
                           {"responsesChannel", opt(t.responses_channel)}, {"responsesToken", t.responses_token},
                           {"consumeWsUrl", opt(t.consume_ws_url)},       {"produceWsUrl", opt(t.produce_ws_url)}};
  } else {
    j["terminalTunnel"] = nullptr;
  }
  return j;
}

int usage() {
  std::fputs("usage: api_probe authorize|body|programs|build-log|completed|failed|relay-done|machine-id [options]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opts;
  bool is_error = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--error") {
      is_error = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opts[a.substr(2)] = argv[++i];
    } else {
      return usage();
    }
  }
  log::install(parts::constants::LOG_FILTER_LEVEL());
  const std::string base = opts.count("base-url") ? opts["base-url"] : std::string(build::kApiBaseUrl);
  const std::chrono::milliseconds timeout(opts.count("timeout-ms") ? std::stoll(opts["timeout-ms"])
                                                                   : parts::api::kAuthorizeTimeout.count());
  ordered_json out = ordered_json::object();
  if (command == "authorize") {
    const parts::api::AgentApi api(parts::config::AgentConfig::create(), base, timeout);
    const auto r = run(api.authorize());
    out["result"] = r ? to_json(*r) : ordered_json(nullptr);
  } else if (command == "body") {
    const parts::api::AgentApi api(parts::config::AgentConfig::create(), base, timeout);
    out["body"] = api.authentication_body();
  } else if (command == "programs") {
    const parts::api::AgentApi api(parts::config::AgentConfig::create(), base);
    const auto r = run(api.get_device_programs());
    if (!r) {
      out["result"] = nullptr;
    } else {
      ordered_json list = ordered_json::array();
      for (const auto& p : *r) {
        list.push_back({{"id", p.id},
                        {"name", p.name},
                        {"hardRealtime", p.hard_realtime ? ordered_json(*p.hard_realtime) : ordered_json(nullptr)}});
      }
      out["result"] = std::move(list);
    }
  } else if (command == "build-log") {
    out["result"] = result_json(run(parts::api::add_build_log::add_log_to_build_deployment(
        opts["build-id"], opts["message"], is_error, base)));
  } else if (command == "completed") {
    out["result"] = result_json(run(parts::api::add_build_log::mark_build_deployment_as_completed(opts["build-id"], base)));
  } else if (command == "failed") {
    out["result"] = result_json(run(parts::api::add_build_log::mark_build_deployment_as_failed(opts["build-id"], base)));
  } else if (command == "relay-done") {
    const parts::api::AgentApi api(parts::config::AgentConfig::create(), base);
    out["result"] = result_json(run(api.notify_relay_changes_completed()));
  } else if (command == "machine-id") {
    out["result"] = parts::system_info::get_machine_id();
  } else {
    return usage();
  }
  std::printf("%s\n", out.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  return 0;
}
