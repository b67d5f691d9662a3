#include "parts/api/get_local_state.hpp"

#include <fmt/format.h>

#include "runtime/blocking.hpp"
#include "runtime/process.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::api::get_local_state {

nlohmann::ordered_json to_json(const LocalState& state) {
  nlohmann::ordered_json table = nlohmann::ordered_json::array();
  for (const auto& r : state.local_route_table) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["destination"] = r.destination;
    entry["gateway"] = r.gateway ? nlohmann::ordered_json(*r.gateway) : nlohmann::ordered_json(nullptr);
    entry["device"] = r.device;
    table.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["localRouteTable"] = std::move(table);
  return out;
}

Result<LocalState> parse_ip_routes(std::string_view output) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& e) {
    return make_err(fmt::format("could not parse the route list: {}", e.what()));
  }
  if (!doc.is_array()) return make_err("could not parse the route list: expected a JSON array");
  LocalState state;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& route = doc[i];
    if (!route.is_object()) return make_err(fmt::format("could not parse the route list: route {} is not an object", i));
    const auto dst = route.find("dst");
    const auto dev = route.find("dev");
    const auto gateway = route.find("gateway");
    if (dst != route.end() && !dst->is_string())
      return make_err(fmt::format("could not parse the route list: route {} has a `dst` that is not text", i));
    if (dev != route.end() && !dev->is_string())
      return make_err(fmt::format("could not parse the route list: route {} has a `dev` that is not text", i));
    if (gateway != route.end() && !gateway->is_string() && !gateway->is_null())
      return make_err(fmt::format("could not parse the route list: route {} has a `gateway` that is not text", i));
    if (dst == route.end() || dev == route.end()) {
      // Blackhole, unreachable and multipath routes have no single device.
      log::debug(kLogTarget, "Skipping route without destination or device: {}", route.dump());
      continue;
    }
    LocalStateRouteEntry entry;
    entry.destination = dst->get<std::string>();
    entry.device = dev->get<std::string>();
    if (gateway != route.end() && gateway->is_string()) entry.gateway = gateway->get<std::string>();
    state.local_route_table.push_back(std::move(entry));
  }
  return state;
}

Result<LocalState> get_local_state() {
  auto run = runtime::run_process({"ip", "--json", "route", "list"});
  if (!run) return make_err(fmt::format("could not run ip: {}", run.error()));
  if (!run->success()) {
    if (run->exit_code < 0) return make_err(fmt::format("ip was ended by signal {}", run->term_signal));
    return make_err(fmt::format("ip exited with status {}: {}", run->exit_code, util::utf8_lossy(run->err)));
  }
  if (!util::is_valid_utf8(run->out)) return make_err("could not decode the output of ip: not valid UTF-8");
  return parse_ip_routes(run->out);
}

boost::asio::awaitable<Result<LocalState>> get_local_state_async() {
  co_return co_await runtime::run_blocking([] { return get_local_state(); });
}

}  // namespace tavrine::parts::api::get_local_state
