#include "parts/deploy/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "parts/manifest.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace tavrine::parts::deploy::bundle {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Removes a file or directory tree on scope exit unless released.
class Cleanup {
 public:
  explicit Cleanup(fs::path p) : path_(std::move(p)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);  // removes links themselves, never their targets
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

const char* entry_name(archive_entry* e) {
  const char* n = archive_entry_pathname(e);
  if (n == nullptr) n = archive_entry_pathname_utf8(e);
  return n;
}

// Creates every missing directory of the path (below an existing start).
Result<Unit> create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return make_err(ec.message());
  return Unit{};
}

// Atomically puts `staging` at `target`: exchanged with whatever is there
// (a directory, a file or a dangling link), so the old content ends up at
// `staging`; a plain rename when nothing is there.
Result<Unit> swap_into_place(const fs::path& staging, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return make_err(errno_text(errno));
    if (::rename(staging.c_str(), target.c_str()) != 0) return make_err(errno_text(errno));
    return Unit{};
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return Unit{};
  if (errno != EINVAL && errno != ENOSYS) return make_err(errno_text(errno));
  // A file system without exchange: move the old content aside first.
  fs::path aside = staging;
  aside += kAsideSuffix;
  if (::rename(target.c_str(), aside.c_str()) != 0) return make_err(errno_text(errno));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::rename(aside.c_str(), target.c_str());
    return make_err(errno_text(e));
  }
  if (::rename(aside.c_str(), staging.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return Unit{};
}

Result<Unit> download_and_extract_blocking(const std::string& url, const std::string& program_id,
                                           const ZipManagerOptions& options) {
  const std::string shown_url = util::redact_url(url);
  const fs::path base(options.base_path);

  // An unpack of this program that a crash cut short left its files here.
  sweep_leftovers(base, program_id);
  const std::string key = work_file_key(program_id);

  // The body goes to a file beside the programs' directories.
  std::string download_template = (base / (std::string(kDownloadPrefix) + key + "-XXXXXX")).string();
  const fs::path bundle_dir = base / program_id;
  const int fd = ::mkstemp(download_template.data());
  if (fd < 0) {
    // Typically the programs directory is missing: the bundle directory cannot be made.
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", bundle_dir.string(), errno_text(errno));
    return make_err("download file");
  }
  Cleanup download_file{fs::path(download_template)};
  std::uint64_t written = 0;
  bool too_large = false;
  int write_errno = 0;
  net::HttpRequest request;
  request.url = url;
  request.follow_redirects = true;
  request.stall_time = options.stall_time;
  request.body_sink = [&](std::string_view chunk) {
    if (written + chunk.size() > options.max_bundle_bytes) {
      too_large = true;
      return false;
    }
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    written += chunk.size();
    return true;
  };
  net::HttpClient client;
  auto response = client.perform(request);
  const bool closed = ::close(fd) == 0;
  if (!response) {
    if (too_large)
      log::error(kLogTarget, "Failed to read bytes from HTTP response: the bundle is larger than {} bytes",
                 options.max_bundle_bytes);
    else if (write_errno != 0)
      log::error(kLogTarget, "Failed to read bytes from HTTP response: {}", errno_text(write_errno));
    else
      log::error(kLogTarget, "Failed to download ZIP from {}: {}", shown_url, response.error().message);
    return make_err("download");
  }
  if (response->status < 200 || response->status > 299) {
    log::error(kLogTarget, "Failed to download ZIP: {} returned status {}", shown_url, response->status);
    return make_err("status");
  }
  if (!closed) {
    log::error(kLogTarget, "Failed to read bytes from HTTP response: {}", errno_text(errno));
    return make_err("close");
  }
  log::info(kLogTarget, "Bundle downloaded successfully for program {}", program_id);

  log::info(kLogTarget, "Preparing bundle directory at '{}'", bundle_dir.string());
  std::string staging_template = (base / (std::string(kStagingPrefix) + key + "-XXXXXX")).string();
  if (::mkdtemp(staging_template.data()) == nullptr) {
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", bundle_dir.string(), errno_text(errno));
    return make_err("staging");
  }
  const fs::path staging(staging_template);
  Cleanup staging_dir{staging};
  // mkdtemp makes it 0700; the program's directory is as open as the umask lets it be.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(staging.c_str(), 0777 & ~mask);

  if (auto r = ZipManager::extract_zip_file(fs::path(download_template), staging, program_id, options.unpack,
                                            bundle_dir);
      !r)
    return r;

  if (auto r = swap_into_place(staging, bundle_dir); !r) {
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", bundle_dir.string(), r.error());
    return make_err("swap");
  }
  log::info(kLogTarget, "File extraction complete for program {}", program_id);
  return Unit{};
}

}  // namespace

