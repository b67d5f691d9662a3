#include "parts/cc/program_logs/log_positions.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "parts/cc/program_logs/json_reader.hpp"
#include "runtime/blocking.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace tavrine::parts::cc::program_logs {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string os_error_text(const std::string& what, int err) {
  return what + ": " + std::error_code(err, std::generic_category()).message();
}

// Creates the directory when it cannot be looked up: parents as needed, then
// the directory itself set to exactly 0750. An existing one is left alone.
Result<Unit> ensure_directory(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Unit{};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_err("create directory " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), 0750) != 0) return make_err(os_error_text("set mode of " + dir.string(), errno));
  return Unit{};
}

enum class CreateOutcome { Created, AlreadyThere };

// Puts `content` at `path` only when nothing is there yet: the content goes to
// a fsynced temporary file that is then hard-linked into place, so the file
// appears complete or not at all, and a file written meanwhile is kept.
Result<CreateOutcome> create_file_if_missing(const fs::path& path, std::string_view content, mode_t mode) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".new.XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return make_err(os_error_text("create temporary file for " + path.string(), errno));
  auto fail = [&](const std::string& what, int err) -> Result<CreateOutcome> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return make_err(os_error_text(what, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("set mode of " + tmpl, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync " + tmpl, errno);
  ::close(fd);
  const int rc = ::link(tmpl.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) {
    if (err == EEXIST) return CreateOutcome::AlreadyThere;
    return make_err(os_error_text("create " + path.string(), err));
  }
  return CreateOutcome::Created;
}

Result<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(os_error_text("open " + path.string(), errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return make_err(os_error_text("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct LockTable {
  std::mutex m;
  std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
  std::size_t prune_at = 64;

  std::shared_ptr<runtime::AsyncMutex> get(const std::string& key) {
    std::lock_guard l(m);
    auto& slot = locks[key];
    auto mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<runtime::AsyncMutex>();
      slot = mutex;
    }
    if (locks.size() >= prune_at) {
      std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
      prune_at = std::max<std::size_t>(64, locks.size() * 2);
    }
    return mutex;
  }
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

}  // namespace

Result<fs::path> log_positions_path(std::string_view program_id, const fs::path& dir) {
  if (program_id.empty() || program_id == "." || program_id == ".." ||
      program_id.find('/') != std::string_view::npos || program_id.find('\0') != std::string_view::npos)
    return make_err("invalid program id for a log-position file: " + nlohmann::json(std::string(program_id)).dump(
                                                                          -1, ' ', true,
                                                                          nlohmann::json::error_handler_t::replace));
  return dir / (std::string(program_id) + ".json");
}

std::string LogPositions::to_json_text() const {
  nlohmann::ordered_json positions = nlohmann::ordered_json::object();
  for (const auto& [name, data] : last_position) positions[name] = {{"timestamp", data.timestamp}};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["last_position"] = std::move(positions);
  doc["refresh_tailing"] = refresh_tailing;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<LogPositions> LogPositions::from_json_text(std::string_view text) {
  auto parsed = read_json_unique_members(text);
  if (!parsed) return make_err(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return make_err("invalid type: " + std::string(doc.type_name()) + ", expected an object");
  const auto lp = doc.find("last_position");
  if (lp == doc.end()) return make_err("missing field `last_position`");
  if (!lp->is_object()) return make_err("invalid type for `last_position`: expected an object");
  const auto rt = doc.find("refresh_tailing");
  if (rt == doc.end()) return make_err("missing field `refresh_tailing`");
  if (!rt->is_boolean()) return make_err("invalid type for `refresh_tailing`: expected a boolean");
  LogPositions out;
  out.refresh_tailing = rt->get<bool>();
  for (const auto& [name, entry] : lp->items()) {
    if (!entry.is_object()) return make_err("invalid type for position `" + name + "`: expected an object");
    const auto ts = entry.find("timestamp");
    if (ts == entry.end()) return make_err("missing field `timestamp`");
    if (!ts->is_string()) return make_err("invalid type for `timestamp`: expected a string");
    out.last_position[name] = LogPositionData{ts->get<std::string>()};
  }
  return out;
}

Result<LogPositions> LogPositions::load(std::string_view program_id, const fs::path& dir) {
  auto path = log_positions_path(program_id, dir);
  if (!path) return make_err(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    const LogPositions fresh = create();
    auto made = ensure_directory(dir);
    if (!made) return make_err(made.error());
    auto created = create_file_if_missing(*path, fresh.to_json_text(), 0640);
    if (!created) return make_err(created.error());
    if (*created == CreateOutcome::Created) return fresh;
    // Someone else created it meanwhile: theirs is the record.
  }
  auto text = read_whole_file(*path);
  if (!text) return make_err(text.error());
  return from_json_text(*text);
}

Result<Unit> LogPositions::save(std::string_view program_id, const fs::path& dir) const {
  auto path = log_positions_path(program_id, dir);
  if (!path) return make_err(path.error());
  auto made = ensure_directory(dir);
  if (!made) return made;
  try {
    util::write_file_atomic(*path, to_json_text(), 0640);
  } catch (const std::system_error& e) {
    return make_err(std::string(e.what()));
  }
  return Unit{};
}

void LogPositions::set_position(std::string_view name, std::string_view timestamp) {
  last_position[std::string(name)] = LogPositionData{std::string(timestamp)};
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view name) const {
  const auto it = last_position.find(std::string(name));
  if (it == last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

asio::awaitable<LogPositionsLock> lock_log_positions(std::string_view program_id, const fs::path& dir) {
  // Keyed by the file's path so that stores in different directories never share a lock.
  const std::string key = (dir / (std::string(program_id) + ".json")).lexically_normal().string();
  auto mutex = lock_table().get(key);
  auto guard = co_await mutex->lock();
  co_return LogPositionsLock(std::move(mutex), std::move(guard));
}

namespace {

// The change sees whether the file was read; a record it could not read is a new one.
asio::awaitable<Result<Unit>> read_change_write(const std::string& program_id,
                                                const std::function<bool(LogPositions&, bool read)>& change,
                                                const fs::path& dir) {
  auto path = log_positions_path(program_id, dir);
  if (!path) co_return make_err(path.error());
  auto lock = co_await lock_log_positions(program_id, dir);
  co_return co_await runtime::run_blocking([&]() -> Result<Unit> {
    auto loaded = LogPositions::load(program_id, dir);
    const bool read = loaded.ok();
    LogPositions record = read ? std::move(*loaded) : LogPositions::create();
    if (!change(record, read)) return Unit{};
    return record.save(program_id, dir);
  });
}

}  // namespace

asio::awaitable<Result<Unit>> modify_log_positions(std::string program_id, std::function<bool(LogPositions&)> change,
                                                   fs::path dir) {
  co_return co_await read_change_write(
      program_id, [&](LogPositions& record, bool) { return change(record); }, dir);
}

asio::awaitable<Result<Unit>> store_refresh_tailing(std::string program_id, bool value, fs::path dir) {
  co_return co_await read_change_write(
      program_id,
      [&](LogPositions& record, bool read) {
        if (read && record.refresh_tailing == value) return false;
        record.refresh_tailing = value;
        return true;
      },
      dir);
}

std::optional<std::string> position_for_line_time(std::string_view rfc3339_time) {
  auto t = util::parse_rfc3339(rfc3339_time);
  if (!t) return std::nullopt;
  t->seconds -= 60;
  return std::to_string(util::to_unix_micros(*t));
}

asio::awaitable<void> update_log_position(std::string program_id, std::string time, fs::path dir) {
  auto saved = co_await modify_log_positions(
      program_id,
      [&](LogPositions& record) {
        auto position = position_for_line_time(time);
        if (!position) {
          log::debug(kLogTarget, "Failed to parse log timestamp: {}", time);
          return false;
        }
        record.set_position(program_id, *position);
        return true;
      },
      dir);
  if (!saved) log::debug(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
}

}  // namespace tavrine::parts::cc::program_logs
