#include "parts/terminal/cap.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::terminal_cap {
namespace {

std::string_view as_text(edge_terminal::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The token id of a token whose other claims were checked before.
std::optional<std::string> jti_of(edge_terminal::ByteView token) {
  const std::string_view text = as_text(token);
  const auto dot1 = text.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto payload = util::base64url_decode_nopad(text.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;
  try {
    const auto claims = nlohmann::json::parse(*payload);
    if (auto it = claims.find("jti"); claims.is_object() && it != claims.end() && it->is_string()) return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// What identifies a token in the replay list: the SHA-256 of its id, in hexadecimal.
std::string id_key(std::string_view jti) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jti.data()), jti.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

bool is_id_key(std::string_view s) {
  return s.size() == 2 * SHA256_DIGEST_LENGTH &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The entries of a used-tokens file, or the reason it cannot be used.
std::optional<std::map<std::string, std::int64_t>> parse_used_tokens(std::string_view text, std::string* why) {
  std::map<std::string, std::int64_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      *why = "the last line is incomplete";
      return std::nullopt;
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto blank = line.find(' ');
    std::int64_t exp = 0;
    const char* first = line.data() + (blank == std::string_view::npos ? line.size() : blank + 1);
    const char* last = line.data() + line.size();
    const auto [ptr, ec] = std::from_chars(first, last, exp);
    if (blank == std::string_view::npos || !is_id_key(line.substr(0, blank)) || first == last || ec != std::errc() ||
        ptr != last) {
      *why = "a line is not a token entry";
      return std::nullopt;
    }
    out[std::string(line.substr(0, blank))] = exp;
  }
  return out;
}

// The whole file, or nothing with the reason. Far larger than any list of live tokens
// counts as unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::string* why) {
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::system_category().message(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::system_category().message(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLimit) {
      *why = "too large";
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::filesystem::path used_tokens_path(const std::filesystem::path& config_path) {
  return config_path.parent_path() / kUsedTokensFileName;
}

std::int64_t now_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string derive_key(std::string_view agent_secret) {
  std::string out(32, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // An empty secret is valid input key material; OpenSSL wants a non-null pointer for it.
  static const char kEmpty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<char*>(agent_secret.empty() ? &kEmpty : agent_secret.data()),
                                        agent_secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()), kHkdfInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx && EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // Without HKDF no token can be checked; a random key refuses them all.
  if (!ok) {
    log::error(kLogTarget, "Cannot derive the capability-token key; every terminal session will be refused");
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  }
  return out;
}

std::shared_ptr<HmacCapVerifier> HmacCapVerifier::from_agent_secret(std::string_view agent_secret, ClockFn clock) {
  return std::make_shared<HmacCapVerifier>(derive_key(agent_secret), std::move(clock));
}

std::shared_ptr<HmacCapVerifier> HmacCapVerifier::from_agent_secret(std::string_view agent_secret,
                                                                    std::filesystem::path used_tokens_file,
                                                                    ClockFn clock) {
  auto v = std::make_shared<HmacCapVerifier>(derive_key(agent_secret), std::move(clock));
  v->used_tokens_file_ = std::move(used_tokens_file);
  v->load_used_tokens();
  return v;
}

void HmacCapVerifier::load_used_tokens() {
  const auto& path = *used_tokens_file_;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::status_known(status) && !std::filesystem::exists(status)) return;  // none used yet

  std::string why;
  std::optional<std::map<std::string, std::int64_t>> entries;
  if (!std::filesystem::is_regular_file(status)) {
    why = ec ? ec.message() : "not a regular file";
  } else if (auto text = read_small_file(path, &why)) {
    entries = parse_used_tokens(*text, &why);
  }
  std::lock_guard lock(mutex_);
  if (!entries) {
    // Nothing in it can be trusted; the file is replaced by the (empty) list.
    log::warn(kLogTarget, "The list of used capability tokens in {} is unusable ({}); starting from an empty one",
              path.string(), why);
    store_used_tokens();
    return;
  }
  const std::int64_t now = clock_();
  for (auto& [key, exp] : *entries) {
    if (exp > now) seen_.emplace(key, exp);
  }
}

void HmacCapVerifier::store_used_tokens() {
  if (!used_tokens_file_) return;
  std::string text;
  for (const auto& [key, exp] : seen_) text += key + " " + std::to_string(exp) + "\n";
  try {
    util::write_file_atomic(*used_tokens_file_, text, 0600);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "Could not store the list of used capability tokens: {}", e.what());
  }
}

std::optional<HmacCapVerifier::Claims> HmacCapVerifier::check(edge_terminal::ByteView session_id,
                                                              edge_terminal::ByteView token, const char** failed) const {
  const std::string_view text = as_text(token);
  auto refuse = [&](const char* what) -> std::optional<Claims> {
    *failed = what;
    return std::nullopt;
  };
  if (!util::is_valid_utf8(text)) return refuse("not UTF-8");
  const auto dot1 = text.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos)
    return refuse("not three parts");
  const std::string_view signed_part = text.substr(0, dot2);
  const std::string_view payload_b64 = text.substr(dot1 + 1, dot2 - dot1 - 1);
  auto signature = util::base64url_decode_nopad(text.substr(dot2 + 1));
  if (!signature) return refuse("signature encoding");

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
            signed_part.size(), mac, &mac_len))
    return refuse("signature");
  if (signature->size() != mac_len || CRYPTO_memcmp(signature->data(), mac, mac_len) != 0) return refuse("signature");

  auto payload = util::base64url_decode_nopad(payload_b64);
  if (!payload) return refuse("payload encoding");
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception&) {
    return refuse("payload JSON");
  }
  if (!claims.is_object()) return refuse("payload JSON");

