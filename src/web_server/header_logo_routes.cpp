#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <system_error>
#include <unistd.h>

#include "parts/assets/header_logo.hpp"
#include "runtime/blocking.hpp"
#include "util/errno_text.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"
#include "web_server/routes.hpp"

namespace tavrine::web_server {
using util::errno_text;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace parts::assets;

namespace {

constexpr std::size_t kHeadBytes = 262'144;
constexpr std::uint32_t kMaxSide = 8192;

using Chunk = BodySource::Chunk;

// The declared length when it is a plain decimal number (an optional "+").
std::optional<std::uint64_t> declared_length(const Request& req) {
  auto it = req.find(http::field::content_length);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  for (const char c : v)
    if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return std::nullopt;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) || __builtin_add_overflow(n, std::uint64_t(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

UploadError from_chunk(const Chunk& c) {
  if (c.kind == Chunk::Kind::Stalled) return UploadError{UploadError::Kind::Stalled, 0, 0, {}};
  return UploadError{UploadError::Kind::Stream, 0, 0, c.data};
}

// A pixel size out of bounds refuses the upload; without one the byte
// limit alone bounds the image. `looked_at` is how many bytes were read.
std::optional<UploadError> judge_size(ImageKind kind, std::optional<PixelSize> size, std::uint64_t looked_at) {
  if (!size) {
    log::warn(kLogTarget, "Could not read {} dimensions from the first {} bytes; accepting on the size cap alone.",
              name_of(kind), looked_at);
    return std::nullopt;
  }
  if (size->width < 1 || size->width > kMaxSide || size->height < 1 || size->height > kMaxSide)
    return UploadError{UploadError::Kind::DimensionsTooLarge, size->width, size->height, {}};
  return std::nullopt;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The temporary file of one upload; its descriptor is closed on every path.
struct UploadFile {
  int fd = -1;
  ~UploadFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Unit, UploadError> write_all(int fd, std::string_view data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return make_err(UploadError::io(fmt::format("write {}: {}", quoted(path), errno_text(n < 0 ? errno : EIO))));
    done += static_cast<std::size_t>(n);
  }
  return Unit{};
}

// Steps 2 to 11 of an upload; the answer's entry on success.
asio::awaitable<Result<AssetEntry, UploadError>> receive(BodySource& body) {
  std::uint64_t total = 0;
  std::string head;
  bool ended = false;
  while (head.size() < kHeadBytes) {
    Chunk c = co_await body.next_chunk();
    if (c.kind == Chunk::Kind::End) {
      ended = true;
      break;
    }
    if (c.kind != Chunk::Kind::Piece) co_return make_err(from_chunk(c));
    total += c.data.size();
    if (total > kMaxUploadBytes) co_return make_err(UploadError{UploadError::Kind::TooLarge, 0, 0, {}});
    head += c.data;
  }
  if (head.empty()) co_return make_err(UploadError{UploadError::Kind::Empty, 0, 0, {}});

  const auto kind = sniff(head);
  if (!kind) co_return make_err(UploadError{UploadError::Kind::UnsupportedType, 0, 0, {}});
  // The pixel size is read from the whole body: a JPEG can put its frame
  // header behind padding segments, past any fixed head.
  SizeReader sizes(*kind);
  bool sized = sizes.feed(head) || ended;
  if (sized) {
    if (auto e = judge_size(*kind, sizes.result(), total)) co_return make_err(std::move(*e));
  }

  TempPath temp(temp_upload_path());
  UploadFile file;
  const fs::path path = temp.path();
  auto create = [&path]() -> Result<int, UploadError> {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return make_err(UploadError::io(fmt::format("create {}: {}", quoted(path), errno_text(errno))));
    return fd;
  };
  auto created = co_await runtime::run_blocking(std::move(create));
  if (!created) co_return make_err(created.error());
  file.fd = *created;

  Sha256 digest;
  digest.update(head);
  {
    const int fd = file.fd;
    auto write_head = [fd, &head, &path] { return write_all(fd, head, path); };
    auto w = co_await runtime::run_blocking(std::move(write_head));
    if (!w) co_return make_err(w.error());
  }
  head = std::string();
  while (!ended) {
    Chunk c = co_await body.next_chunk();
    if (c.kind == Chunk::Kind::End) break;
    if (c.kind != Chunk::Kind::Piece) co_return make_err(from_chunk(c));
    total += c.data.size();
    if (total > kMaxUploadBytes) co_return make_err(UploadError{UploadError::Kind::TooLarge, 0, 0, {}});
    if (!sized && sizes.feed(c.data)) {
      sized = true;
      if (auto e = judge_size(*kind, sizes.result(), total)) co_return make_err(std::move(*e));
    }
    digest.update(c.data);
    const int fd = file.fd;
    auto write_piece = [fd, &c, &path] { return write_all(fd, c.data, path); };
    auto w = co_await runtime::run_blocking(std::move(write_piece));
    if (!w) co_return make_err(w.error());
  }
  if (!sized) {
    if (auto e = judge_size(*kind, sizes.result(), total)) co_return make_err(std::move(*e));
  }
  {
    const int fd = std::exchange(file.fd, -1);
    auto finish = [fd, &path]() -> Result<Unit, UploadError> {
      if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return make_err(UploadError::io(fmt::format("fsync {}: {}", quoted(path), errno_text(err))));
      }
      if (::close(fd) != 0) return make_err(UploadError::io(fmt::format("close {}: {}", quoted(path), errno_text(errno))));
      return Unit{};
    };
    auto f = co_await runtime::run_blocking(std::move(finish));
    if (!f) co_return make_err(f.error());
  }

  const auto now = util::now_utc();
  AssetEntry entry{std::string(ext_of(*kind)), std::string(mime_of(*kind)), digest.hex(), total,
                   upload_time_text(now.seconds, now.nanos)};
  auto stored = co_await store_header_logo(temp, *kind, entry);
  if (!stored) co_return make_err(stored.error());
  co_return entry;
}

Response json_answer(const nlohmann::ordered_json& body) {
  Response r = bare(200, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  r.msg.set(http::field::content_type, "application/json");
  return r;
}

}  // namespace

asio::awaitable<Response> accept_header_logo(const Request& req, BodySource& body) {
  if (const auto n = declared_length(req); n && *n > kMaxUploadBytes) {
    Response r = plain(413, "Image exceeds the maximum upload size");
    r.close = true;
    co_return r;
  }
  auto result = co_await receive(body);
  if (!result) {
    const UploadError& e = result.error();
    log::warn(kLogTarget, "Header logo upload rejected: {}", e.debug());
    Response r = plain(static_cast<unsigned>(e.status()), e.body());
    r.close = !body.done();
    co_return r;
  }
  const AssetEntry& e = *result;
  nlohmann::ordered_json answer;
  answer["bytes"] = e.bytes;
  answer["mime"] = e.mime;
  answer["ok"] = true;
  answer["sha256"] = e.sha256;
  answer["uploaded_at"] = e.uploaded_at;
  co_return json_answer(answer);
}

asio::awaitable<Response> serve_header_logo(const Request& req) {
  auto logo = co_await load_header_logo();
  if (!logo) co_return plain(404, "No header logo set");
  if (logo->etag) {
    if (auto inm = req.find(http::field::if_none_match); inm != req.end() && inm->value() == *logo->etag) {
      Response r = bare(304, {});
      r.msg.set(http::field::etag, *logo->etag);
      co_return r;
    }
  }
  Response r = bare(200, std::move(logo->bytes));
  r.msg.set(http::field::content_type, logo->entry.mime);
  r.msg.set("X-Content-Type-Options", "nosniff");
  r.msg.set(http::field::content_disposition, "inline");
  r.msg.set(http::field::cache_control, "no-cache");
  if (logo->etag) r.msg.set(http::field::etag, *logo->etag);
  co_return r;
}

asio::awaitable<Response> delete_header_logo() {
  auto removed = co_await remove_header_logo();
  if (!removed) {
    log::error(kLogTarget, "Could not remove the header logo: {}", removed.error().debug());
    co_return plain(500, "Could not remove the image");
  }
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["removed"] = *removed;
  co_return json_answer(answer);
}

}  // namespace tavrine::web_server
