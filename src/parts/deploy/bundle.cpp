#include "parts/deploy/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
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

// The work files of the unpacks running in this process, by name: the sweep
// passes them by. Work files are made and swept under one lock, so a sweep
// never sees a work file that is not yet known.
std::mutex& work_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& work_in_use() {
  static std::set<std::string> names;
  return names;
}

// A work file or directory beside the programs' directories, removed (a link
// itself, never its target) and forgotten when it goes out of scope.
class WorkPath {
 public:
  WorkPath() = default;
  WorkPath(const WorkPath&) = delete;
  WorkPath& operator=(const WorkPath&) = delete;
  ~WorkPath() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    std::lock_guard g(work_mutex());
    work_in_use().erase(path_.filename().string());
  }
  // mkstemp (with the open descriptor in `fd`) or mkdtemp on the template;
  // the error number on failure.
  int make(std::string templ, bool directory, int* fd = nullptr) {
    std::lock_guard g(work_mutex());
    if (directory) {
      if (::mkdtemp(templ.data()) == nullptr) return errno;
    } else {
      const int f = ::mkstemp(templ.data());
      if (f < 0) return errno;
      *fd = f;
    }
    path_ = templ;
    work_in_use().insert(path_.filename().string());
    return 0;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// libarchive converts entry names to the charset of the calling thread's
// locale. A UTF-8 locale on this thread alone, while an archive is read,
// makes every name come out as UTF-8; the process's own locale (the C
// locale under a service manager) stays as it is for everything else.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (const locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    log::warn(kLogTarget, "No UTF-8 locale is installed: bundle entry names beyond ASCII cannot be read");
    return static_cast<locale_t>(0);
  }();
  return loc;
}

