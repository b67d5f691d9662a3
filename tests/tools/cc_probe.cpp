// Test driver for the WireGuard refresh and the self-update launcher: runs the
// agent's own code with the paths, names and waits a test must redirect, with
// the configuration file of the working directory, and logs to standard error
// as the agent does (level from LOG_FILTER_LEVEL).
//
//   cc_probe wireguard     --interface NAME --config-dir DIR [--base-url URL] [--settle-ms N] [--local-time HH:MM]
//   cc_probe self-update   --script PATH [--timeout-ms N]
//   cc_probe update-script --out PATH [--check-url URL] [--key BASE64]
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "parts/cc/self_update.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/constants.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;
using namespace tavrine;
namespace wg = parts::cc::wireguard;
namespace pc = parts::cc::program_control;

namespace {

void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

int usage() {
  std::fputs("usage: cc_probe wireguard|self-update|update-script [--option value]...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return usage();
    opts[a.substr(2)] = argv[++i];
  }
  log::install(parts::constants::LOG_FILTER_LEVEL());

  if (command == "wireguard") {
    wg::WireguardOptions options;
    options.interface_name = opts.at("interface");
    options.config_dir = opts.at("config-dir");
    if (opts.count("base-url")) options.base_url = opts["base-url"];
    if (opts.count("settle-ms")) options.settle_wait = std::chrono::milliseconds(std::stoll(opts["settle-ms"]));
    if (opts.count("local-time")) {
      const std::string hhmm = opts["local-time"];
      options.local_time = [hhmm] {
        std::tm t{};
        t.tm_hour = std::stoi(hhmm.substr(0, 2));
        t.tm_min = std::stoi(hhmm.substr(3, 2));
        return t;
      };
    }
    run(wg::get_latest_wireguard_config(options));
  } else if (command == "self-update") {
    pc::SelfUpdateOptions options;
    options.script_path = opts.at("script");
    if (opts.count("timeout-ms")) options.command_timeout = std::chrono::milliseconds(std::stoll(opts["timeout-ms"]));
    run(pc::handle_self_update_message(std::move(options)));
  } else if (command == "update-script") {
    const std::string url = opts.count("check-url") ? opts["check-url"] : std::string(build::kUpdateCheckUrl);
    const std::string key = opts.count("key") ? opts["key"] : std::string(build::kUpdatePublicKey);
    auto written = pc::write_script_file(opts.at("out"), pc::auto_update_script(url, key));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  } else {
    return usage();
  }
  std::fflush(stderr);
  return 0;
}
