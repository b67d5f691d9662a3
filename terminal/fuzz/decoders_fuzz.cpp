// libFuzzer target for the decoders of untrusted bytes: envelopes, application frames
// (with reassembly) and frame-stream records. Decoding must never crash, and whatever
// decodes must encode back to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "edge_terminal/frame.hpp"
#include "edge_terminal/record.hpp"

using namespace edge_terminal;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_envelope(ByteView data) {
  auto env = decode_envelope(data);
  if (!env) {
    (void)env.error().message();
    return;
  }
  Bytes again = encode_envelope(env->kind, env->tunnel_id, env->handshake_tag, env->body);
  check(again.size() == data.size());
  check(std::equal(again.begin() + 1, again.end(), data.begin() + 1));  // the version is always written as 2
}

void fuzz_frames(ByteView data) {
  // The input is split into frames at each 0xfe byte; frames go through one reassembler
  // with small caps so that the cap paths are reached.
  Reassembler reassembler(64, 256);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i != data.size() && data[i] != 0xfe) continue;
    auto frame = AppFrame::decode(data.subspan(start, i - start));
    start = i + 1;
    if (!frame) {
      (void)frame.error().message();
      continue;
    }
    auto wire = AppFrame::encode(frame.value());
    check(wire.ok());
    auto back = AppFrame::decode(wire.value());
    check(back.ok() && back.value() == frame.value());
    auto joined = reassembler.push(std::move(frame).value());
    if (!joined) reassembler.reset();
    check(reassembler.buffered_bytes() <= 256);
  }
}

void fuzz_records(ByteView data) {
  auto out = decode_records(data);
  check(out.consumed <= data.size());
  Bytes again;
  for (const auto& f : out.frames) {
    auto wire = encode_record(f);
    check(wire.ok());
    again.insert(again.end(), wire->begin(), wire->end());
  }
  check(again.size() == out.consumed && std::equal(again.begin(), again.end(), data.begin()));
  if (out.error) (void)out.error->message();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  fuzz_envelope(input);
  fuzz_frames(input);
  fuzz_records(input);
  return 0;
}