  const auto svc = claims.find("svc");
  if (svc == claims.end() || !svc->is_string() || svc->get<std::string>() != "terminal") return refuse("svc");

  const auto exp_it = claims.find("exp");
  if (exp_it == claims.end() || !exp_it->is_number_integer()) return refuse("exp");
  std::int64_t exp = 0;
  if (exp_it->is_number_unsigned()) {
    const auto u = exp_it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse("exp");
    exp = static_cast<std::int64_t>(u);
  } else {
    exp = exp_it->get<std::int64_t>();
  }
  // No leeway: a token is dead in the second its expiry names.
  if (!(clock_() < exp)) return refuse("exp");

  const auto sid = claims.find("sid");
  if (sid == claims.end() || !sid->is_string() || sid->get<std::string>() != as_text(session_id)) return refuse("sid");

  const auto jti = claims.find("jti");
  if (jti == claims.end() || !jti->is_string()) return refuse("jti");
  return Claims{jti->get<std::string>(), exp};
}

bool HmacCapVerifier::verify(edge_terminal::ByteView session_id, edge_terminal::ByteView token) {
  const char* failed = "";
  auto claims = check(session_id, token, &failed);
  if (!claims) {
    log::debug(kLogTarget, "Capability token refused: {}", failed);
    return false;
  }
  const std::string key = id_key(claims->jti);
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  const auto pruned = std::erase_if(seen_, [now](const auto& entry) { return entry.second <= now; });
  if (seen_.contains(key)) {
    if (pruned != 0) store_used_tokens();
    log::debug(kLogTarget, "Capability token refused: replayed jti");
    return false;
  }
  seen_.emplace(key, claims->exp);
  // On disk before the session opens: a restart right after must still refuse the token.
  store_used_tokens();
  return true;
}

std::optional<std::string> HmacCapVerifier::identity_of(edge_terminal::ByteView) { return std::nullopt; }

bool HmacCapVerifier::reconfirms(edge_terminal::ByteView session_id, edge_terminal::ByteView token,
                                 edge_terminal::ByteView opening_token) {
  const char* failed = "";
  auto claims = check(session_id, token, &failed);
  if (!claims) {
    log::debug(kLogTarget, "Capability token does not reopen the session: {}", failed);
    return false;
  }
  // The opening token passed every check when the session opened; only its id counts now.
  const auto opening = jti_of(opening_token);
  if (!opening || *opening != claims->jti) {
    log::debug(kLogTarget, "Capability token does not reopen the session: another jti");
    return false;
  }
  return true;
}

std::size_t HmacCapVerifier::replay_cache_size() {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

}  // namespace tavrine::parts::terminal_cap
