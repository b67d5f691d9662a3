#include "edge_terminal/record.hpp"

namespace edge_terminal {

namespace {
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t get_u16(ByteView b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }
}  // namespace

std::string TerminalError::message() const {
  switch (kind) {
    case Kind::Io:
      return "i/o error: " + io_text;
    case Kind::FrameTooLarge:
      return "frame length " + std::to_string(value) + " exceeds maximum " + std::to_string(kMaxRecordLen);
    case Kind::EmptyFrame:
      return "empty frame (no kind tag)";
    case Kind::UnknownKind:
      return "unknown terminal frame kind " + std::to_string(value);
    case Kind::MalformedResize:
      return "malformed resize frame: " + std::to_string(value) + " body bytes, want 4";
  }
  return "unknown terminal error";
}

Result<Bytes, TerminalError> encode_record_header(const TerminalFrame& frame) {
  Bytes out;
  if (const auto* d = std::get_if<TerminalFrame::Data>(&frame.value)) {
    if (d->bytes.size() >= kMaxRecordLen) return fail(TerminalError::frame_too_large(std::uint64_t{d->bytes.size()} + 1));
    put_u32(out, static_cast<std::uint32_t>(d->bytes.size() + 1));
    out.push_back(0);
  } else {
    const auto& r = std::get<TerminalFrame::Resize>(frame.value);
    put_u32(out, 5);
    out.push_back(1);
    put_u16(out, r.cols);
    put_u16(out, r.rows);
  }
  return out;
}

Result<Bytes, TerminalError> encode_record(const TerminalFrame& frame) {
  auto header = encode_record_header(frame);
  if (!header) return fail(header.error());
  Bytes out = std::move(header).value();
  if (const auto* d = std::get_if<TerminalFrame::Data>(&frame.value)) out.insert(out.end(), d->bytes.begin(), d->bytes.end());
  return out;
}

Result<void, TerminalError> check_record_length(std::uint32_t len) {
  if (len > kMaxRecordLen) return fail(TerminalError::frame_too_large(len));
  if (len == 0) return fail(TerminalError::empty_frame());
  return {};
}

Result<TerminalFrame, TerminalError> decode_record(std::uint8_t kind, Bytes body) {
  if (kind == 0) return TerminalFrame::data(std::move(body));
  if (kind == 1) {
    if (body.size() != 4) return fail(TerminalError::malformed_resize(body.size()));
    return TerminalFrame::resize(get_u16(body), get_u16(ByteView(body).subspan(2)));
  }
  return fail(TerminalError::unknown_kind(kind));
}

RecordDecodeOutcome decode_records(ByteView data) {
  RecordDecodeOutcome out;
  while (data.size() - out.consumed >= 4) {
    const ByteView rest = data.subspan(out.consumed);
    const std::uint32_t len = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                              (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
    if (auto ok = check_record_length(len); !ok) {
      out.error = ok.error();
      break;
    }
    if (rest.size() - 4 < len) break;
    const ByteView body = rest.subspan(5, len - 1);
    auto frame = decode_record(rest[4], Bytes(body.begin(), body.end()));
    if (!frame) {
      out.error = frame.error();
      break;
    }
    out.frames.push_back(std::move(frame).value());
    out.consumed += 4 + std::size_t{len};
  }
  return out;
}

}  // namespace edge_terminal
