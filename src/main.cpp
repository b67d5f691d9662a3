// Velquor Agent: start-up and command line.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "parts/capabilities.hpp"
#include "parts/cc.hpp"
#include "core/cc_global.hpp"
#include "core/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/bundle.hpp"
#include "net/docker_endpoint.hpp"
#include "parts/terminal/tunnel.hpp"
#include "parts/lumivex/lumivex.hpp"
#include "parts/assets/store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "web_server/server.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;
using namespace tavrine;
using tavrine::parts::cc::cc_global::LogRefresh;
using tavrine::parts::cc::cc_global::Mode;

namespace {

constexpr std::string_view kLogTarget = "tavrine";

void get_version() { std::fputs(parts::capabilities::version_text().c_str(), stdout); }

// What unpacks cut short by a power cut or a kill left beside the programs'
// directories. It runs beside the start-up: a deployment that starts
// meanwhile keeps its own work files.
asio::awaitable<void> sweep_bundle_leftovers() {
  auto sweep = [] { parts::deploy::bundle::sweep_leftovers(parts::deploy::bundle::kProgramBasePath); };
  co_await runtime::run_blocking(std::move(sweep));
}

// The start-up sequence. Returns false when start-up must stop.
asio::awaitable<bool> async_main() {
  auto connection_mode = runtime::make_shared_guarded<Mode>(Mode::Autonomous);
  auto refresh_program_logs = runtime::make_shared_guarded<LogRefresh>(LogRefresh::UpToDate);

  log::install(parts::constants::LOG_FILTER_LEVEL());

  // The Docker Engine client is built once as a check and not kept.
  const auto docker = parts::deploy::docker::check_docker_socket(parts::deploy::docker::docker_socket_path_from_env());
  if (!docker) {
    std::fprintf(stderr, "Cannot build the Docker Engine client: %s\n", docker.error().c_str());
    co_return false;
  }

  runtime::spawn(co_await asio::this_coro::executor, sweep_bundle_leftovers(), "bundle leftovers sweep");

  auto command_control = parts::cc::CommandControl::create();
  co_await command_control.initialize(connection_mode, refresh_program_logs);

  log::info(kLogTarget, "Agent version {}", parts::capabilities::kVersion);

  auto prepare_assets = [] { parts::assets::ensure_assets_dir(); parts::assets::sweep_stale_uploads(); };
  co_await runtime::run_blocking(std::move(prepare_assets));

  const auto port = parts::config::AgentConfig::create().get_http_port();
  parts::terminal_tunnel::start(co_await asio::this_coro::executor, connection_mode);
  parts::lumivex::TunnelOptions relay_options;
  runtime::spawn(co_await asio::this_coro::executor,
                 parts::lumivex::lumivex_tunnel_task(connection_mode, std::move(relay_options)), "lumivex tunnel");
  auto web = std::make_shared<web_server::WebServer>(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), connection_mode);
  runtime::spawn(co_await asio::this_coro::executor, web_server::WebServer::start(web), "web server");
  co_return true;
}

int start() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every task runs on this one thread: a hand-off between threads costs a
  // wake-up, and nothing the agent does needs more than one core. Work that
  // blocks goes to the blocking pool and comes back here.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);

  asio::co_spawn(io, async_main(), [&io](std::exception_ptr e, bool ok) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "Start-up failed: %s\n", ex.what());
      }
      ok = false;
    }
    if (!ok) io.stop();
  });
  // Returns only when start-up failed: the work guard holds it otherwise.
  io.run();
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The C library gives every thread that allocates an arena of its own by
  // default (up to eight per core), each kept once grown; two are plenty for
  // this process and keep its private memory flat.
  ::mallopt(M_ARENA_MAX, 2);
  // Large blocks (a served header logo of up to 10 MiB, big relay messages)
  // are mapped and go back to the system when freed. The library's
  // sliding threshold would otherwise rise after the first such free and
  // keep later ones in a heap arena for good. Set here, before any thread
  // starts, because it holds for the whole process.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  CLI::App app("Remote management agent for the Velquor service", "Velquor Agent");
  app.allow_extras();
  app.require_subcommand(0, 1);
  bool run_version = false;
  auto* start_cmd = app.add_subcommand("start", "Starts the agent")->alias("s");
  start_cmd->allow_extras();
  auto* version_cmd = app.add_subcommand("version", "Returns the current version")->alias("v");
  version_cmd->allow_extras();
  version_cmd->callback([&] { run_version = true; });

  // Only the command word counts; everything after it is ignored.
  std::vector<std::string> words;
  if (argc > 1) words.emplace_back(argv[1]);
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (run_version) {
    get_version();
    return 0;
  }
  return start();
}
