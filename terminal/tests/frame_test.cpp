#include "edge_terminal/frame.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace edge_terminal;
using edge_terminal::test::bytes_of;
using edge_terminal::test::hex;
using edge_terminal::test::to_hex;

namespace {

const TunnelId kId{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char* kIdHex = "00112233445566778899aabbccddeeff";

TEST(Envelope, EncodesGoldenBytes) {
  struct Case {
    EnvelopeKind kind;
    std::uint32_t tag;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {EnvelopeKind::Handshake, 1, "", std::string("0201") + kIdHex + "00000001"},
      {EnvelopeKind::Transport, 0x80000000u, "hi", std::string("0202") + kIdHex + "80000000" + "6869"},
      {EnvelopeKind::Close, 0xdeadbeef, "", std::string("0203") + kIdHex + "deadbeef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_envelope(c.kind, kId, c.tag, bytes_of(c.body))), c.want);
  }
}

TEST(Envelope, DecodesFields) {
  // Version 7 is carried, not checked; the tag has its high bit set; the body is a view.
  const Bytes wire = hex(std::string("0702") + kIdHex + "fffffffe" + "abcd");
  auto env = decode_envelope(wire);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->version, 7);
  EXPECT_EQ(env->kind, EnvelopeKind::Transport);
  EXPECT_EQ(env->tunnel_id, kId);
  EXPECT_EQ(env->handshake_tag, 0xfffffffeu);
  EXPECT_EQ(to_hex(env->body), "abcd");
  EXPECT_EQ(env->body.data(), wire.data() + 22);

  auto empty = decode_envelope(hex(std::string("0201") + kIdHex + "00000001"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->handshake_tag, 1u);
  EXPECT_TRUE(empty->body.empty());
}

TEST(Envelope, DecodeErrors) {
  struct Case {
    Bytes wire;
    std::string want;
  };
  const Case cases[] = {
      {Bytes(21, 0x02), "buffer too short: need 22 bytes, got 21"},
      {Bytes(), "buffer too short: need 22 bytes, got 0"},
      {hex(std::string("0200") + kIdHex + "00000000"), "unknown envelope kind 0"},
      {hex(std::string("0204") + kIdHex + "00000000"), "unknown envelope kind 4"},
      {hex(std::string("02ff") + kIdHex + "00000000"), "unknown envelope kind 255"},
  };
  for (const auto& c : cases) {
    auto env = decode_envelope(c.wire);
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().message(), c.want);
  }
}

TEST(AppFrame, EncodesGoldenBytes) {
  struct Case {
    AppFrame frame;
    std::string want;
  };
  const Case cases[] = {
      {{FrameType::Data, false, bytes_of("s1"), bytes_of("ls\n")}, "010002" "7331" "6c730a"},
      {{FrameType::Open, false, bytes_of("ab"), hex("0050001800020102")}, "020002" "6162" "0050001800020102"},
      {{FrameType::Resize, true, {}, hex("00840032")}, "030100" "00840032"},
      {{FrameType::Close, false, bytes_of("x"), {}}, "040001" "78"},
      {{FrameType::Ping, false, {}, {}}, "050000"},
      {{FrameType::OpenAck, false, bytes_of("x"), hex("03")}, "060001" "78" "03"},
  };
  Bytes kept = bytes_of("a longer frame encoded before these");  // one buffer through every case
  for (const auto& c : cases) {
    auto wire = AppFrame::encode(c.frame);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(to_hex(wire.value()), c.want);
    auto back = AppFrame::decode(wire.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.frame);
    ASSERT_TRUE(AppFrame::encode_into(c.frame, kept).ok());
    EXPECT_EQ(to_hex(kept), c.want);
  }
}

TEST(AppFrame, FlagsOtherThanBitZeroAreIgnored) {
  auto f = AppFrame::decode(hex("01ff00" "7a"));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->more);
  EXPECT_EQ(to_hex(AppFrame::encode(f.value()).value()), "010100" "7a");
  auto g = AppFrame::decode(hex("01fe00"));
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->more);
}

TEST(AppFrame, DecodeErrors) {
  struct Case {
    std::string wire;
    std::string want;
  };
  const Case cases[] = {
      {"0100", "buffer too short: need 3 bytes, got 2"},
      {"000000", "unknown app-frame type 0"},
      {"070000", "unknown app-frame type 7"},
      {"010021", "session id too long: 33 > 32"},
      {"010005616263", "buffer too short: need 8 bytes, got 6"},
      {"0100ff", "session id too long: 255 > 32"},
  };
  for (const auto& c : cases) {
    auto f = AppFrame::decode(hex(c.wire));
    ASSERT_FALSE(f.ok()) << c.wire;
    EXPECT_EQ(f.error().message(), c.want);
  }
  // The order of checks: the type is tested before the id length.
  EXPECT_EQ(AppFrame::decode(hex("0800ff")).error().message(), "unknown app-frame type 8");
}

