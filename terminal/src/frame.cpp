#include "edge_terminal/frame.hpp"

#include <algorithm>

namespace edge_terminal {

std::string FrameError::message() const {
  switch (kind) {
    case Kind::BufferTooShort:
      return "buffer too short: need " + std::to_string(a) + " bytes, got " + std::to_string(b);
    case Kind::UnknownEnvelopeKind:
      return "unknown envelope kind " + std::to_string(a);
    case Kind::UnknownFrameType:
      return "unknown app-frame type " + std::to_string(a);
    case Kind::SessionIdTooLong:
      return "session id too long: " + std::to_string(a) + " > " + std::to_string(kMaxSessionIdLen);
    case Kind::ReassemblyCapExceeded:
      return "reassembled frame exceeded cap of " + std::to_string(a) + " bytes";
  }
  return "unknown frame error";
}

Result<Envelope, FrameError> decode_envelope(ByteView data) {
  if (data.size() < kEnvelopeHeaderLen) return fail(FrameError::buffer_too_short(kEnvelopeHeaderLen, data.size()));
  const std::uint8_t kind = data[1];
  if (kind < 1 || kind > 3) return fail(FrameError::unknown_envelope_kind(kind));
  Envelope env{};
  env.version = data[0];
  env.kind = static_cast<EnvelopeKind>(kind - 1);
  std::copy_n(data.begin() + 2, env.tunnel_id.size(), env.tunnel_id.begin());
  env.handshake_tag = (std::uint32_t{data[18]} << 24) | (std::uint32_t{data[19]} << 16) |
                      (std::uint32_t{data[20]} << 8) | std::uint32_t{data[21]};
  env.body = data.subspan(kEnvelopeHeaderLen);
  return env;
}

Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t handshake_tag, ByteView body) {
  Bytes out;
  out.reserve(kEnvelopeHeaderLen + body.size());
  out.push_back(kEnvelopeVersion);
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1));
  out.insert(out.end(), tunnel_id.begin(), tunnel_id.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(handshake_tag >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<AppFrame, FrameError> AppFrame::decode(ByteView data) {
  if (data.size() < kAppFrameHeaderLen) return fail(FrameError::buffer_too_short(kAppFrameHeaderLen, data.size()));
  const std::uint8_t type = data[0];
  if (type == 0 || type > 6) return fail(FrameError::unknown_frame_type(type));
  const std::size_t id_len = data[2];
  if (id_len > kMaxSessionIdLen) return fail(FrameError::session_id_too_long(id_len));
  if (data.size() < kAppFrameHeaderLen + id_len)
    return fail(FrameError::buffer_too_short(kAppFrameHeaderLen + id_len, data.size()));
  AppFrame f;
  f.type = static_cast<FrameType>(type);
  f.more = (data[1] & 0x01) != 0;
  auto id = data.subspan(kAppFrameHeaderLen, id_len);
  auto payload = data.subspan(kAppFrameHeaderLen + id_len);
  f.session_id.assign(id.begin(), id.end());
  f.payload.assign(payload.begin(), payload.end());
  return f;
}

Result<Bytes, FrameError> AppFrame::encode(const AppFrame& frame) {
  Bytes out;
  if (auto r = encode_into(frame, out); !r) return fail(r.error());
  return out;
}

Result<void, FrameError> AppFrame::encode_into(const AppFrame& frame, Bytes& out) {
  out.clear();
  if (frame.session_id.size() > kMaxSessionIdLen) return fail(FrameError::session_id_too_long(frame.session_id.size()));
  out.reserve(kAppFrameHeaderLen + frame.session_id.size() + frame.payload.size());
  out.push_back(static_cast<std::uint8_t>(frame.type));
  out.push_back(frame.more ? 1 : 0);
  out.push_back(static_cast<std::uint8_t>(frame.session_id.size()));
  out.insert(out.end(), frame.session_id.begin(), frame.session_id.end());
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return {};
}

Result<std::optional<AppFrame>, FrameError> Reassembler::push(AppFrame frame) {
  Key key{frame.session_id, static_cast<std::uint8_t>(frame.type)};
  auto it = partial_.find(key);
  if (!frame.more && it == partial_.end()) return std::optional<AppFrame>(std::move(frame));

  const std::size_t overhead = kPendingKeyOverhead + key.first.size();
  const std::size_t held = it == partial_.end() ? 0 : it->second.size();
  const std::size_t charged = it == partial_.end() ? overhead : 0;  // a new key costs its overhead
  const auto drop = [&] {
    if (it != partial_.end()) {
      buffered_ -= it->second.size() + overhead;
      partial_.erase(it);
    }
  };
  if (held + frame.payload.size() > cap_) {
    drop();
    return fail(FrameError::reassembly_cap_exceeded(cap_));
  }
  if (buffered_ + charged + frame.payload.size() > total_cap_) {
    drop();
    return fail(FrameError::reassembly_cap_exceeded(total_cap_));
  }
  if (it == partial_.end()) it = partial_.emplace(std::move(key), Bytes{}).first;
  it->second.insert(it->second.end(), frame.payload.begin(), frame.payload.end());
  buffered_ += charged + frame.payload.size();
  if (frame.more) return std::optional<AppFrame>();

  AppFrame whole;
  whole.type = frame.type;
  whole.more = false;
  whole.session_id = std::move(frame.session_id);
  whole.payload = std::move(it->second);
  buffered_ -= whole.payload.size() + overhead;
  partial_.erase(it);
  return std::optional<AppFrame>(std::move(whole));
}

void Reassembler::reset() {
  partial_.clear();
  buffered_ = 0;
}

}  // namespace edge_terminal
