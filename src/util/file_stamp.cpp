#include "util/file_stamp.hpp"

#include <ctime>

namespace tavrine::util {
namespace {
std::int64_t to_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}
}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, to_ns(st.st_mtim), to_ns(st.st_ctim)};
}

FileStamp stamp_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return stamp_of(st);
}

std::int64_t realtime_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return to_ns(t);
}

bool settled(const FileStamp& stamp, std::int64_t taken_ns) {
  return !stamp.exists ||
         (stamp.mtime_ns <= taken_ns - kStampTrustMargin && stamp.ctime_ns <= taken_ns - kStampTrustMargin);
}

}  // namespace tavrine::util