class Utf8Names {
 public:
  Utf8Names() {
    if (const locale_t l = utf8_locale()) previous_ = ::uselocale(l);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Opens a ZIP file for reading by its central directory, as the format means
// it to be read. Names without the UTF-8 flag are CP437, as the format
// defines them. Call within Utf8Names: the archive fixes its conversions to
// the thread's locale when they are set up.
Result<ArchivePtr> open_zip(const fs::path& archive_path) {
  ArchivePtr a(archive_read_new());
  if (!a) return make_err("out of memory");
  archive_read_support_format_zip_seekable(a.get());
  // Without the conversion (no CP437 in the C library's iconv), such names
  // fail at their entry.
  (void)archive_read_set_options(a.get(), "zip:hdrcharset=CP437");
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return make_err(why ? why : "unknown error");
  }
  return a;
}

const char* entry_name(archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (n == nullptr) n = archive_entry_pathname(e);
  return n;
}

// The entry's path below the bundle directory and whether it is a directory;
// nothing for a name that the unpack skips.
std::optional<std::pair<fs::path, bool>> entry_target(const std::string& name) {
  const bool is_dir = is_directory_entry(name);
  std::string_view clean = name;
  if (is_dir && clean.back() == '\\') clean.remove_suffix(1);
  auto rel = safe_entry_path(clean);
  if (!rel || (!is_dir && rel->empty())) return std::nullopt;
  return std::make_pair(std::move(*rel), is_dir);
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

std::uint64_t room_beyond(std::uint64_t free, std::uint64_t reserve) { return free > reserve ? free - reserve : 0; }

BundleResult download_and_extract_blocking(const std::string& url, const std::string& program_id,
                                           const ZipManagerOptions& options) {
  const std::string shown_url = util::redact_url(url);
  const fs::path base(options.base_path);
  std::string shown_base = options.base_path;
  if (shown_base.size() > 1 && shown_base.back() == '/') shown_base.pop_back();
  const std::uint64_t reserve = options.free_space_reserve;
  const auto room_now = [&]() -> std::optional<std::uint64_t> {
    if (!options.probe_free_space) return std::nullopt;
    const auto free = options.probe_free_space(base);
    if (!free) return std::nullopt;
    return room_beyond(*free, reserve);
  };

  // What unpacks that a crash cut short left here, of any program.
  sweep_leftovers(base, program_id);
  const std::string key = work_file_key(program_id);

  // The body goes to a file beside the programs' directories.
  const fs::path bundle_dir = base / program_id;
  WorkPath download_file;
  int fd = -1;
  if (const int e = download_file.make((base / (std::string(kDownloadPrefix) + key + "-XXXXXX")).string(), false, &fd);
      e != 0) {
    // Typically the programs directory is missing: the bundle directory cannot be made.
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", bundle_dir.string(), errno_text(e));
    return make_err("download file");
  }
  const auto download_room = room_now();
  std::uint64_t written = 0;
  bool too_large = false;
  std::optional<std::uint64_t> no_room_at;  // the size the body had reached
  int write_errno = 0;
  net::HttpRequest request;
  request.url = url;
  request.follow_redirects = true;
  request.stall_time = options.stall_time;
  request.body_sink = [&](std::string_view chunk, const net::ResumeHandle&) {
    if (written + chunk.size() > options.max_bundle_bytes) {
      too_large = true;
      return net::SinkAction::Abort;
    }
    if (download_room && written + chunk.size() > *download_room) {
      no_room_at = written + chunk.size();
      return net::SinkAction::Abort;
    }
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return net::SinkAction::Abort;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    written += chunk.size();
    return net::SinkAction::Continue;
  };
  // This runs on the blocking pool already (the file writes block), so the
  // transfer blocks this thread too.
  net::HttpClient client;
  auto response = client.perform(request);
  const bool closed = ::close(fd) == 0;
  if (!response) {
    if (too_large) {
      log::error(kLogTarget, "Failed to read bytes from HTTP response: the bundle is larger than {} bytes",
                 options.max_bundle_bytes);
    } else if (no_room_at) {
      log::error(kLogTarget,
                 "Failed to read bytes from HTTP response: the bundle is larger than the {} bytes free for it in '{}' "
                 "({} bytes of free space are kept in reserve)",
                 *download_room, shown_base, reserve);
      return make_err(BundleError(NoSpace{*no_room_at, true, *download_room, reserve}));
    } else if (write_errno != 0) {
      log::error(kLogTarget, "Failed to read bytes from HTTP response: {}", errno_text(write_errno));
    } else {
      log::error(kLogTarget, "Failed to download ZIP from {}: {}", shown_url, response.error().message);
    }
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

  // A bundle that does not fit fails before it has written anything; the
  // running count of the unpack stops one whose entries understate their sizes.
  UnpackLimits limits = options.unpack;
  const auto declared = ZipManager::declared_size(download_file.path(), program_id, limits);
  if (!declared) return make_err("open");
  if (const auto room = room_now()) {
    if (*declared > *room) {
      log::error(kLogTarget,
                 "Not enough free space for the bundle of program {}: it unpacks to {} bytes, and {} bytes are free "
                 "for it in '{}' ({} bytes of free space are kept in reserve)",
                 program_id, *declared, *room, shown_base, reserve);
      return make_err(BundleError(NoSpace{*declared, false, *room, reserve}));
    }
    limits.room = room;
  }

  log::info(kLogTarget, "Preparing bundle directory at '{}'", bundle_dir.string());
  WorkPath staging_dir;
  if (const int e = staging_dir.make((base / (std::string(kStagingPrefix) + key + "-XXXXXX")).string(), true); e != 0) {
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", bundle_dir.string(), errno_text(e));
    return make_err("staging");
  }
  const fs::path& staging = staging_dir.path();
  // mkdtemp makes it 0700; the program's directory is as open as the umask lets it be.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(staging.c_str(), 0777 & ~mask);

  if (auto r = ZipManager::extract_zip_file(download_file.path(), staging, program_id, limits, bundle_dir); !r) {
    if (r.error().no_space) r.error().no_space->reserve = reserve;
    return r;
  }

  if (auto r = swap_into_place(staging, bundle_dir); !r) {
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", bundle_dir.string(), r.error());
    return make_err("swap");
  }
  log::info(kLogTarget, "File extraction complete for program {}", program_id);
  return Unit{};
}

// A work file's name: the prefix, the key, "-" and the six letters or digits
// of mkstemp or mkdtemp, and for a staging directory moved aside ".old".
struct WorkName {
  std::string key;
  bool aside = false;
};
std::optional<WorkName> parse_work_name(std::string_view name) {
  WorkName out;
  if (name.starts_with(kDownloadPrefix)) {
    name.remove_prefix(kDownloadPrefix.size());
  } else if (name.starts_with(kStagingPrefix)) {
    name.remove_prefix(kStagingPrefix.size());
    if (name.ends_with(kAsideSuffix)) {
      name.remove_suffix(kAsideSuffix.size());
      out.aside = true;
    }
  } else {
    return std::nullopt;
  }
  constexpr std::size_t kRandom = 6;
  if (name.size() < kRandom + 2 || name[name.size() - kRandom - 1] != '-') return std::nullopt;
  const auto random = name.substr(name.size() - kRandom);
  if (!std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      }))
    return std::nullopt;
  out.key = std::string(name.substr(0, name.size() - kRandom - 1));
  return out;
}

}  // namespace

