#include "parts/assets/store.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unistd.h>

#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"
#include "util/escape.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::assets {
using util::errno_text;
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_upload_seq{0};

Result<AssetEntry> entry_from_json(const std::string& name, const nlohmann::json& v) {
  AssetEntry e;
  auto str = [&](const nlohmann::json& x, const char* field, std::string& out) -> std::optional<std::string> {
    if (!x.is_string()) return fmt::format("{}: `{}` is not a string", name, field);
    out = x.get<std::string>();
    return std::nullopt;
  };
  auto num = [&](const nlohmann::json& x) -> std::optional<std::string> {
    if (!x.is_number_unsigned()) return fmt::format("{}: `bytes` is not an unsigned integer", name);
    e.bytes = x.get<std::uint64_t>();
    return std::nullopt;
  };
  std::optional<std::string> err;
  if (v.is_array()) {
    if (v.size() != 5) return make_err(fmt::format("{}: expected an entry of 5 values, found {}", name, v.size()));
    if ((err = str(v[0], "ext", e.ext)) || (err = str(v[1], "mime", e.mime)) || (err = str(v[2], "sha256", e.sha256)) ||
        (err = num(v[3])) || (err = str(v[4], "uploaded_at", e.uploaded_at)))
      return make_err(*err);
    return e;
  }
  if (!v.is_object()) return make_err(fmt::format("{}: expected an asset entry", name));
  for (const char* field : {"ext", "mime", "sha256", "bytes", "uploaded_at"})
    if (!v.contains(field)) return make_err(fmt::format("{}: missing field `{}`", name, field));
  if ((err = str(v["ext"], "ext", e.ext)) || (err = str(v["mime"], "mime", e.mime)) ||
      (err = str(v["sha256"], "sha256", e.sha256)) || (err = num(v["bytes"])) ||
      (err = str(v["uploaded_at"], "uploaded_at", e.uploaded_at)))
    return make_err(*err);
  return e;
}

// An error of the manifest's write as its texts name it: the step, the file
// or directory in quotes, the system's words.
UploadError write_error(const util::WriteFault& fault) {
  using Step = util::WriteFault::Step;
  std::string_view what = "write";
  switch (fault.step) {
    case Step::CreateTemp: what = "create"; break;
    case Step::SetMode: what = "set mode of"; break;
    case Step::Write: what = "write"; break;
    case Step::SyncFile: what = "fsync"; break;
    case Step::CloseFile: what = "close"; break;
    case Step::Rename: what = "rename"; break;
    case Step::OpenDir: what = "open"; break;
    case Step::SyncDir: what = "fsync"; break;
  }
  return UploadError::io(fmt::format("{} {}: {}", what, quoted(fault.on), errno_text(fault.err)));
}

}  // namespace

int UploadError::status() const {
  switch (kind) {
    case Kind::Empty: return 400;
    case Kind::TooLarge: return 413;
    case Kind::Stalled: return 408;
    case Kind::UnsupportedType: return 415;
    case Kind::DimensionsTooLarge: return 422;
    case Kind::Stream: return 400;
    case Kind::Io: return 500;
  }
  return 500;
}

std::string_view UploadError::body() const {
  switch (kind) {
    case Kind::Empty: return "Empty request body";
    case Kind::TooLarge: return "Image exceeds the maximum upload size";
    case Kind::Stalled: return "Upload timed out";
    case Kind::UnsupportedType: return "Unsupported image type. Use PNG, JPEG or WebP";
    case Kind::DimensionsTooLarge: return "Image dimensions are too large";
    case Kind::Stream: return "Upload stream failed";
    case Kind::Io: return "Could not store the image";
  }
  return "Could not store the image";
}

std::string UploadError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooLarge: return "TooLarge";
    case Kind::Stalled: return "Stalled";
    case Kind::UnsupportedType: return "UnsupportedType";
    case Kind::DimensionsTooLarge: return fmt::format("DimensionsTooLarge({}, {})", width, height);
    case Kind::Stream: return fmt::format("Stream({})", quoted(fs::path(text)));
    case Kind::Io: return fmt::format("Io({})", quoted(fs::path(text)));
  }
  return "Io";
}

std::string quoted(const fs::path& p) {
  return util::escape_text(util::utf8_lossy(p.native()), util::kQuotedPathEscapes);
}

fs::path assets_dir() {
  const char* v = std::getenv("VELQUOR_ASSETS_DIR");
  if (v != nullptr && *v != '\0' && util::is_valid_utf8(v)) return fs::path(v);
  return fs::path(kDefaultAssetsDir);
}

fs::path asset_path(std::string_view name, std::string_view ext) {
  return assets_dir() / (std::string(name) + "." + std::string(ext));
}

fs::path manifest_path() { return assets_dir() / "assets.json"; }

fs::path temp_upload_path() {
  const std::uint64_t seq = g_upload_seq.fetch_add(1);
  return assets_dir() / fmt::format(".upload.{}.{}", static_cast<long long>(::getpid()), seq);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = util::parse_json_strict(text);
  if (!parsed) return make_err(std::string("not JSON, or a member given twice"));
  if (!parsed->is_object()) return make_err(std::string("expected a map of asset entries"));
  Manifest m;
  for (const auto& [name, value] : parsed->items()) {
    auto e = entry_from_json(name, value);
    if (!e) return make_err(e.error());
    m.emplace(name, std::move(*e));
  }
  return m;
}

Manifest read_manifest() {
  auto bytes = util::read_regular_file(manifest_path());
  if (!bytes) return {};
  auto m = parse_manifest(*bytes);
  if (!m) {
    log::warn(kLogTarget, "assets.json is unreadable ({}); treating as empty.", m.error());
    return {};
  }
  return std::move(*m);
}

std::string write_manifest(const Manifest& manifest) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [name, e] : manifest) {
    nlohmann::ordered_json o;
    o["ext"] = e.ext;
    o["mime"] = e.mime;
    o["sha256"] = e.sha256;
    o["bytes"] = e.bytes;
    o["uploaded_at"] = e.uploaded_at;
    root[name] = std::move(o);
  }
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Unit, UploadError> sync_dir(const fs::path& dir) {
  auto synced = util::sync_directory(dir);
  if (!synced) return make_err(write_error(synced.error()));
  return Unit{};
}

Result<Unit, UploadError> atomic_write(const fs::path& path, std::string_view bytes) {
  util::TempFileOptions options;
  options.fixed = path;
  options.fixed.replace_extension("tmp");
  auto written = util::replace_file(path, bytes, options, util::DirSync::Required);
  if (!written) return make_err(write_error(written.error()));
  return Unit{};
}

void ensure_assets_dir() {
  const fs::path dir = assets_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    log::warn(kLogTarget, "Could not create asset directory {}: {}. Header logo upload will be unavailable.",
              util::utf8_lossy(dir.native()), ec.message());
}

void sweep_stale_uploads() {
  const fs::path dir = assets_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::warn(kLogTarget, "Could not scan {} for stale uploads: {}", quoted(dir), ec.message());
    return;
  }
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = util::utf8_lossy(it->path().filename().native());
    if (name.rfind(".upload.", 0) != 0) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) log::info(kLogTarget, "Cleared {} stale upload temp file(s) from {}.", removed, quoted(dir));
}

void TempPath::release() {
  if (!armed_) return;
  armed_ = false;
  ::unlink(path_.c_str());
}

runtime::AsyncMutex& write_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

}  // namespace tavrine::parts::assets
