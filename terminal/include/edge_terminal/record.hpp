#pragma once
// Records of the terminal frame stream between the tunnel manager and a session's
// pseudo-terminal server: a u32 big-endian length (kind byte plus body), the kind, the body.
// This header holds the byte layout and the pure encoder and decoders; the asynchronous
// reader and writer are in framing.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include "edge_terminal/result.hpp"

namespace edge_terminal {

inline constexpr std::uint32_t kMaxRecordLen = 16'777'216;  // 2^24: kind byte plus body
inline constexpr std::size_t kRecordHeaderLen = 5;           // length and kind
inline constexpr std::array<std::uint8_t, 2> kStreamPreamble{0x00, 0x01};
inline constexpr std::uint8_t kRecordKindData = 0;
inline constexpr std::uint8_t kRecordKindResize = 1;  // body: cols and rows, u16 big-endian
inline constexpr std::uint32_t kResizeBodyLen = 4;

struct TerminalFrame {
  struct Data {
    Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct Resize {
    std::uint16_t cols;
    std::uint16_t rows;
    bool operator==(const Resize&) const = default;
  };
  std::variant<Data, Resize> value;

  static TerminalFrame data(Bytes bytes) { return {Data{std::move(bytes)}}; }
  static TerminalFrame resize(std::uint16_t cols, std::uint16_t rows) { return {Resize{cols, rows}}; }
  bool operator==(const TerminalFrame&) const = default;
};

struct TerminalError {
  enum class Kind { Io, FrameTooLarge, EmptyFrame, UnknownKind, MalformedResize };
  // Sorts Io errors: the stream ended before a whole record (or preamble), a write that
  // accepted nothing, or anything else the stream reported.
  enum class IoKind { UnexpectedEof, WriteZero, Other };

  Kind kind;
  IoKind io_kind = IoKind::Other;
  std::uint64_t value = 0;  // length, kind byte or body length
  std::string io_text;      // the stream's error text (Io only)

  static TerminalError io(IoKind k, std::string text) { return {Kind::Io, k, 0, std::move(text)}; }
  static TerminalError frame_too_large(std::uint64_t len) { return {Kind::FrameTooLarge, IoKind::Other, len, {}}; }
  static TerminalError empty_frame() { return {Kind::EmptyFrame, IoKind::Other, 0, {}}; }
  static TerminalError unknown_kind(std::uint8_t k) { return {Kind::UnknownKind, IoKind::Other, k, {}}; }
  static TerminalError malformed_resize(std::uint64_t n) { return {Kind::MalformedResize, IoKind::Other, n, {}}; }

  // True for the end of the stream before a whole record: the normal end of a session.
  bool is_eof() const { return kind == Kind::Io && io_kind == IoKind::UnexpectedEof; }
  std::string message() const;
};

// The header (length and kind, plus the 4 body bytes of a Resize) of the record for `frame`;
// a Data body follows the header unchanged. Fails with FrameTooLarge for a Data body of
// 16 MiB or more.
Result<Bytes, TerminalError> encode_record_header(const TerminalFrame& frame);
// The whole record as one byte string.
Result<Bytes, TerminalError> encode_record(const TerminalFrame& frame);

// Checks the length field of a record before its body is read.
Result<void, TerminalError> check_record_length(std::uint32_t len);
// Builds the frame from a record's kind byte and body (the length field less one byte).
Result<TerminalFrame, TerminalError> decode_record(std::uint8_t kind, Bytes body);

// Decodes the records at the start of `data`. On success, `consumed` is the number of bytes
// taken; a record that is cut off is left unconsumed (not an error).
struct RecordDecodeOutcome {
  std::vector<TerminalFrame> frames;
  std::size_t consumed = 0;
  std::optional<TerminalError> error;  // first error, after which decoding stopped
};
RecordDecodeOutcome decode_records(ByteView data);

}  // namespace edge_terminal