std::string work_file_key(std::string_view program_id) {
  // Room for a prefix, the "-XXXXXX" of mkstemp and the aside suffix within
  // the 255 bytes of a file name.
  constexpr std::size_t kLongestKey = 200;
  if (program_id.size() <= kLongestKey) return std::string(program_id);
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : program_id) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("~{:016x}", h);
}

void sweep_leftovers(const fs::path& base, std::string_view program_id) {
  if (!manifest::is_valid_program_id(program_id)) return;
  const std::string key = work_file_key(program_id);
  const std::string download = std::string(kDownloadPrefix) + key + "-";
  const std::string staging = std::string(kStagingPrefix) + key + "-";
  // mkstemp and mkdtemp fill in six letters or digits.
  const auto random_part = [](std::string_view rest) {
    return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
  };
  std::vector<std::pair<fs::path, bool>> leftovers;  // path, moved aside
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view rest = name;
    bool aside = false;
    if (rest.starts_with(download)) {
      rest.remove_prefix(download.size());
    } else if (rest.starts_with(staging)) {
      rest.remove_prefix(staging.size());
      if (rest.ends_with(kAsideSuffix)) {
        rest.remove_suffix(kAsideSuffix.size());
        aside = true;
      }
    } else {
      continue;
    }
    if (random_part(rest)) leftovers.emplace_back(it->path(), aside);
  }
  const fs::path bundle_dir = base / std::string(program_id);
  for (const auto& [path, aside] : leftovers) {
    struct stat st {};
    if (aside && ::lstat(bundle_dir.c_str(), &st) != 0 && errno == ENOENT &&
        ::rename(path.c_str(), bundle_dir.c_str()) == 0) {
      log::info(kLogTarget, "Restored '{}' from '{}' left by an interrupted unpack for program {}",
                bundle_dir.string(), path.string(), program_id);
      continue;
    }
    std::error_code rec;
    fs::remove_all(path, rec);  // removes links themselves, never their targets
    if (rec)
      log::warn(kLogTarget, "Could not remove '{}' left by an interrupted unpack for program {}: {}", path.string(),
                program_id, rec.message());
    else
      log::info(kLogTarget, "Removed '{}' left by an interrupted unpack for program {}", path.string(), program_id);
  }
}

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
  if (text.empty() || text.back() == '/' || text.back() == '\\') return std::string(text);
  return std::string(text) + "/";
}

Result<Unit> ZipManager::recreate_directory(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (!ec && st.type() != fs::file_type::not_found) {
    fs::remove_all(path, ec);
    if (ec) return make_err(ec.message());
  }
  if (::mkdir(path.c_str(), 0777) != 0) return make_err(errno_text(errno));
  return Unit{};
}

