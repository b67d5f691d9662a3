#include "noise_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace edge_terminal::detail {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

[[noreturn]] void crypto_fault(const char* what) { throw std::runtime_error(std::string("OpenSSL failure: ") + what); }
}  // namespace

Secret32::~Secret32() { wipe(); }
void Secret32::wipe() { OPENSSL_cleanse(b.data(), b.size()); }

std::optional<std::string> x25519_public(const Secret32& priv, Key32& pub) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.b.size()));
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return "cannot derive X25519 public key";
  return std::nullopt;
}

std::optional<std::string> x25519_generate(Secret32& priv, Key32& pub) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  std::size_t priv_len = priv.b.size(), pub_len = pub.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1 || priv_len != 32 || pub_len != 32) {
    priv.wipe();
    return "X25519 key generation failed";
  }
  return std::nullopt;
}

std::optional<std::string> x25519_dh(const Secret32& priv, const Key32& peer_pub, Secret32& shared) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.b.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!own || !peer) return "invalid X25519 key";
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t len = shared.b.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
                  EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.b.size();
  // OpenSSL refuses an all-zero result itself; the check stays here so that no build of the
  // library can accept a contributory-less key exchange.
  std::uint8_t acc = 0;
  for (auto byte : shared.b) acc |= byte;
  if (!ok || acc == 0) {
    shared.wipe();
    return "X25519 key agreement failed (invalid or low-order public key)";
  }
  return std::nullopt;
}

void blake2s(std::initializer_list<ByteView> parts, Key32& out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) crypto_fault("BLAKE2s init");
  for (auto part : parts)
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) crypto_fault("BLAKE2s update");
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) crypto_fault("BLAKE2s final");
}

void hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts, Secret32& out) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(hmac_algorithm() ? EVP_MAC_CTX_new(hmac_algorithm()) : nullptr);
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) crypto_fault("HMAC init");
  for (auto part : parts)
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) crypto_fault("HMAC update");
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.b.size()) != 1 || len != out.b.size()) crypto_fault("HMAC final");
}

namespace {
const EVP_CIPHER* chacha20_poly1305() {
  // Fetched once: a context given the cipher again would fetch and rebuild its state.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
}  // namespace

ChaChaPoly::ChaChaPoly(ChaChaPoly&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), key_(o.key_), has_key_(o.has_key_), primed_(o.primed_) {
  o.key_.wipe();
  o.has_key_ = false;
  o.primed_ = Primed::No;
}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    key_ = o.key_;
    has_key_ = o.has_key_;
    primed_ = o.primed_;
    o.key_.wipe();
    o.has_key_ = false;
    o.primed_ = Primed::No;
  }
  return *this;
}

// EVP_CIPHER_CTX_free cleanses the key schedule.
ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

void ChaChaPoly::set_key(const Secret32& key) {
  key_ = key;
  has_key_ = true;
  primed_ = Primed::No;
}

void ChaChaPoly::wipe() {
  if (ctx_) EVP_CIPHER_CTX_reset(ctx_);
  key_.wipe();
  has_key_ = false;
  primed_ = Primed::No;
}

bool ChaChaPoly::start(bool encrypt, std::uint64_t n, const OSSL_PARAM* params) {
  if (!has_key_) return false;
  const auto nonce = noise_nonce(n);
  const Primed want = encrypt ? Primed::Encrypt : Primed::Decrypt;
  if (primed_ == want) {
    // Same key, same direction: only the nonce changes, which also restarts the MAC.
    if ((encrypt ? EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), params)
                 : EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), params)) == 1)
      return true;
    primed_ = Primed::No;
    return false;
  }
  const bool fresh = ctx_ == nullptr;
  if (fresh && (ctx_ = EVP_CIPHER_CTX_new()) == nullptr) return false;
  const EVP_CIPHER* cipher = fresh || EVP_CIPHER_CTX_get0_cipher(ctx_) == nullptr ? chacha20_poly1305() : nullptr;
  if (fresh && cipher == nullptr) return false;
  if ((encrypt ? EVP_EncryptInit_ex2(ctx_, cipher, key_.data(), nonce.data(), params)
               : EVP_DecryptInit_ex2(ctx_, cipher, key_.data(), nonce.data(), params)) != 1) {
    primed_ = Primed::No;
    return false;
  }
  primed_ = want;
  return true;
}

// The tag goes through the cipher's parameters rather than EVP_CIPHER_CTX_ctrl, which would
// only translate the request into the same parameter after a lookup of its own: per message
// this is the nonce, the text, the final block and the tag, and nothing else.
std::optional<std::string> ChaChaPoly::seal(std::uint64_t n, ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (!start(true, n, nullptr)) return "cipher init failed";
  int len = 0;
  std::uint8_t tail[16];
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plaintext.size(), 16),
                      OSSL_PARAM_construct_end()};
  if ((!ad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx_, tail, &len) != 1 || EVP_CIPHER_CTX_get_params(ctx_, tag) != 1) {
    primed_ = Primed::No;
    return "cipher failed";
  }
  return std::nullopt;
}

std::optional<std::string> ChaChaPoly::open(std::uint64_t n, ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < 16) return "message too short";
  const std::size_t body = ciphertext.size() - 16;
  // The expected tag is handed over with the nonce, before any byte is decrypted: the cipher
  // keeps its own copy, so decrypting in place cannot disturb it. The cipher only reads it.
  std::uint8_t* expected = const_cast<std::uint8_t*>(ciphertext.data() + body);
  const OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected, 16), OSSL_PARAM_construct_end()};
  if (!start(false, n, tag)) return "cipher init failed";
  int len = 0;
  if ((!ad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (body > 0 && EVP_DecryptUpdate(ctx_, out, &len, ciphertext.data(), static_cast<int>(body)) != 1)) {
    primed_ = Primed::No;
    if (body > 0) OPENSSL_cleanse(out, body);
    return "decryption failed";
  }
  std::uint8_t tail[16];
  if (EVP_DecryptFinal_ex(ctx_, tail, &len) != 1) {
    if (body > 0) OPENSSL_cleanse(out, body);  // never hand out unauthenticated plaintext
    return "decryption failed (bad authentication tag)";
  }
  return std::nullopt;
}

}  // namespace edge_terminal::detail
