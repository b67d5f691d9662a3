#include "parts/cc/self_update.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "auto_update_script.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::cc::program_control {

namespace asio = boost::asio;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string trimmed_text(std::string_view bytes) {
  std::string text = util::utf8_lossy(bytes);
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

std::string status_text(const runtime::ProcessOutput& output) {
  if (output.term_signal != 0) return fmt::format("signal: {}", output.term_signal);
  return fmt::format("exit status: {}", output.exit_code);
}

Err<std::string> errno_error(std::string_view step, const std::filesystem::path& path) {
  return make_err(fmt::format("{} {}: {}", step, path.string(), std::strerror(errno)));
}

}  // namespace

std::string auto_update_script(std::string_view update_check_url, std::string_view update_public_key) {
  std::string text = kAutoUpdateScriptTemplate;
  replace_all(text, "{{UPGRADE_CHECK_HOST}}", update_check_url);
  replace_all(text, "{{UPDATE_PUBLIC_KEY}}", update_public_key);
  return text;
}

std::string auto_update_unit_name(std::int64_t pid, std::int64_t unix_millis) {
  return fmt::format("velquor-auto-update-{}-{}", pid, unix_millis < 0 ? 0 : unix_millis);
}

std::string auto_update_unit_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return auto_update_unit_name(static_cast<std::int64_t>(::getpid()), millis);
}

Result<Unit> write_script_file(const std::filesystem::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error("remove", path);
  // O_EXCL and O_NOFOLLOW: whatever appears at the path meanwhile is refused, never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return errno_error("create", path);
  auto fail = [&](std::string_view step) {
    auto err = errno_error(step, path);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  };
  if (::fchmod(fd, 0700) != 0) return fail("set the mode of");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    auto err = errno_error("close", path);
    ::unlink(path.c_str());
    return err;
  }
  return Unit{};
}

std::string command_failure_text(std::string_view context, const runtime::ProcessOutput& output) {
  return fmt::format("{}. status={} stdout='{}' stderr='{}'", context, status_text(output), trimmed_text(output.out),
                     trimmed_text(output.err));
}

void log_command_failure(std::string_view context, const runtime::ProcessOutput& output) {
  log::error(kSelfUpdateLogTarget, "{}", command_failure_text(context, output));
}

asio::awaitable<void> handle_self_update_message() {
  SelfUpdateOptions options;
  co_await handle_self_update_message(std::move(options));
}

asio::awaitable<void> handle_self_update_message(SelfUpdateOptions options) {
  log::info(kSelfUpdateLogTarget, "Received self-update request. Writing update script and spawning systemd unit.");
  const std::string script = auto_update_script(options.update_check_url, options.update_public_key);
  const std::string path = options.script_path.string();
  if (auto written = write_script_file(options.script_path, script); !written) {
    log::error(kSelfUpdateLogTarget, "Could not write auto-update script to {}: {}", path, written.error());
    co_return;
  }

  runtime::ProcessOptions limits;
  limits.timeout = options.command_timeout;
  std::vector<std::string> chmod_argv{"chmod", "+x", path};
  auto chmod = co_await runtime::run_process_async(std::move(chmod_argv), limits);
  if (!chmod) {
    log::error(kSelfUpdateLogTarget, "Failed to run chmod for auto-update script: {}", chmod.error());
    co_return;
  }
  if (!chmod->success()) {
    log_command_failure("Failed to make auto-update script executable", *chmod);
    co_return;
  }

  const std::string unit = auto_update_unit_name();
  std::vector<std::string> systemd_run_argv{"systemd-run", "--unit=" + unit, "--collect",
                                            "--description=Velquor agent auto update", path};
  auto started = co_await runtime::run_process_async(std::move(systemd_run_argv), limits);
  if (!started) {
    log::error(kSelfUpdateLogTarget, "Failed to run systemd-run for auto-update: {}", started.error());
  } else if (!started->success()) {
    log_command_failure("Failed to start auto-update systemd unit", *started);
  } else {
    log::info(kSelfUpdateLogTarget, "Auto-update systemd unit '{}' started successfully.", unit);
  }
}

}  // namespace tavrine::parts::cc::program_control
