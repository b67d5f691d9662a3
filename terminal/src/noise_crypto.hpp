#pragma once
// The primitives under the Noise channel, on OpenSSL 3: X25519, ChaCha20-Poly1305 with the
// Noise nonce layout, BLAKE2s-256 and HMAC-BLAKE2s. Internal to the library.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "edge_terminal/result.hpp"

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

// `out` receives plaintext length + 16 bytes (seal) or ciphertext length - 16 bytes (open).
std::optional<std::string> aead_seal(const Secret32& key, std::uint64_t n, ByteView ad, ByteView plaintext, std::uint8_t* out);
std::optional<std::string> aead_open(const Secret32& key, std::uint64_t n, ByteView ad, ByteView ciphertext, std::uint8_t* out);

}  // namespace edge_terminal::detail
