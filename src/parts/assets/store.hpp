#pragma once
// The asset store: one directory holding the asset files, their manifest
// "assets.json" and the temporary files of uploads in progress.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "util/result.hpp"

namespace tavrine::parts::assets {

inline constexpr std::string_view kLogTarget = "tavrine::parts::assets";
inline constexpr const char* kDefaultAssetsDir = "/opt/velquor/assets";

// The failures of an upload (and of a removal, which reuses Io).
struct UploadError {
  enum class Kind { Empty, TooLarge, Stalled, UnsupportedType, DimensionsTooLarge, Stream, Io };
  Kind kind = Kind::Io;
  std::uint32_t width = 0, height = 0;  // DimensionsTooLarge
  std::string text;                     // Stream, Io

  static UploadError io(std::string text) { return {Kind::Io, 0, 0, std::move(text)}; }
  int status() const;
  std::string_view body() const;
  // "TooLarge", "DimensionsTooLarge(9000, 120)", "Io(\"rename ...\")"
  std::string debug() const;
};

struct AssetEntry {
  std::string ext;
  std::string mime;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string uploaded_at;
  friend bool operator==(const AssetEntry&, const AssetEntry&) = default;
};

using Manifest = std::map<std::string, AssetEntry>;

// VELQUOR_ASSETS_DIR when set and not empty, else /opt/velquor/assets; read at every use.
std::filesystem::path assets_dir();
std::filesystem::path asset_path(std::string_view name, std::string_view ext);
std::filesystem::path manifest_path();
// ".upload.<pid>.<seq>" in the asset directory; every call a new name.
std::filesystem::path temp_upload_path();

// A path in quotes with escapes, as log lines and error texts show it.
std::string quoted(const std::filesystem::path& p);

// The manifest, or an empty map when it is missing or unreadable (the latter logged).
Manifest read_manifest();
// Parses manifest text; the error text when it is not a manifest.
Result<Manifest> parse_manifest(std::string_view text);
// The pretty two-space layout, members of an entry in field order.
std::string write_manifest(const Manifest& manifest);

// Replaces `path` in one step through "<stem>.tmp" beside it: write, fsync,
// rename, then fsync the directory so the rename itself is durable.
Result<Unit, UploadError> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// fsync of a directory, so that renames and unlinks in it survive a crash.
Result<Unit, UploadError> sync_dir(const std::filesystem::path& dir);

// Start-up steps; both only log their failures.
void ensure_assets_dir();
void sweep_stale_uploads();

// Owns one temporary upload path: removes the file when released while armed.
class TempPath {
 public:
  explicit TempPath(std::filesystem::path p) : path_(std::move(p)) {}
  TempPath(TempPath&& o) noexcept : path_(std::move(o.path_)), armed_(std::exchange(o.armed_, false)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  TempPath& operator=(TempPath&&) = delete;
  ~TempPath() { release(); }
  const std::filesystem::path& path() const { return path_; }
  void disarm() { armed_ = false; }
  void release();

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Serialises every change of the manifest and of the asset files it names.
runtime::AsyncMutex& write_lock();

}  // namespace tavrine::parts::assets
