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
// a fixed number of bytes and entries, so a small archive cannot fill the
// device's disk; what a crash left beside a program's directory is swept
// before that program's next unpack.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// What one unpack may write: the entries' data in all, and the number of
// entries read (skipped ones included).
struct UnpackLimits {
  std::uint64_t max_bytes = kMaxUnpackedBytes;
  std::uint64_t max_entries = kMaxBundleEntries;
};

struct ZipManagerOptions {
  // The programs directory, with its trailing "/"; it must exist.
  std::string base_path = kProgramBasePath;
  std::uint64_t max_bundle_bytes = kMaxBundleBytes;
  UnpackLimits unpack;
  // A download that moves no byte for this long fails.
  std::chrono::milliseconds stall_time{60'000};
};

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
// directory moved aside while a staging directory takes its place.
inline constexpr std::string_view kDownloadPrefix = ".vq-bundle-";
inline constexpr std::string_view kStagingPrefix = ".vq-staging-";
inline constexpr std::string_view kAsideSuffix = ".old";
std::string work_file_key(std::string_view program_id);
// Removes the work files that an unpack of this program interrupted by a
// crash left in the programs directory (links themselves, never their
// targets). An old directory that was moved aside while the program's own
// path is empty goes back to its place instead. Blocking.
void sweep_leftovers(const std::filesystem::path& base, std::string_view program_id);

class ZipManager {
 public:
  static std::string get_program_base_path() { return kProgramBasePath; }
  // "/" appended unless the text is empty or ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string_view text);
  // Removes whatever is at the path (a link itself, never its target) and
  // creates an empty directory there (mode 0777 less the umask).
  static Result<Unit> recreate_directory(const std::filesystem::path& path);
  // Downloads the bundle and unpacks it into the program's directory. Every
  // failure is logged here; the result carries no detail.
  static boost::asio::awaitable<Result<Unit>> download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                                       ZipManagerOptions options = {});
  // Unpacks a ZIP file into an existing, empty directory (blocking), within
  // the limits. The error is logged before it is returned. Log lines name
  // the paths below `shown_directory` (default: the directory itself): a
  // staging directory is named by the place its content is meant for.
  static Result<Unit> extract_zip_file(const std::filesystem::path& archive, const std::filesystem::path& directory,
                                       std::string_view program_id, UnpackLimits limits = {},
                                       const std::filesystem::path& shown_directory = {});
};

}  // namespace tavrine::parts::deploy::bundle
