#pragma once
// Child processes, started with posix_spawn: a fixed argument vector (no
// shell), a bare program name looked up on PATH once and remembered while the
// file stays there, standard input from /dev/null, output captured, no
// descriptor of ours inherited beyond 0 to 2, default signal dispositions (the
// C library keeps its two internal signals, 32 and 33, ignored) and an empty
// mask.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tavrine::runtime {

struct ProcessOutput {
  int exit_code = -1;     // the exit status, or -1 when a signal ended it
  int term_signal = 0;    // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

struct ProcessOptions {
  // Killed (SIGKILL) when it runs longer; nothing means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Captured output beyond this many bytes per stream is dropped.
  std::size_t max_output = 16 * 1024 * 1024;
};

// Blocking. The error is the reason the program could not be started
// (for example "No such file or directory").
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The same on the blocking pool.
boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::vector<std::string> argv,
                                                                 ProcessOptions options = {});

}  // namespace tavrine::runtime
