#pragma once
// Tunnel envelopes (the outer, unencrypted message of the terminal tunnel), application
// frames (carried encrypted inside transport envelopes) and the reassembly of fragmented
// frames. Pure data handling: no input or output, nothing is logged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "edge_terminal/result.hpp"

namespace edge_terminal {

inline constexpr std::size_t kEnvelopeHeaderLen = 22;
inline constexpr std::uint8_t kEnvelopeVersion = 2;
inline constexpr std::size_t kAppFrameHeaderLen = 3;
inline constexpr std::size_t kMaxSessionIdLen = 32;
// Per-key cap of the reassembler the tunnel manager uses.
inline constexpr std::size_t kReassemblyCap = 1'048'576;

struct FrameError {
  enum class Kind { BufferTooShort, UnknownEnvelopeKind, UnknownFrameType, SessionIdTooLong, ReassemblyCapExceeded };
  Kind kind;
  std::uint64_t a = 0;  // needed length, kind byte, type byte, id length or cap
  std::uint64_t b = 0;  // actual length (BufferTooShort only)

  static FrameError buffer_too_short(std::uint64_t needed, std::uint64_t got) { return {Kind::BufferTooShort, needed, got}; }
  static FrameError unknown_envelope_kind(std::uint8_t k) { return {Kind::UnknownEnvelopeKind, k, 0}; }
  static FrameError unknown_frame_type(std::uint8_t t) { return {Kind::UnknownFrameType, t, 0}; }
  static FrameError session_id_too_long(std::uint64_t len) { return {Kind::SessionIdTooLong, len, 0}; }
  static FrameError reassembly_cap_exceeded(std::uint64_t cap) { return {Kind::ReassemblyCapExceeded, cap, 0}; }

  std::string message() const;
  bool operator==(const FrameError&) const = default;
};

// Held as the wire value minus one.
enum class EnvelopeKind : std::uint8_t { Handshake = 0, Transport = 1, Close = 2 };

using TunnelId = std::array<std::uint8_t, 16>;

struct Envelope {
  std::uint8_t version;
  EnvelopeKind kind;
  TunnelId tunnel_id;
  std::uint32_t handshake_tag;
  ByteView body;  // view into the decoded input, not a copy
};

Result<Envelope, FrameError> decode_envelope(ByteView data);
Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t handshake_tag, ByteView body);

enum class FrameType : std::uint8_t { Data = 1, Open = 2, Resize = 3, Close = 4, Ping = 5, OpenAck = 6 };

struct AppFrame {
  FrameType type = FrameType::Data;
  bool more = false;
  Bytes session_id;
  Bytes payload;

  static Result<AppFrame, FrameError> decode(ByteView data);
  static Result<Bytes, FrameError> encode(const AppFrame& frame);
  // The same bytes into `out`, which keeps its capacity; a refused frame leaves `out` empty.
  static Result<void, FrameError> encode_into(const AppFrame& frame, Bytes& out);
  bool operator==(const AppFrame&) const = default;
};

// Joins fragmented application frames. Fragments are collected per (session id, frame type);
// each key holds at most `cap` payload bytes. The reassembler as a whole holds at most
// `total_cap` bytes, counting every pending key's payload plus kPendingKeyOverhead, so that
// a peer cannot grow it without bound by spreading fragments over many session ids.
class Reassembler {
 public:
  static constexpr std::size_t kPendingKeyOverhead = 128;
  static constexpr std::size_t kDefaultTotalFactor = 4;

  explicit Reassembler(std::size_t cap = kReassemblyCap) : Reassembler(cap, cap * kDefaultTotalFactor) {}
  Reassembler(std::size_t cap, std::size_t total_cap) : cap_(cap), total_cap_(total_cap) {}

  // A complete frame, nothing yet (std::nullopt), or an error. On a cap error the key's
  // collected bytes are already discarded; other keys keep theirs.
  Result<std::optional<AppFrame>, FrameError> push(AppFrame frame);
  void reset();

  std::size_t pending_keys() const { return partial_.size(); }
  std::size_t buffered_bytes() const { return buffered_; }

 private:
  using Key = std::pair<Bytes, std::uint8_t>;
  std::size_t cap_;
  std::size_t total_cap_;
  std::size_t buffered_ = 0;  // payload bytes of all keys plus the per-key overhead
  std::map<Key, Bytes> partial_;
};

}  // namespace edge_terminal