Result<Unit> ZipManager::extract_zip_file(const fs::path& archive_path, const fs::path& directory,
                                          std::string_view program_id, UnpackLimits limits,
                                          const fs::path& shown_directory) {
  const fs::path& shown_dir = shown_directory.empty() ? directory : shown_directory;
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) {
    log::error(kLogTarget, "Failed to open ZIP archive for program {}: out of memory", program_id);
    return make_err("archive");
  }
  // The seekable reader follows the central directory, as the format means it to.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    log::error(kLogTarget, "Failed to open ZIP archive for program {}: {}", program_id, why ? why : "unknown error");
    return make_err("open");
  }
  log::info(kLogTarget, "Starting file extraction to '{}' for program {}", shown_dir.string(), program_id);
  std::vector<char> buffer(64 * 1024);
  // The entries' sizes in the archive are the sender's word: count what is written.
  std::uint64_t unpacked = 0;
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (index >= limits.max_entries) {
      log::error(kLogTarget, "Failed to get file at index {} from zip for program {}: the bundle holds more than {} entries",
                 index, program_id, limits.max_entries);
      return make_err("entries");
    }
    const char* raw_name = r >= ARCHIVE_WARN ? entry_name(entry) : nullptr;
    if (r < ARCHIVE_WARN || raw_name == nullptr || archive_entry_is_encrypted(entry)) {
      const char* why = archive_error_string(a.get());
      std::string text = why ? why : "unreadable entry";
      if (r >= ARCHIVE_WARN && raw_name != nullptr) text = "encrypted entries are not supported";
      log::error(kLogTarget, "Failed to get file at index {} from zip for program {}: {}", index, program_id, text);
      return make_err("entry");
    }
    const std::string name(raw_name);
    const bool is_dir = is_directory_entry(name);
    std::string_view clean = name;
    if (is_dir && clean.back() == '\\') clean.remove_suffix(1);
    const auto rel = safe_entry_path(clean);
    if (!rel || (!is_dir && rel->empty())) {
      log::info(kLogTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
      continue;
    }
    const fs::path target = directory / *rel;
    const std::string shown = (shown_dir / *rel).string();
    if (is_dir) {
      log::info(kLogTarget, "Creating directory: '{}' for program {}", shown, program_id);
      if (auto c = create_dirs(target); !c) {
        log::error(kLogTarget, "Failed to create directory '{}': {}", shown, c.error());
        return make_err("dir");
      }
      continue;
    }
    const fs::path parent = target.parent_path();
    if (auto c = create_dirs(parent); !c) {
      log::error(kLogTarget, "Failed to create parent directory '{}': {}", fs::path(shown).parent_path().string(), c.error());
      return make_err("parent");
    }
    log::info(kLogTarget, "Extracting file: '{}' for program {}", shown, program_id);
    // Nothing in the staging directory is a link (none is ever made);
    // O_NOFOLLOW keeps it that way should one appear.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
      log::error(kLogTarget, "Failed to create file '{}': {}", shown, errno_text(errno));
      return make_err("file");
    }
    std::string copy_error;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        copy_error = why ? why : "cannot read the entry's data";
        break;
      }
      if (static_cast<std::uint64_t>(n) > limits.max_bytes - unpacked) {
        copy_error = fmt::format("the bundle unpacks to more than {} bytes", limits.max_bytes);
        break;
      }
      unpacked += static_cast<std::uint64_t>(n);
      const char* p = buffer.data();
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0 && copy_error.empty()) {
        const ssize_t w = ::write(out, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          copy_error = errno_text(errno);
          break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      if (!copy_error.empty()) break;
    }
    if (::close(out) != 0 && copy_error.empty()) copy_error = errno_text(errno);
    if (!copy_error.empty()) {
      log::error(kLogTarget, "Failed to copy content to file '{}': {}", shown, copy_error);
      return make_err("copy");
    }
  }
  return Unit{};
}

boost::asio::awaitable<Result<Unit>> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                                         std::string program_id,
                                                                         ZipManagerOptions options) {
  if (!manifest::is_valid_program_id(program_id)) {
    log::error(kLogTarget, "Refusing to unpack a bundle for program id '{}': not one plain path component",
               program_id);
    co_return make_err("program id");
  }
  log::info(kLogTarget, "About to process bundle file for program {}", program_id);
  auto work = [url = std::move(bundle_url), id = std::move(program_id), opts = std::move(options)]() {
    return download_and_extract_blocking(url, id, opts);
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

}  // namespace tavrine::parts::deploy::bundle
