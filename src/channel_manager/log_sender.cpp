#include "channel_manager/log_sender.hpp"

#include "channel_manager/api_response.hpp"
#include "channel_manager/log_positions.hpp"
#include "runtime/interval.hpp"
#include "util/log.hpp"

namespace tavrine::parts::cc::program_logs {

namespace asio = boost::asio;

asio::awaitable<ChannelResult> send_log(std::string program_id, std::string line, std::string text, std::string time,
                                        runtime::Guarded<channel_manager::manager::ChannelManager>::Guard manager,
                                        std::chrono::steady_clock::duration pause) {
  auto sent = co_await manager->send_program_log(program_id, text, std::move(time));
  if (!sent) {
    log::debug(kLogTarget, "Failed to send log: {} to channel: {}, Error: {}", line, program_id, sent.error().debug());
    manager.release();
    co_return sent;
  }
  manager.release();
  log::debug(kLogTarget, "Sent Docker log to cloud for program_id {}: {}", program_id, text);
  co_await runtime::sleep_for(pause);
  co_return Unit{};
}

asio::awaitable<ChannelResult> process_logs(std::string program_id, std::string line, SharedChannelManager manager,
                                            std::chrono::steady_clock::duration pause) {
  auto m = co_await manager->lock();
  bool has_channel;
  {
    auto map = co_await m->sockets()->lock();
    has_channel = map->contains(channel_manager::api_response::program_log_channel_name(program_id));
  }
  if (!has_channel) co_return Unit{};
  const auto blank = line.find(' ');
  if (blank == std::string::npos) co_return Unit{};
  std::string time = line.substr(0, blank);
  std::string text = line.substr(blank + 1);
  co_return co_await send_log(std::move(program_id), std::move(line), std::move(text), std::move(time), std::move(m),
                              pause);
}

}  // namespace tavrine::parts::cc::program_logs
