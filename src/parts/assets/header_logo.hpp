#pragma once
// The header logo in the asset store: store an upload, load it for serving,
// remove it. Changes hold the store's write lock; loading takes none.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "parts/assets/image.hpp"
#include "parts/assets/store.hpp"

namespace tavrine::parts::assets {

inline constexpr std::string_view kHeaderLogo = "header-logo";
inline constexpr std::uint64_t kMaxUploadBytes = 10'485'760;

// Moves the finished temporary file into place, syncs the directory, then
// rewrites the manifest; the superseded file (another extension) goes last,
// so a crash at any point leaves a manifest that names an existing file.
boost::asio::awaitable<Result<Unit, UploadError>> store_header_logo(TempPath& temp, ImageKind kind, AssetEntry entry);

struct StoredLogo {
  std::string bytes;
  AssetEntry entry;                 // `mime` is the one of the stored extension
  std::optional<std::string> etag;  // only for a well-formed digest
};

// The stored logo, or nothing (missing, refused or unreadable; logged).
boost::asio::awaitable<std::optional<StoredLogo>> load_header_logo();

// Whether an entry was removed.
boost::asio::awaitable<Result<bool, UploadError>> remove_header_logo();

// The digest as a strong entity tag when it is 64 lower-case hexadecimal digits.
std::optional<std::string> entity_tag(std::string_view sha256);

// "2025-03-01T09:30:05.123+00:00": fraction only when not zero, 3, 6 or 9 digits.
std::string upload_time_text(std::int64_t seconds, std::uint32_t nanos);

}  // namespace tavrine::parts::assets
