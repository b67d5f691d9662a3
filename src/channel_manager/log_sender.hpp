#pragma once
// The single-line sender: publishes one log line, "<RFC 3339 time> <text>",
// on its program's channel.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channel_manager/manager.hpp"

namespace tavrine::parts::cc::program_logs {

inline constexpr std::chrono::milliseconds kSendLogPause{500};

using channel_manager::manager::ChannelResult;
using channel_manager::manager::SharedChannelManager;

// Sends `text` with its `time` through the locked manager, reports the
// outcome, releases the manager and, after a successful send, waits `pause`.
// `line` is the whole line, for the failure's log record.
boost::asio::awaitable<ChannelResult> send_log(std::string program_id, std::string line, std::string text,
                                               std::string time,
                                               runtime::Guarded<channel_manager::manager::ChannelManager>::Guard manager,
                                               std::chrono::steady_clock::duration pause);

// Holds the manager from the look-up until the send has returned. A program
// without a channel, or a line without a blank, is success with nothing sent.
boost::asio::awaitable<ChannelResult> process_logs(std::string program_id, std::string line,
                                                   SharedChannelManager manager,
                                                   std::chrono::steady_clock::duration pause = kSendLogPause);

}  // namespace tavrine::parts::cc::program_logs
