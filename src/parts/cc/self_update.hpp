#pragma once
// The self-update launcher: the agent never replaces itself in its own
// process. It writes the update script compiled into it and hands it to
// systemd as a transient service, which outlives the agent's own service
// when the script restarts it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "build_settings.hpp"
#include "runtime/process.hpp"
#include "util/result.hpp"

namespace tavrine::parts::cc::program_control {

inline constexpr std::string_view kSelfUpdateLogTarget = "tavrine::parts::cc::program_control";
inline constexpr std::string_view kAutoUpdateScriptPath = "/tmp/velquor_auto_update.sh";

struct SelfUpdateOptions {
  std::filesystem::path script_path{kAutoUpdateScriptPath};
  std::string update_check_url = build::kUpdateCheckUrl;
  std::string update_public_key = build::kUpdatePublicKey;
  // chmod and systemd-run are killed when they take longer.
  std::chrono::milliseconds command_timeout{60'000};
};

// The script with "{{UPGRADE_CHECK_HOST}}" and "{{UPDATE_PUBLIC_KEY}}" replaced.
std::string auto_update_script(std::string_view update_check_url, std::string_view update_public_key);

// "velquor-auto-update-<pid>-<milliseconds since 1970>".
std::string auto_update_unit_name(std::int64_t pid, std::int64_t unix_millis);
std::string auto_update_unit_name();

// Removes whatever is at `path` (a link is removed, never followed), then
// creates the file anew with mode 0700 and writes `text`. The error names the step.
Result<Unit> write_script_file(const std::filesystem::path& path, std::string_view text);

// "{context}. status={} stdout='{}' stderr='{}'" at error level.
void log_command_failure(std::string_view context, const runtime::ProcessOutput& output);
std::string command_failure_text(std::string_view context, const runtime::ProcessOutput& output);

// The command "request:self-update": returns once the unit was launched or a step failed.
boost::asio::awaitable<void> handle_self_update_message();
boost::asio::awaitable<void> handle_self_update_message(SelfUpdateOptions options);

}  // namespace tavrine::parts::cc::program_control
