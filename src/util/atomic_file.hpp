#pragma once
// Files that must never be seen half-written, and files read whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.hpp"

namespace tavrine::util {

// The step of a write that failed, the file or directory it failed on (for
// CreateTemp: the temporary file's name or pattern) and the error number.
struct WriteFault {
  enum class Step { CreateTemp, SetMode, Write, SyncFile, CloseFile, Rename, OpenDir, SyncDir };
  Step step = Step::Write;
  std::filesystem::path on;
  int err = 0;
};

struct TempFileOptions {
  // Set: the temporary file is this path, created or emptied with 0666 less
  // the umask and never opened through a symbolic link. Empty: a new file
  // "." NAME `unique_suffix` "XXXXXX" (six random characters) beside the target.
  std::filesystem::path fixed;
  std::string_view unique_suffix = ".";
  std::optional<mode_t> mode;  // set on the temporary file before it is written
};

// Writes `content` to a temporary file beside `path`, fsyncs and closes it,
// and gives its path. On failure no temporary file this call made is left.
Result<std::filesystem::path, WriteFault> write_synced_temp(const std::filesystem::path& path,
                                                            std::string_view content,
                                                            const TempFileOptions& options);

// fsync of a directory, so that renames, links and unlinks in it survive a crash.
Result<Unit, WriteFault> sync_directory(const std::filesystem::path& dir);

// Whether a failed fsync of the directory after the rename fails the write.
enum class DirSync { BestEffort, Required };

// Replaces `path` with `content` in one step: write_synced_temp, renamed over
// `path`, then the directory fsynced. A reader sees the old file or the new
// one, never a part of either.
Result<Unit, WriteFault> replace_file(const std::filesystem::path& path, std::string_view content,
                                      const TempFileOptions& options, DirSync dir_sync);

// What failed, as the error texts of write_file_atomic name it ("write
// /d/.f.AbC123"); `path` is the file being written.
std::string write_fault_subject(const WriteFault& fault, const std::filesystem::path& path);

// replace_file through a new temporary file set to `mode`, the directory
// fsynced where it can be. Throws std::system_error (what: the fault's subject)
// on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

struct ReadFault {
  // Open, Stat and Read carry the error number; NotRegular carries EISDIR for
  // a directory and EINVAL for anything else; TooLarge the file's size.
  enum class Step { Open, Stat, NotRegular, TooLarge, Read };
  Step step = Step::Read;
  int err = 0;
  std::uint64_t size = 0;
};

// The whole content of a regular file. It is opened without blocking (a FIFO
// would otherwise hang here) and checked to be a regular file before a byte
// is read, so a link to a device is refused. With `max_bytes`, a larger file
// is refused before it is read, and no more than the size checked is read
// even if the file grows meanwhile.
Result<std::string, ReadFault> read_regular_file(const std::filesystem::path& path,
                                                 std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace tavrine::util