TEST(AppFrame, SessionIdLimit) {
  AppFrame f{FrameType::Data, false, Bytes(32, 'a'), {}};
  auto ok = AppFrame::encode(f);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 35u);
  EXPECT_TRUE(AppFrame::decode(ok.value()).ok());
  f.session_id.push_back('a');
  auto bad = AppFrame::encode(f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "session id too long: 33 > 32");
  Bytes kept = ok.value();
  auto bad_into = AppFrame::encode_into(f, kept);
  ASSERT_FALSE(bad_into.ok());
  EXPECT_EQ(bad_into.error().message(), "session id too long: 33 > 32");
  EXPECT_TRUE(kept.empty());  // no part of the earlier frame is left to be sent by mistake
}

AppFrame frag(FrameType t, std::string sid, std::string payload, bool more) {
  return {t, more, bytes_of(sid), bytes_of(payload)};
}

TEST(Reassembler, JoinsFragmentsPerSessionAndType) {
  Reassembler r;
  EXPECT_FALSE(r.push(frag(FrameType::Data, "s", "ab", true)).value().has_value());
  EXPECT_FALSE(r.push(frag(FrameType::Resize, "s", "\x00\x50", true)).value().has_value());
  EXPECT_FALSE(r.push(frag(FrameType::Data, "t", "zz", true)).value().has_value());
  EXPECT_FALSE(r.push(frag(FrameType::Data, "s", "cd", true)).value().has_value());
  auto data = r.push(frag(FrameType::Data, "s", "ef", false));
  ASSERT_TRUE(data.ok());
  ASSERT_TRUE(data.value().has_value());
  EXPECT_EQ(*data.value(), frag(FrameType::Data, "s", "abcdef", false));
  EXPECT_EQ(r.pending_keys(), 2u);
  auto t = r.push(frag(FrameType::Data, "t", "", false));
  EXPECT_EQ(*t.value(), frag(FrameType::Data, "t", "zz", false));
  r.reset();
  EXPECT_EQ(r.pending_keys(), 0u);
  EXPECT_EQ(r.buffered_bytes(), 0u);
}

TEST(Reassembler, PerKeyCap) {
  Reassembler r(kReassemblyCap);
  AppFrame big{FrameType::Data, true, bytes_of("s"), Bytes(kReassemblyCap, 'x')};
  EXPECT_TRUE(r.push(big).ok());
  // The other key keeps its bytes when one key overflows.
  EXPECT_TRUE(r.push(frag(FrameType::Data, "other", "keep", true)).ok());
  auto over = r.push(frag(FrameType::Data, "s", "y", false));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "reassembled frame exceeded cap of 1048576 bytes");
  // The overflowing key starts again from empty.
  auto again = r.push(frag(FrameType::Data, "s", "new", false));
  EXPECT_EQ(again.value()->payload, bytes_of("new"));
  EXPECT_EQ(r.push(frag(FrameType::Data, "other", "!", false)).value()->payload, bytes_of("keep!"));
  EXPECT_EQ(r.buffered_bytes(), 0u);
}

TEST(Reassembler, UnfragmentedFramePassesWithoutCap) {
  Reassembler r(kReassemblyCap);
  AppFrame huge{FrameType::Data, false, bytes_of("s"), Bytes(2 * kReassemblyCap, 'x')};
  const auto* storage = huge.payload.data();
  auto out = r.push(std::move(huge));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()->payload.size(), 2 * kReassemblyCap);
  EXPECT_EQ(out.value()->payload.data(), storage);  // moved through, not copied
}

TEST(Reassembler, TotalBytesAcrossKeysAreBounded) {
  // Each key stays under its own cap, but many session ids together hit the tunnel's bound.
  const std::size_t cap = 1000, total = 4000;
  Reassembler r(cap, total);
  std::size_t accepted = 0;
  std::optional<FrameError> err;
  for (int i = 0; i < 100 && !err; ++i) {
    auto res = r.push(AppFrame{FrameType::Data, true, bytes_of("s" + std::to_string(i)), Bytes(800, 'x')});
    if (res.ok()) ++accepted; else err = res.error();
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "reassembled frame exceeded cap of 4000 bytes");
  EXPECT_EQ(accepted, 4u);
  EXPECT_LE(r.buffered_bytes(), total);

  // Empty fragments are not free: every pending key is charged, so ids cannot pile up.
  Reassembler keys(cap, total);
  int n = 0;
  while (keys.push(AppFrame{FrameType::Ping, true, bytes_of(std::to_string(n)), {}}).ok()) ++n;
  EXPECT_LT(n, 40);
  EXPECT_LE(keys.buffered_bytes(), total);
  keys.reset();
  EXPECT_TRUE(keys.push(AppFrame{FrameType::Ping, true, bytes_of("again"), {}}).ok());
}

}  // namespace
