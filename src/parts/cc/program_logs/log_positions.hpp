#pragma once
// The log-position store: one small JSON file per program, "<program id>.json"
// in the log-position directory, with the program's resume position and the
// `refresh_tailing` flag.
//
// Every change is a whole-file read-change-write. Files are replaced in one
// step (temporary file, fsync, rename), so a reader sees the old record or the
// new one and never an empty or partly written file. Changes to one program's
// file are serialised by a per-file lock (`lock_log_positions`), which is the
// innermost lock of the agent: nothing else is locked while it is held.
// `modify_log_positions` and `update_log_position` take it themselves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
// `refresh_tailing`. Failures are only logged (at debug level).
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time,
                                                 std::filesystem::path dir = kLogPositionsDir);

}  // namespace tavrine::parts::cc::program_logs
