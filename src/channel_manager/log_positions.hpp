#pragma once
// The log-position store: one small JSON file per program, "<program id>.json"
// in the log-position directory, with the program's resume position and the
// `refresh_tailing` flag.
//
// Files are replaced in one step (temporary file, fsync, rename), so a reader
// sees the old record or the new one and never an empty or partly written
// file. Writes to one program's file are serialised by a per-file lock
// (`lock_log_positions`), which is the innermost lock of the agent: nothing
// else is locked while it is held.
//
// All users in the process go through the directory's `PositionStore`, which
// reads each file once and keeps the records in memory: the agent is the
// files' only writer, so the memory is what the files hold, plus the
// positions not written yet. Rare changes (the flag, a program start, a
// failed send) are written at once; the relay's delivered positions, which
// change with every batch, are written by the store's writer, at most one
// file per period for all programs together, and never sooner than a period
// after any write of the store (the rare ones included). A write that is not
// due yet waits for the next delivered position after it is due (its receipt
// has woken the agent anyway), or at the latest one more period.
//
// Each file write costs two fsyncs (the file's and its directory's), and
// they are the agent's only regular ones: the default period keeps the
// agent below one fsync a second however many programs it relays. A
// program's file then lags its delivered position by up to one period per
// relaying program; a restart sends those lines again, never fewer.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/async_mutex.hpp"
#include "util/result.hpp"

namespace tavrine::parts::cc::program_logs {

inline constexpr std::string_view kLogTarget = "tavrine::parts::cc::program_logs";
inline constexpr const char* kLogPositionsDir = "/opt/velquor/programs/log_positions";

struct LogPositionData {
  // Microseconds since the Unix epoch as signed decimal text.
  std::string timestamp;
  friend bool operator==(const LogPositionData&, const LogPositionData&) = default;
};

class LogPositions {
 public:
  std::map<std::string, LogPositionData> last_position;
  bool refresh_tailing = false;

  // No positions, `refresh_tailing` false.
  static LogPositions create() { return {}; }

  // Reads the program's file. A missing file is created holding a new record
  // first (without replacing a file that appears meanwhile). The error is the
  // operating-system or JSON reader error's text. Blocking.
  static Result<LogPositions> load(std::string_view program_id,
                                   const std::filesystem::path& dir = kLogPositionsDir);
  // Replaces the program's file with this record (mode 0640); a missing
  // directory is created with mode 0750. Blocking.
  Result<Unit> save(std::string_view program_id, const std::filesystem::path& dir = kLogPositionsDir) const;

  void set_position(std::string_view name, std::string_view timestamp);
  std::optional<std::string> get_timestamp(std::string_view name) const;

  // The compact JSON form written to the file.
  std::string to_json_text() const;
  // Reads the file's JSON form; a repeated member or a missing key is an error.
  static Result<LogPositions> from_json_text(std::string_view text);

  friend bool operator==(const LogPositions&, const LogPositions&) = default;
};

// The program's file in the directory, or an error for an id that would name
// anything else ("", ".", "..", anything holding "/" or a NUL character).
Result<std::filesystem::path> log_positions_path(std::string_view program_id, const std::filesystem::path& dir);

// Holds one program file's lock; keep it only across that file's
// read-change-write and take no other lock while holding it.
class LogPositionsLock {
 public:
  LogPositionsLock(std::shared_ptr<runtime::AsyncMutex> m, runtime::AsyncMutex::Guard g)
      : mutex_(std::move(m)), guard_(std::move(g)) {}

 private:
  std::shared_ptr<runtime::AsyncMutex> mutex_;  // outlives the guard (declared first)
  runtime::AsyncMutex::Guard guard_;
};

boost::asio::awaitable<LogPositionsLock> lock_log_positions(std::string_view program_id,
                                                            const std::filesystem::path& dir = kLogPositionsDir);

// The records of one directory, in memory, and their writer.
class PositionStore : public std::enable_shared_from_this<PositionStore> {
 public:
  static constexpr std::chrono::seconds kDefaultWritePeriod{3};

  // The store of a directory, shared by every user in the process; made at
  // its first use and kept until the process ends.
  static std::shared_ptr<PositionStore> of(const std::filesystem::path& dir);

