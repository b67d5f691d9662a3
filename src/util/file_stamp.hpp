#pragma once
// What identifies one state of a file without reading it, and when such a
// stamp may stand for the file's content.
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

namespace tavrine::util {

struct FileStamp {
  bool exists = false;  // false when the file could not be examined (the rest is then zero)
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st);
// A missing or unreadable file gives a stamp with `exists` false.
FileStamp stamp_of(const char* path);

// The wall clock in nanoseconds, the clock the file times are on.
std::int64_t realtime_ns();

// A stamp proves nothing while the file may still change within the same
// timestamp tick (milliseconds from the kernel's coarse clock, up to two
// seconds on some file systems). So what was read from a file is kept only
// when its times lie at least this long before the stamp was taken; a file
// changed more recently is read again at each use until it is older. (A clock
// set back can in theory repeat a stamp; that needs the same inode, size and
// both times to the nanosecond.)
inline constexpr std::int64_t kStampTrustMargin = 2'000'000'000;

// Whether `stamp`, taken at `taken_ns`, may stand for the file's content; a
// stamp of a missing file always may.
bool settled(const FileStamp& stamp, std::int64_t taken_ns);

}  // namespace tavrine::util
