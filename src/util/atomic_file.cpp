#include "util/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavrine::util {
namespace fs = std::filesystem;
namespace {

fs::path directory_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Result<fs::path, WriteFault> write_synced_temp(const fs::path& path, std::string_view content,
                                               const TempFileOptions& options) {
  using Step = WriteFault::Step;
  std::string tmp;
  int fd = -1;
  if (!options.fixed.empty()) {
    tmp = options.fixed.string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } else {
    tmp = (directory_of(path) / ("." + path.filename().string() + std::string(options.unique_suffix) + "XXXXXX"))
              .string();
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  }
  if (fd < 0) return make_err(WriteFault{Step::CreateTemp, tmp, errno});
  auto fail = [&](Step step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return make_err(WriteFault{step, tmp, err});
  };
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return fail(Step::SetMode, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Step::Write, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(Step::SyncFile, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(Step::CloseFile, errno);
  return fs::path(std::move(tmp));
}

Result<Unit, WriteFault> sync_directory(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return make_err(WriteFault{WriteFault::Step::OpenDir, dir, errno});
  FdCloser closer(dfd);
  if (::fsync(dfd) != 0) return make_err(WriteFault{WriteFault::Step::SyncDir, dir, errno});
  return Unit{};
}

Result<Unit, WriteFault> replace_file(const fs::path& path, std::string_view content, const TempFileOptions& options,
                                      DirSync dir_sync) {
  auto tmp = write_synced_temp(path, content, options);
  if (!tmp) return make_err(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return make_err(WriteFault{WriteFault::Step::Rename, *tmp, err});
  }
  auto synced = sync_directory(directory_of(path));
  if (!synced && dir_sync == DirSync::Required) return synced;
  return Unit{};
}

std::string write_fault_subject(const WriteFault& fault, const fs::path& path) {
  using Step = WriteFault::Step;
  switch (fault.step) {
    case Step::CreateTemp: return "create temporary file for " + path.string();
    case Step::SetMode: return "set mode of " + fault.on.string();
    case Step::Write: return "write " + fault.on.string();
    case Step::SyncFile: return "fsync " + fault.on.string();
    case Step::CloseFile: return "close " + fault.on.string();
    case Step::Rename: return "rename " + fault.on.string() + " to " + path.string();
    case Step::OpenDir: return "open " + fault.on.string();
    case Step::SyncDir: return "fsync " + fault.on.string();
  }
  return "write " + fault.on.string();
}

void write_file_atomic(const fs::path& path, std::string_view content, mode_t mode) {
  TempFileOptions options;
  options.mode = mode;
  auto written = replace_file(path, content, options, DirSync::BestEffort);
  if (!written)
    throw std::system_error(written.error().err, std::generic_category(), write_fault_subject(written.error(), path));
}

Result<std::string, ReadFault> read_regular_file(const fs::path& path, std::optional<std::uint64_t> max_bytes) {
  using Step = ReadFault::Step;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return make_err(ReadFault{Step::Open, errno, 0});
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_err(ReadFault{Step::Stat, errno, 0});
  if (!S_ISREG(st.st_mode)) return make_err(ReadFault{Step::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (max_bytes && size > *max_bytes) return make_err(ReadFault{Step::TooLarge, 0, size});
  std::string out;
  if (max_bytes) out.reserve(static_cast<std::size_t>(size));
  char buf[16384];
  for (;;) {
    std::size_t want = sizeof buf;
    if (max_bytes) {
      if (out.size() >= size) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - out.size()));
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_err(ReadFault{Step::Read, errno, 0});
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tavrine::util