std::optional<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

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
  std::lock_guard g(work_mutex());
  const auto& in_use = work_in_use();
  struct Leftover {
    fs::path path;
    WorkName work;
  };
  std::vector<Leftover> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto work = parse_work_name(name);
    if (!work) continue;
    // A staging directory moved aside is named after its staging directory.
    const std::string owner = work->aside ? name.substr(0, name.size() - kAsideSuffix.size()) : name;
    if (in_use.count(name) != 0 || in_use.count(owner) != 0) continue;
    leftovers.push_back({it->path(), std::move(*work)});
  }
  for (const auto& [path, work] : leftovers) {
    if (work.aside) {
      // The only copy of a program's files when its own path is empty. A key
      // that is a digest names its program only when that program is given.
      std::string id;
      if (!program_id.empty() && work_file_key(program_id) == work.key)
        id = std::string(program_id);
      else if (work_file_key(work.key) == work.key && !work.key.starts_with('~'))
        id = work.key;
      if (id.empty() || !manifest::is_valid_program_id(id)) continue;
      const fs::path bundle_dir = base / id;
      struct stat st {};
      if (::lstat(bundle_dir.c_str(), &st) != 0 && errno == ENOENT) {
        if (::rename(path.c_str(), bundle_dir.c_str()) == 0)
          log::info(kLogTarget, "Restored '{}' from '{}' left by an interrupted unpack", bundle_dir.string(),
                    path.string());
        else
          log::warn(kLogTarget, "Could not restore '{}' from '{}' left by an interrupted unpack: {}",
                    bundle_dir.string(), path.string(), errno_text(errno));
        continue;
      }
    }
    std::error_code rec;
    fs::remove_all(path, rec);  // removes links themselves, never their targets
    if (rec)
      log::warn(kLogTarget, "Could not remove '{}' left by an interrupted unpack: {}", path.string(), rec.message());
    else
      log::info(kLogTarget, "Removed '{}' left by an interrupted unpack", path.string());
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

Result<std::uint64_t> ZipManager::declared_size(const fs::path& archive_path, std::string_view program_id,
                                                UnpackLimits limits) {
  Utf8Names utf8;
  auto a = open_zip(archive_path);
  if (!a) {
    log::error(kLogTarget, "Failed to open ZIP archive for program {}: {}", program_id, a.error());
    return make_err(a.error());
  }
  // What the unpack writes: the data of the entries it does not skip. An
  // entry that cannot be read ends the count; the unpack fails there.
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < limits.max_entries; ++index) {
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a->get(), &entry) != ARCHIVE_OK) break;
    const char* raw_name = entry_name(entry);
    if (raw_name == nullptr) break;
    const auto target = entry_target(raw_name);
    if (!target || target->second || !archive_entry_size_is_set(entry)) continue;
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  return total;
}

BundleResult ZipManager::extract_zip_file(const fs::path& archive_path, const fs::path& directory,
                                          std::string_view program_id, UnpackLimits limits,
                                          const fs::path& shown_directory) {
  const fs::path& shown_dir = shown_directory.empty() ? directory : shown_directory;
  Utf8Names utf8;
  auto opened = open_zip(archive_path);
  if (!opened) {
    log::error(kLogTarget, "Failed to open ZIP archive for program {}: {}", program_id, opened.error());
    return make_err("open");
  }
  archive* a = opened->get();
  log::info(kLogTarget, "Starting file extraction to '{}' for program {}", shown_dir.string(), program_id);
  std::vector<char> buffer(64 * 1024);
  // The entries' sizes in the archive are the sender's word: count what is
  // written, up to the limit or the free space, whichever is less.
  const bool room_binds = limits.room && *limits.room < limits.max_bytes;
  const std::uint64_t max_bytes = room_binds ? *limits.room : limits.max_bytes;
  std::uint64_t unpacked = 0;
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (index >= limits.max_entries) {
      log::error(kLogTarget, "Failed to get file at index {} from zip for program {}: the bundle holds more than {} entries",
                 index, program_id, limits.max_entries);
      return make_err("entries");
    }
    const char* raw_name = r >= ARCHIVE_WARN ? entry_name(entry) : nullptr;
    if (r < ARCHIVE_WARN || raw_name == nullptr || archive_entry_is_encrypted(entry)) {
      const char* why = archive_error_string(a);
      std::string text = why ? why : "unreadable entry";
      if (r >= ARCHIVE_WARN && raw_name != nullptr) text = "encrypted entries are not supported";
      log::error(kLogTarget, "Failed to get file at index {} from zip for program {}: {}", index, program_id, text);
      return make_err("entry");
    }
    const std::string name(raw_name);
    const auto target_of = entry_target(name);
    if (!target_of) {
      log::info(kLogTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
      continue;
    }
    const auto& [rel, is_dir] = *target_of;
    const fs::path target = directory / rel;
    const std::string shown = (shown_dir / rel).string();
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
    std::optional<NoSpace> no_space;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a);
        copy_error = why ? why : "cannot read the entry's data";
        break;
      }
      if (static_cast<std::uint64_t>(n) > max_bytes - unpacked) {
        if (room_binds) {
          copy_error = fmt::format("the bundle unpacks to more than the {} bytes free for it", max_bytes);
          no_space = NoSpace{unpacked + static_cast<std::uint64_t>(n), true, max_bytes, 0};
        } else {
          copy_error = fmt::format("the bundle unpacks to more than {} bytes", max_bytes);
        }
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
      if (no_space) return make_err(BundleError(*no_space));
      return make_err("copy");
    }
  }
  return Unit{};
}

boost::asio::awaitable<BundleResult> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                                         std::string program_id,
                                                                         ZipManagerOptions options) {
  // The id names the program's directory and its container: one the Engine
  // refuses as a container name would leave the files without a program.
  if (!manifest::is_valid_program_id(program_id) || !is_container_name(program_id)) {
    log::error(kLogTarget,
               "Refusing to unpack a bundle for program id '{}': not a valid container name "
               "([a-zA-Z0-9][a-zA-Z0-9_.-]*, not \"log_positions\")",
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