  // A store of its own (tests: a new one over the same files is what a
  // restarted process sees). The writer writes at most one file per period.
  explicit PositionStore(std::filesystem::path dir,
                         std::chrono::steady_clock::duration write_period = kDefaultWritePeriod);
  PositionStore(const PositionStore&) = delete;
  PositionStore& operator=(const PositionStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // The program's record: read from its file at the first use (a missing
  // file is created holding a new record), from memory afterwards. A file
  // that cannot be read is the error, and is read again at the next use.
  boost::asio::awaitable<Result<LogPositions>> get(std::string program_id);

  // Applies `change` to the program's record (a new one when its file cannot
  // be read); when it returns true, the record is written at once. The
  // result is the write's. `change` runs under the store's own lock: it must
  // not call into the store.
  boost::asio::awaitable<Result<Unit>> modify(std::string program_id, std::function<bool(LogPositions&)> change);

  // Sets `refresh_tailing`; the file is written only when the flag changes,
  // or when it could not be read (it is then replaced by a new record
  // carrying the flag). Without a change nothing is read or written.
  boost::asio::awaitable<Result<Unit>> set_refresh_tailing(std::string program_id, bool value);

  // A delivered line: unless `refresh_tailing` holds the program's position,
  // its time less 60 s becomes the position now, in memory; the writer puts
  // it in the file later (oldest change first). A time that is not RFC 3339
  // stores nothing.
  boost::asio::awaitable<void> store_delivered(std::string program_id, std::string time_text);

  // Writes the program's unwritten position now (a channel or tailing that
  // ends), or every one.
  boost::asio::awaitable<void> flush(std::string program_id);
  boost::asio::awaitable<void> flush_all();

  // Programs whose record holds a change not written yet.
  std::size_t unwritten() const;
  // Files written since the store was made (diagnostics and tests).
  std::uint64_t writes() const;

 private:
  struct Entry {
    LogPositions record;
    std::uint64_t version = 0;  // bumped by every change
    std::uint64_t written = 0;  // the version the file holds
  };
  enum class Loaded { InMemory, Read, Unreadable };

  // Under the file's lock: the record in memory, read when it is not; an
  // unreadable file gives a new record when `or_new`, an error otherwise.
  boost::asio::awaitable<Result<Loaded>> load_locked(const std::string& program_id, bool or_new);
  struct Locked {
    LogPositionsLock lock;
    Loaded loaded;
  };
  // Takes the file's lock and loads the record under it (load_locked); the
  // lock is held as long as the result is. An invalid program id is the error.
  boost::asio::awaitable<Result<Locked>> lock_and_load(const std::string& program_id, bool or_new);
  // Under the file's lock: writes the record as it is now when it holds an
  // unwritten change (or always, with `force`).
  boost::asio::awaitable<Result<Unit>> write_locked(const std::string& program_id, bool force);
  boost::asio::awaitable<void> write_unwritten(const std::string& program_id);
  static boost::asio::awaitable<void> writer(std::shared_ptr<PositionStore> self);

  const std::filesystem::path dir_;
  const std::chrono::steady_clock::duration write_period_;
  std::unordered_map<std::string, Entry> entries_;
  // Programs with an unwritten change, in the order of their first one.
  std::deque<std::string> queue_;
  std::unordered_set<std::string> queued_;
  bool writer_running_ = false;
  std::chrono::steady_clock::time_point next_write_{};
  // The writer's timer while it waits for a write that is not due yet.
  boost::asio::steady_timer* writer_wait_ = nullptr;
  std::uint64_t writes_ = 0;
};

// Under the program file's lock: load the record (a new one when it cannot be
// loaded), apply `change`, and save it when `change` returns true. The result
// is the save's. The file work runs on the blocking pool.
boost::asio::awaitable<Result<Unit>> modify_log_positions(std::string program_id,
                                                          std::function<bool(LogPositions&)> change,
                                                          std::filesystem::path dir = kLogPositionsDir);

// Sets `refresh_tailing` to `value` under the file's lock. The file is
// rewritten only when the flag changes, or when it could not be read (it is
// then replaced by a new record carrying the flag). The result is the save's.
boost::asio::awaitable<Result<Unit>> store_refresh_tailing(std::string program_id, bool value,
                                                           std::filesystem::path dir = kLogPositionsDir);

// The position stored for a line of the given time: that time less 60 s, as
// microseconds since the epoch (toward earlier times), in decimal text.
// Nothing when the time is not RFC 3339.
std::optional<std::string> position_for_line_time(std::string_view rfc3339_time);

// Stores the line's time less 60 s as the program's position, keeping
// `refresh_tailing`, and writes it at once. Failures are only logged (at
// debug level).
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time,
                                                 std::filesystem::path dir = kLogPositionsDir);
boost::asio::awaitable<void> update_log_position(PositionStore& store, std::string program_id, std::string time);

}  // namespace tavrine::parts::cc::program_logs
