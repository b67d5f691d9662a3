#include "parts/assets/header_logo.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

#include "runtime/blocking.hpp"
#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace tavrine::parts::assets {
using util::errno_text;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

Result<Unit, UploadError> store_locked(TempPath& temp, ImageKind kind, const AssetEntry& entry) {
  Manifest manifest = read_manifest();
  const std::optional<AssetEntry> old =
      manifest.count(std::string(kHeaderLogo)) ? std::optional(manifest.at(std::string(kHeaderLogo))) : std::nullopt;
  const fs::path target = asset_path(kHeaderLogo, ext_of(kind));
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return make_err(UploadError::io(fmt::format("rename {}: {}", quoted(temp.path()), errno_text(errno))));
  temp.disarm();
  // The new file must be durable before a manifest names it.
  if (auto synced = sync_dir(assets_dir()); !synced) return make_err(synced.error());

  manifest[std::string(kHeaderLogo)] = entry;
  if (auto written = atomic_write(manifest_path(), write_manifest(manifest)); !written) return make_err(written.error());

  if (old && old->ext != entry.ext) {
    if (!kind_for_ext(old->ext)) {
      log::warn(kLogTarget, "assets.json named an unsupported extension {}; leaving that file alone.",
                quoted(fs::path(old->ext)));
    } else {
      const fs::path superseded = asset_path(kHeaderLogo, old->ext);
      if (::unlink(superseded.c_str()) != 0)
        log::warn(kLogTarget, "Could not remove superseded asset {}: {}", quoted(superseded), errno_text(errno));
    }
  }
  log::info(kLogTarget, "Stored header logo: {} bytes, {}, sha256={}", entry.bytes, entry.mime, entry.sha256);
  return Unit{};
}

std::optional<StoredLogo> load_blocking() {
  Manifest manifest = read_manifest();
  auto it = manifest.find(std::string(kHeaderLogo));
  if (it == manifest.end()) return std::nullopt;
  const AssetEntry& entry = it->second;
  const auto kind = kind_for_ext(entry.ext);
  if (!kind) {
    log::error(kLogTarget, "assets.json names an unsupported extension {}; refusing to serve it.",
               quoted(fs::path(entry.ext)));
    return std::nullopt;
  }
  const fs::path path = asset_path(kHeaderLogo, entry.ext);
  auto unreadable = [&](const std::string& why) {
    log::warn(kLogTarget, "Manifest lists a header logo but {} is unreadable: {}", quoted(path), why);
    return std::nullopt;
  };
  // Opened without blocking and checked to be a regular file before a byte
  // is read: a FIFO would hang here, a link to a device is refused.
  auto bytes = util::read_regular_file(path, kMaxUploadBytes);
  if (!bytes) {
    const util::ReadFault& fault = bytes.error();
    switch (fault.step) {
      case util::ReadFault::Step::NotRegular: return unreadable("not a regular file");
      case util::ReadFault::Step::TooLarge:
        log::error(kLogTarget, "Stored header logo {} is {} bytes, over the {} byte cap; refusing to serve it.",
                   quoted(path), fault.size, kMaxUploadBytes);
        return std::nullopt;
      default: return unreadable(errno_text(fault.err));
    }
  }
  StoredLogo logo;
  logo.bytes = std::move(bytes).value();
  logo.entry = entry;
  logo.entry.mime = std::string(mime_of(*kind));
  logo.etag = entity_tag(entry.sha256);
  return logo;
}

Result<bool, UploadError> remove_locked() {
  Manifest manifest = read_manifest();
  auto it = manifest.find(std::string(kHeaderLogo));
  if (it == manifest.end()) return false;
  const std::string ext = it->second.ext;
  manifest.erase(it);
  if (auto written = atomic_write(manifest_path(), write_manifest(manifest)); !written) return make_err(written.error());
  if (!kind_for_ext(ext)) {
    log::warn(kLogTarget, "assets.json named an unsupported extension {}; no file was removed.", quoted(fs::path(ext)));
  } else {
    const fs::path path = asset_path(kHeaderLogo, ext);
    if (::unlink(path.c_str()) != 0)
      log::warn(kLogTarget, "Cleared the header logo but could not unlink {}: {}", quoted(path), errno_text(errno));
  }
  log::info(kLogTarget, "Removed the stored header logo.");
  return true;
}

}  // namespace

std::optional<std::string> entity_tag(std::string_view sha256) {
  if (sha256.size() != 64) return std::nullopt;
  for (const char c : sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return "\"" + std::string(sha256) + "\"";
}

std::string upload_time_text(std::int64_t seconds, std::uint32_t nanos) {
  int digits = 0;
  if (nanos != 0) digits = nanos % 1'000'000 == 0 ? 3 : (nanos % 1'000 == 0 ? 6 : 9);
  std::string text = util::format_rfc3339(util::Timestamp{seconds, nanos}, digits);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

asio::awaitable<Result<Unit, UploadError>> store_header_logo(TempPath& temp, ImageKind kind, AssetEntry entry) {
  auto guard = co_await write_lock().lock();
  auto work = [&temp, kind, &entry] { return store_locked(temp, kind, entry); };
  co_return co_await runtime::run_blocking(std::move(work));
}

asio::awaitable<std::optional<StoredLogo>> load_header_logo() {
  auto work = [] { return load_blocking(); };
  co_return co_await runtime::run_blocking(std::move(work));
}

asio::awaitable<Result<bool, UploadError>> remove_header_logo() {
  auto guard = co_await write_lock().lock();
  auto work = [] { return remove_locked(); };
  co_return co_await runtime::run_blocking(std::move(work));
}

}  // namespace tavrine::parts::assets
