#pragma once
// The Noise channel of the terminal tunnel: Noise_NK_25519_ChaChaPoly_BLAKE2s. The agent is
// always the responder (it holds the static key the client already knows); the initiator
// side exists for clients and tests. Built on OpenSSL's X25519, ChaCha20-Poly1305 and
// BLAKE2s. Nothing here logs; every failure is a NoiseError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "edge_terminal/result.hpp"

namespace edge_terminal {

inline constexpr std::size_t kNoiseKeyLen = 32;
inline constexpr std::size_t kNoiseTagLen = 16;
inline constexpr std::size_t kNoiseMaxMessageLen = 65'535;
inline constexpr std::size_t kNoiseMaxPlaintextLen = kNoiseMaxMessageLen - kNoiseTagLen;

struct NoiseError {
  enum class Kind { InvalidParams, Framework };
  Kind kind;
  std::string detail;  // the failure, for Framework

  static NoiseError invalid_params() { return {Kind::InvalidParams, {}}; }
  static NoiseError framework(std::string what) { return {Kind::Framework, std::move(what)}; }
  std::string message() const { return kind == Kind::InvalidParams ? "invalid noise params" : "noise: " + detail; }
};

// The static X25519 key pair of the agent. The private key is wiped when the pair goes.
struct AgentKeypair {
  Bytes private_key;
  Bytes public_key;
  AgentKeypair() = default;
  AgentKeypair(Bytes priv, Bytes pub) : private_key(std::move(priv)), public_key(std::move(pub)) {}
  AgentKeypair(AgentKeypair&&) = default;
  AgentKeypair& operator=(AgentKeypair&&) = default;
  ~AgentKeypair();
};

Result<AgentKeypair, NoiseError> generate_keypair();
// The X25519 public key of a 32-byte private key.
Result<Bytes, NoiseError> public_key_of(ByteView private_key);

// Test-vector settings only: a prologue, and a fixed ephemeral private key in place of a
// fresh one. Production code never sets these.
struct NoiseTestHooks {
  Bytes prologue;
  Bytes fixed_ephemeral;  // empty: generate
};

namespace detail {
struct HandshakeState;
struct TransportState;
}  // namespace detail

// Transport mode: one sending and one receiving cipher with their message counters. Every
// message must be opened exactly once and in the order it was sealed.
class NoiseSession {
 public:
  NoiseSession(NoiseSession&&) noexcept;
  NoiseSession& operator=(NoiseSession&&) noexcept;
  ~NoiseSession();

  // Plaintext plus the 16-byte tag; plaintexts over 65,519 bytes are refused.
  Result<Bytes, NoiseError> seal(ByteView plaintext);
  // A failed open leaves the receive counter where it was.
  Result<Bytes, NoiseError> open(ByteView ciphertext);

  // The same messages without a new buffer for each. `out` is resized to the result and
  // keeps its capacity, so a buffer reused from message to message allocates only when a
  // message is longer than any before; `out` must not overlap the input. A failed open
  // leaves `out` empty (no unauthenticated byte stays in it).
  Result<void, NoiseError> seal_into(ByteView plaintext, Bytes& out);
  Result<void, NoiseError> open_into(ByteView ciphertext, Bytes& out);
  // In place: the plaintext in `message` becomes the sealed message (the tag is appended,
  // which reallocates only when the capacity lacks 16 bytes), or the sealed message becomes
  // its plaintext. A refused seal leaves `message` unchanged; a failed open leaves it empty.
  Result<void, NoiseError> seal_in_place(Bytes& message);
  Result<void, NoiseError> open_in_place(Bytes& message);
  // The handshake hash, which binds the session to its handshake.
  std::array<std::uint8_t, 32> handshake_hash() const;

 private:
  friend class ResponderHandshake;
  friend class InitiatorHandshake;
  explicit NoiseSession(std::unique_ptr<detail::TransportState> s);
  std::unique_ptr<detail::TransportState> s_;
};

// NK responder: read the initiator's message (e, es), write the reply (e, ee), then switch to
// transport mode. No prologue, no pre-shared key.
class ResponderHandshake {
 public:
  static Result<ResponderHandshake, NoiseError> create(ByteView static_private_key);
  static Result<ResponderHandshake, NoiseError> create_for_test(ByteView static_private_key, const NoiseTestHooks& hooks);
  ResponderHandshake(ResponderHandshake&&) noexcept;
  ResponderHandshake& operator=(ResponderHandshake&&) noexcept;
  ~ResponderHandshake();

  // The payload of the message is returned through `payload` when given, else discarded.
  Result<void, NoiseError> read_initiator_msg(ByteView message, Bytes* payload = nullptr);
  Result<Bytes, NoiseError> write_response_msg(ByteView payload = {});
  // Consumes the handshake; fails while it is unfinished.
  Result<NoiseSession, NoiseError> into_transport() &&;

 private:
  explicit ResponderHandshake(std::unique_ptr<detail::HandshakeState> s);
  std::unique_ptr<detail::HandshakeState> s_;
};

// NK initiator, for clients of the tunnel (the agent never uses it).
class InitiatorHandshake {
 public:
  static Result<InitiatorHandshake, NoiseError> create(ByteView responder_public_key);
  static Result<InitiatorHandshake, NoiseError> create_for_test(ByteView responder_public_key, const NoiseTestHooks& hooks);
  InitiatorHandshake(InitiatorHandshake&&) noexcept;
  InitiatorHandshake& operator=(InitiatorHandshake&&) noexcept;
  ~InitiatorHandshake();

  Result<Bytes, NoiseError> write_initial_msg(ByteView payload = {});
  Result<void, NoiseError> read_response_msg(ByteView message, Bytes* payload = nullptr);
  Result<NoiseSession, NoiseError> into_transport() &&;

 private:
  explicit InitiatorHandshake(std::unique_ptr<detail::HandshakeState> s);
  std::unique_ptr<detail::HandshakeState> s_;
};

}  // namespace edge_terminal
