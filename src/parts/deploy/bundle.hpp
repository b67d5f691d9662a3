#pragma once
// Program bundles: a program's ZIP bundle is downloaded and unpacked into its
// own directory under the programs directory, which its container mounts.
//
// The download is streamed to a file (never held whole in memory) with a
// size limit; the archive is unpacked into a staging directory next to the
// program's directory, and only a complete unpack replaces the program's
// files. A failed download, a body that is not a ZIP archive or a failed
// unpack leaves the running program's files as they were. No symbolic link
// is ever created and no existing link is followed. An unpack writes at most
// a fixed number of bytes and entries, and never more than the programs
// directory's file system has free beyond a reserve, so no bundle can fill
// the device's disk. What a crash left beside the programs' directories is
// swept at start-up and before every deployment.
//
// Entry names are read as UTF-8 whatever the process's locale (an agent run
// by a service manager has the C locale): names flagged UTF-8 as they are,
// the others as the ZIP format defines them, CP437.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tavrine::parts::deploy::bundle {

inline constexpr std::string_view kLogTarget = "tavrine::parts::deploy::bundle";
inline constexpr const char* kProgramBasePath = "/opt/velquor/programs/";
inline constexpr std::uint64_t kMaxBundleBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxBundleEntries = 100'000;

// Free space of the programs directory's file system that a bundle never
// takes: the device's other writers (logs, images, the agent's own files)
// must go on working after a deployment.
inline constexpr std::uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;

// What one unpack may write: the entries' data in all, and the number of
// entries read (skipped ones included).
struct UnpackLimits {
  std::uint64_t max_bytes = kMaxUnpackedBytes;
  std::uint64_t max_entries = kMaxBundleEntries;
  // The free space left for the unpack beyond the reserve, when known; the
  // data written stops there too.
  std::optional<std::uint64_t> room;
};

// Bytes free for an unprivileged writer on the file system of the path;
// nothing when it cannot be told.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

struct ZipManagerOptions {
  // The programs directory, with its trailing "/"; it must exist.
  std::string base_path = kProgramBasePath;
  std::uint64_t max_bundle_bytes = kMaxBundleBytes;
  UnpackLimits unpack;
  // A download that moves no byte for this long fails.
  std::chrono::milliseconds stall_time{60'000};
  std::uint64_t free_space_reserve = kFreeSpaceReserve;
  FreeSpaceProbe probe_free_space = free_space;
};

// The bundle does not fit: the bytes it needs (at least, when it has not
// been read to its end), the free space there was for it and the reserve.
struct NoSpace {
  std::uint64_t needed = 0;
  bool at_least = false;
  std::uint64_t room = 0;
  std::uint64_t reserve = 0;
};

// A failed bundle step. Its details are in the device log; only a bundle
// that does not fit says why, for the build log.
struct BundleError {
  BundleError() = default;
  BundleError(std::string t) : text(std::move(t)) {}
  BundleError(const char* t) : text(t) {}
  BundleError(NoSpace n) : text("no space"), no_space(n) {}
  std::string text;
  std::optional<NoSpace> no_space;
};
using BundleResult = Result<Unit, BundleError>;

// The entry's path below the bundle directory, with "." and ".." resolved;
// nothing when the name is unsafe: it holds a NUL, is absolute, or climbs
// above its start at any point while reading its components from the left.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);
// A name ending in "/" or "\" is a directory entry, whatever else it says.
bool is_directory_entry(std::string_view name);

// The names of a program's work files beside the programs' directories
// begin with these, followed by a key of the program id (the id itself, or a
// digest of one too long to fit in a file name), "-" and six random letters
// or digits: the downloaded archive, the staging directory, and the old
// directory moved aside while a staging directory takes its place. No
// program directory has such a name: a program id begins with a letter or
// digit, as the Engine's container names do.
inline constexpr std::string_view kDownloadPrefix = ".vq-bundle-";
inline constexpr std::string_view kStagingPrefix = ".vq-staging-";
inline constexpr std::string_view kAsideSuffix = ".old";
std::string work_file_key(std::string_view program_id);
// Removes the work files that unpacks interrupted by a crash (power loss,
// kill -9) left in the programs directory, of every program (links
// themselves, never their targets); those of unpacks running in this
// process stay. An old directory that was moved aside while its program's
// own path is empty goes back to its place instead; `program_id`, when
// given, names the program of a key that is a digest. Blocking.
void sweep_leftovers(const std::filesystem::path& base, std::string_view program_id = {});

// The Engine's rule for container names, which program ids follow:
// [a-zA-Z0-9][a-zA-Z0-9_.-]*
bool is_container_name(std::string_view id);

class ZipManager {
 public:
  static std::string get_program_base_path() { return kProgramBasePath; }
  // "/" appended unless the text is empty or ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string_view text);
  // Removes whatever is at the path (a link itself, never its target) and
  // creates an empty directory there (mode 0777 less the umask).
  static Result<Unit> recreate_directory(const std::filesystem::path& path);
  // Downloads the bundle and unpacks it into the program's directory. Every
  // failure is logged here; the result says only whether the bundle did not
  // fit on the device.
  static boost::asio::awaitable<BundleResult> download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                                       ZipManagerOptions options = {});
  // Unpacks a ZIP file into an existing, empty directory (blocking), within
  // the limits. The error is logged before it is returned. Log lines name
  // the paths below `shown_directory` (default: the directory itself): a
  // staging directory is named by the place its content is meant for.
  static BundleResult extract_zip_file(const std::filesystem::path& archive, const std::filesystem::path& directory,
                                       std::string_view program_id, UnpackLimits limits = {},
                                       const std::filesystem::path& shown_directory = {});
  // The bytes that the archive's entries say they unpack to (blocking); the
  // error is logged before it is returned.
  static Result<std::uint64_t> declared_size(const std::filesystem::path& archive, std::string_view program_id,
                                             UnpackLimits limits = {});
};

}  // namespace tavrine::parts::deploy::bundle
