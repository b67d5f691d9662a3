#pragma once
// The primitives under the Noise channel, on OpenSSL 3: X25519, ChaCha20-Poly1305 with the
// Noise nonce layout, BLAKE2s-256 and HMAC-BLAKE2s. Internal to the library.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "edge_terminal/result.hpp"

struct evp_cipher_ctx_st;
struct ossl_param_st;

namespace edge_terminal::detail {

using Key32 = std::array<std::uint8_t, 32>;

// 32 secret bytes, wiped when they go out of scope.
struct Secret32 {
  Key32 b{};
  Secret32() = default;
  Secret32(const Secret32& o) : b(o.b) {}
  Secret32& operator=(const Secret32& o) {
    b = o.b;
    return *this;
  }
  ~Secret32();
  void wipe();
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  ByteView view() const { return ByteView(b.data(), b.size()); }
};

// Each returns an error text on failure.
std::optional<std::string> x25519_public(const Secret32& priv, Key32& pub);
std::optional<std::string> x25519_generate(Secret32& priv, Key32& pub);
// Fails on an all-zero shared secret (a low-order peer key).
std::optional<std::string> x25519_dh(const Secret32& priv, const Key32& peer_pub, Secret32& shared);

void blake2s(std::initializer_list<ByteView> parts, Key32& out);
void hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts, Secret32& out);

// ChaCha20-Poly1305 with the Noise nonce layout, on one OpenSSL cipher context kept for the
// life of a cipher state: the key is loaded once after each set_key, and each message only
// sets its nonce. Move-only; the context's key material is wiped when it is reset or freed.
class ChaChaPoly {
 public:
  ChaChaPoly() = default;
  ChaChaPoly(ChaChaPoly&& o) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& o) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ~ChaChaPoly();

  void set_key(const Secret32& key);
  // Forgets the key (the context keeps no key material afterwards).
  void wipe();

  // `out` receives plaintext length + 16 bytes (seal) or ciphertext length - 16 bytes (open).
  std::optional<std::string> seal(std::uint64_t n, ByteView ad, ByteView plaintext, std::uint8_t* out);
  std::optional<std::string> open(std::uint64_t n, ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  enum class Primed { No, Encrypt, Decrypt };
  // Readies the context for one message in the given direction; `params` (or null) go to
  // the cipher with the nonce.
  bool start(bool encrypt, std::uint64_t n, const ossl_param_st* params);

  evp_cipher_ctx_st* ctx_ = nullptr;
  Secret32 key_;
  bool has_key_ = false;
  Primed primed_ = Primed::No;
};

}  // namespace edge_terminal::detail
