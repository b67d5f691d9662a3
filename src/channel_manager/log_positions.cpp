#include "channel_manager/log_positions.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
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
  util::TempFileOptions options;
  options.unique_suffix = ".new.";
  options.mode = mode;
  auto tmp = util::write_synced_temp(path, content, options);
  if (!tmp) return make_err(os_error_text(util::write_fault_subject(tmp.error(), path), tmp.error().err));
  const int rc = ::link(tmp->c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return CreateOutcome::AlreadyThere;
    return make_err(os_error_text("create " + path.string(), err));
  }
  return CreateOutcome::Created;
}

Result<std::string> read_whole_file(const fs::path& path) {
  auto text = util::read_regular_file(path);
  if (!text) {
    const bool opening = text.error().step == util::ReadFault::Step::Open;
    return make_err(os_error_text((opening ? "open " : "read ") + path.string(), text.error().err));
  }
  return std::move(text).value();
}

struct LockTable {
  std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
  std::size_t prune_at = 64;

  std::shared_ptr<runtime::AsyncMutex> get(const std::string& key) {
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
  auto parsed = util::read_json_strict(text);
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

// ---------------------------------------------------------------------------
// The store

namespace {

struct StoreRegistry {
  std::map<std::string, std::shared_ptr<PositionStore>> stores;
};

StoreRegistry& store_registry() {
  static StoreRegistry* registry = new StoreRegistry;  // never destroyed: stores outlive every task
  return *registry;
}

using Clock = std::chrono::steady_clock;

}  // namespace

std::shared_ptr<PositionStore> PositionStore::of(const fs::path& dir) {
  auto& registry = store_registry();
  const std::string key = dir.lexically_normal().string();
  auto& slot = registry.stores[key];
  if (!slot) slot = std::make_shared<PositionStore>(dir);
  return slot;
}

PositionStore::PositionStore(fs::path dir, Clock::duration write_period)
    : dir_(std::move(dir)), write_period_(write_period) {}

std::size_t PositionStore::unwritten() const {
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.version != e.written;
  return n;
}

std::uint64_t PositionStore::writes() const { return writes_; }

asio::awaitable<Result<PositionStore::Loaded>> PositionStore::load_locked(const std::string& program_id, bool or_new) {
  if (entries_.contains(program_id)) co_return Loaded::InMemory;
  auto op = [&] { return LogPositions::load(program_id, dir_); };
  auto loaded = co_await runtime::run_blocking(std::move(op));
  if (!loaded && !or_new) co_return make_err(loaded.error());
  auto [it, fresh] = entries_.try_emplace(program_id);
  if (fresh) it->second.record = loaded ? std::move(*loaded) : LogPositions::create();
  co_return loaded ? Loaded::Read : Loaded::Unreadable;
}

asio::awaitable<Result<PositionStore::Locked>> PositionStore::lock_and_load(const std::string& program_id,
                                                                           bool or_new) {
  auto path = log_positions_path(program_id, dir_);
  if (!path) co_return make_err(path.error());
  auto lock = co_await lock_log_positions(program_id, dir_);
  auto loaded = co_await load_locked(program_id, or_new);
  if (!loaded) co_return make_err(loaded.error());
  Locked locked{std::move(lock), *loaded};
  co_return std::move(locked);
}

asio::awaitable<Result<Unit>> PositionStore::write_locked(const std::string& program_id, bool force) {
  LogPositions snapshot;
  std::uint64_t version = 0;
  {
    const auto it = entries_.find(program_id);
    if (it == entries_.end() || (!force && it->second.version == it->second.written)) co_return Unit{};
    snapshot = it->second.record;
    version = it->second.version;
  }
  auto op = [&] { return snapshot.save(program_id, dir_); };
  auto saved = co_await runtime::run_blocking(std::move(op));
  ++writes_;
  // Every write counts against the writer's period, so the rare writes made
  // at once do not add to its rate.
  next_write_ = std::max(next_write_, Clock::now() + write_period_);
  // A failed write is not retried by itself: the next change writes again,
  // and until then the file keeps an earlier position (lines are sent again
  // rather than lost).
  auto& e = entries_[program_id];
  e.written = std::max(e.written, version);
  co_return saved;
}

asio::awaitable<Result<LogPositions>> PositionStore::get(std::string program_id) {
  {
    const auto it = entries_.find(program_id);
    if (it != entries_.end()) co_return it->second.record;
  }
  auto locked = co_await lock_and_load(program_id, false);
  if (!locked) co_return make_err(locked.error());
  co_return entries_.at(program_id).record;
}

asio::awaitable<Result<Unit>> PositionStore::modify(std::string program_id, std::function<bool(LogPositions&)> change) {
  auto locked = co_await lock_and_load(program_id, true);
  if (!locked) co_return make_err(locked.error());
  {
    auto& e = entries_.at(program_id);
    if (!change(e.record)) {
      // Nothing was written over a file that could not be read: it is read
      // again (and fails again) at the next use, as it would be without memory.
      if (locked->loaded == Loaded::Unreadable) entries_.erase(program_id);
      co_return Unit{};
    }
    ++e.version;
  }
  co_return co_await write_locked(program_id, false);
}

asio::awaitable<Result<Unit>> PositionStore::set_refresh_tailing(std::string program_id, bool value) {
  {
    const auto it = entries_.find(program_id);
    if (it != entries_.end() && it->second.record.refresh_tailing == value) co_return Unit{};
  }
  auto locked = co_await lock_and_load(program_id, true);
  if (!locked) co_return make_err(locked.error());
  {
    auto& e = entries_.at(program_id);
    if (locked->loaded != Loaded::Unreadable && e.record.refresh_tailing == value) co_return Unit{};
    e.record.refresh_tailing = value;
    ++e.version;
  }
  co_return co_await write_locked(program_id, false);
}

asio::awaitable<void> PositionStore::store_delivered(std::string program_id, std::string time_text) {
  auto position = position_for_line_time(time_text);
  if (!position) co_return;
  const bool in_memory = entries_.contains(program_id);
  if (!in_memory) {
    auto locked = co_await lock_and_load(program_id, true);
    if (!locked) co_return;
  }
  bool start_writer = false;
  {
    auto& e = entries_.at(program_id);
    if (e.record.refresh_tailing) co_return;
    e.record.set_position(program_id, *position);
    ++e.version;
    if (queued_.insert(program_id).second) queue_.push_back(program_id);
    start_writer = !std::exchange(writer_running_, true);
  }
  // A write that has come due goes out now, in this wake-up.
  if (writer_wait_ && Clock::now() >= next_write_) writer_wait_->cancel();
  if (start_writer) runtime::spawn(co_await asio::this_coro::executor, writer(shared_from_this()), "log positions writer");
}

asio::awaitable<void> PositionStore::write_unwritten(const std::string& program_id) {
  auto lock = co_await lock_log_positions(program_id, dir_);
  auto saved = co_await write_locked(program_id, false);
  if (!saved) log::debug(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
}

asio::awaitable<void> PositionStore::flush(std::string program_id) {
  if (queued_.erase(program_id)) std::erase(queue_, program_id);
  co_await write_unwritten(program_id);
}

asio::awaitable<void> PositionStore::flush_all() {
  std::deque<std::string> all;
  all.swap(queue_);
  queued_.clear();
  for (const auto& id : all) co_await write_unwritten(id);
}

// One file per period, the program whose change waits longest first. It
// sleeps only until the next write is due and ends when nothing waits; the
// next delivered position starts it again.
asio::awaitable<void> PositionStore::writer(std::shared_ptr<PositionStore> self) {
  // However the task ends (its executor may be shut down while it sleeps),
  // the next delivered position finds no writer running and starts one.
  struct Running {
    PositionStore* store;
    bool armed = true;
    ~Running() {
      store->writer_wait_ = nullptr;
      if (!armed) return;
      store->writer_running_ = false;
    }
  } running{self.get(), true};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Clock::time_point due;
    {
      if (self->queue_.empty()) {
        self->writer_running_ = false;
        running.armed = false;
        co_return;
      }
      due = self->next_write_;
    }
    if (Clock::now() < due) {
      // Not due yet: the next delivered position after `due` cuts the wait
      // short, so a steady relay writes without a wake-up of its own.
      timer.expires_at(due + self->write_period_);
      self->writer_wait_ = &timer;
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      self->writer_wait_ = nullptr;
      if (Clock::now() < due) continue;
    }
    std::string program_id;
    {
      if (self->queue_.empty()) continue;
      program_id = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queued_.erase(program_id);
    }
    co_await self->write_unwritten(program_id);
  }
}

std::optional<std::string> position_for_line_time(std::string_view rfc3339_time) {
  auto t = util::parse_rfc3339(rfc3339_time);
  if (!t) return std::nullopt;
  t->seconds -= 60;
  return std::to_string(util::to_unix_micros(*t));
}

asio::awaitable<void> update_log_position(std::string program_id, std::string time, fs::path dir) {
  co_await update_log_position(*PositionStore::of(dir), std::move(program_id), std::move(time));
}

asio::awaitable<void> update_log_position(PositionStore& store, std::string program_id, std::string time) {
  std::function<bool(LogPositions&)> change = [&](LogPositions& record) {
    auto position = position_for_line_time(time);
    if (!position) {
      log::debug(kLogTarget, "Failed to parse log timestamp: {}", time);
      return false;
    }
    record.set_position(program_id, *position);
    return true;
  };
  auto saved = co_await store.modify(program_id, std::move(change));
  if (!saved) log::debug(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
}

asio::awaitable<Result<Unit>> modify_log_positions(std::string program_id, std::function<bool(LogPositions&)> change,
                                                   fs::path dir) {
  co_return co_await PositionStore::of(dir)->modify(std::move(program_id), std::move(change));
}

asio::awaitable<Result<Unit>> store_refresh_tailing(std::string program_id, bool value, fs::path dir) {
  co_return co_await PositionStore::of(dir)->set_refresh_tailing(std::move(program_id), value);
}

}  // namespace tavrine::parts::cc::program_logs
