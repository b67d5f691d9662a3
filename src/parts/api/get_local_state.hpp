#pragma once
// The device's IP route table as reported to the cloud, read from
// `ip --json route list`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrine::parts::api::get_local_state {

inline constexpr std::string_view kLogTarget = "tavrine::parts::api::get_local_state";

struct LocalStateRouteEntry {
  std::string destination;             // `dst`: "default" or a prefix, as ip prints it
  std::optional<std::string> gateway;  // `gateway`; none for a directly connected network
  std::string device;                  // `dev`
  bool operator==(const LocalStateRouteEntry&) const = default;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;  // in the order ip lists them
  bool operator==(const LocalState&) const = default;
};

// {"localRouteTable":[{"destination":..,"gateway":..|null,"device":..},...]}
nlohmann::ordered_json to_json(const LocalState& state);

// Reads the standard output of `ip --json route list`. Routes without a
// top-level destination or device (blackhole, unreachable, multipath) are
// skipped with a debug line; anything else that is not an array of route
// objects is an error.
Result<LocalState> parse_ip_routes(std::string_view output);

// Runs `ip --json route list` (blocking) and reads its output. The error
// names the failed step: the command, its exit status, the decoding or the parsing.
Result<LocalState> get_local_state();

// The same on the blocking pool.
boost::asio::awaitable<Result<LocalState>> get_local_state_async();

}  // namespace tavrine::parts::api::get_local_state
