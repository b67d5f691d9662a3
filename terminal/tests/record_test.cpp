#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "async_util.hpp"
#include "edge_terminal/framing.hpp"
#include "edge_terminal/record.hpp"
#include "test_util.hpp"

using namespace edge_terminal;
using edge_terminal::test::bytes_of;
using edge_terminal::test::hex;
using edge_terminal::test::run_to_end;
using edge_terminal::test::to_hex;
namespace asio = boost::asio;

namespace {

TEST(Record, GoldenBytes) {
  struct Case {
    TerminalFrame frame;
    std::string want;
  };
  const Case cases[] = {
      {TerminalFrame::data({}), "0000000100"},
      {TerminalFrame::data(bytes_of("hi")), "00000003006869"},
      {TerminalFrame::resize(80, 24), "000000050100500018"},
      {TerminalFrame::resize(0xffff, 0x0102), "0000000501ffff0102"},
  };
  for (const auto& c : cases) {
    auto wire = encode_record(c.frame);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(to_hex(wire.value()), c.want);
    auto back = decode_records(wire.value());
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_EQ(back.frames[0], c.frame);
    EXPECT_EQ(back.consumed, wire->size());
    EXPECT_FALSE(back.error.has_value());
  }
}

TEST(Record, DecodeErrors) {
  struct Case {
    std::string wire;
    std::string want;
  };
  const Case cases[] = {
      {"00000000", "empty frame (no kind tag)"},
      {"01000001", "frame length 16777217 exceeds maximum 16777216"},
      {"ffffffff", "frame length 4294967295 exceeds maximum 16777216"},
      {"0000000401000000", "malformed resize frame: 3 body bytes, want 4"},
      {"000000060100500018ff", "malformed resize frame: 5 body bytes, want 4"},
      {"0000000101", "malformed resize frame: 0 body bytes, want 4"},
      {"0000000102", "unknown terminal frame kind 2"},
  };
  for (const auto& c : cases) {
    auto out = decode_records(hex(c.wire));
    ASSERT_TRUE(out.error.has_value()) << c.wire;
    EXPECT_EQ(out.error->message(), c.want);
    EXPECT_EQ(out.consumed, 0u);
  }
  // A cut-off record is not an error: it waits for more bytes.
  auto partial = decode_records(hex("0000000100" "000000050100"));
  EXPECT_EQ(partial.frames.size(), 1u);
  EXPECT_EQ(partial.consumed, 5u);
  EXPECT_FALSE(partial.error.has_value());
}

TEST(Record, DataAtAndOverTheLimit) {
  auto over = encode_record(TerminalFrame::data(Bytes(kMaxRecordLen, 0)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "frame length 16777217 exceeds maximum 16777216");
  auto at = encode_record_header(TerminalFrame::data(Bytes(kMaxRecordLen - 1, 0)));
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(to_hex(at.value()), "0100000000");
}

struct PipeFixture : ::testing::Test {
  asio::io_context io;
  SessionPipe a{io}, b{io};
  void SetUp() override {
    auto pipe = make_session_pipe(io.get_executor());
    ASSERT_TRUE(pipe.ok()) << pipe.error();
    a = std::move(pipe->first);
    b = std::move(pipe->second);
  }
  void send_raw(const Bytes& raw) { asio::write(a, asio::buffer(raw)); }
  Result<TerminalFrame, TerminalError> read_one() {
    std::optional<Result<TerminalFrame, TerminalError>> out;
    EXPECT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> { out.emplace(co_await read_frame(b)); }()));
    return std::move(*out);
  }
};

TEST_F(PipeFixture, WritesAndReadsRecordsInOrder) {
  const std::vector<TerminalFrame> frames{TerminalFrame::data({}), TerminalFrame::resize(80, 24),
                                          TerminalFrame::data(bytes_of("echo hi\n"))};
  std::vector<TerminalFrame> got;
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await write_preamble(a)).ok());
    for (const auto& f : frames) EXPECT_TRUE((co_await write_frame(a, f)).ok());
    a.close();
    EXPECT_TRUE((co_await read_preamble(b)).ok());
    for (;;) {
      auto f = co_await read_frame(b);
      if (!f) {
        EXPECT_TRUE(f.error().is_eof()) << f.error().message();
        break;
      }
      got.push_back(std::move(f).value());
    }
  }()));
  EXPECT_EQ(got, frames);
}

TEST_F(PipeFixture, LargestDataRecordRoundTrips) {
  Bytes big(kMaxRecordLen - 1);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  std::optional<Result<TerminalFrame, TerminalError>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await write_frame(a, TerminalFrame::data(big))).ok());
  }, asio::detached);
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> { got.emplace(co_await read_frame(b)); }()));
  ASSERT_TRUE(got->ok());
  EXPECT_TRUE(got->value() == TerminalFrame::data(big));
}

TEST_F(PipeFixture, OversizedLengthFailsBeforeTheBody) {
  send_raw(hex("01000001"));  // no body follows and the pipe stays open
  auto f = read_one();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "frame length 16777217 exceeds maximum 16777216");
}

TEST_F(PipeFixture, ReadErrors) {
  send_raw(hex("00000000"));
  EXPECT_EQ(read_one().error().message(), "empty frame (no kind tag)");
  send_raw(hex("0000000401000000"));
  EXPECT_EQ(read_one().error().message(), "malformed resize frame: 3 body bytes, want 4");
  send_raw(hex("0000000102"));
  EXPECT_EQ(read_one().error().message(), "unknown terminal frame kind 2");
}

// The reader with a kept buffer reads the same frames and fails the same way as the one
// without, and a Data record's storage goes back into the buffer for the next one.
TEST_F(PipeFixture, KeptBufferReadsTheSameRecords) {
  struct Case {
    std::string wire;
    std::optional<TerminalFrame> frame;  // else the error below
    std::string error;
  };
  const std::vector<Case> cases{
      {"0000000100", TerminalFrame::data({}), ""},
      {"00000003006869", TerminalFrame::data(bytes_of("hi")), ""},
      {"000000050100500018", TerminalFrame::resize(80, 24), ""},
      {"0000000501ffff0102", TerminalFrame::resize(0xffff, 0x0102), ""},
      {"0000000401000000", std::nullopt, "malformed resize frame: 3 body bytes, want 4"},
      {"000000060100500018ff", std::nullopt, "malformed resize frame: 5 body bytes, want 4"},
      {"0000000101", std::nullopt, "malformed resize frame: 0 body bytes, want 4"},
      {"0000000102", std::nullopt, "unknown terminal frame kind 2"},
      {"000000030261ff", std::nullopt, "unknown terminal frame kind 2"},
      {"00000000", std::nullopt, "empty frame (no kind tag)"},
  };
  for (const auto& c : cases) {
    for (bool kept : {false, true}) {
      SetUp();
      send_raw(hex(c.wire));
      send_raw(hex("00000002007a"));  // the next record must start right after this one
      Bytes buffer = kept ? bytes_of("left over from before") : Bytes();
      std::optional<Result<TerminalFrame, TerminalError>> got, next;
      ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
        if (kept) got.emplace(co_await read_frame(b, buffer));
        else got.emplace(co_await read_frame(b));
        if (got->ok()) next.emplace(co_await read_frame(b, buffer));
      }()));
      if (c.frame) {
        ASSERT_TRUE(got->ok()) << c.wire << ": " << got->error().message();
        EXPECT_EQ(got->value(), *c.frame) << c.wire;
        ASSERT_TRUE(next->ok()) << c.wire;
        EXPECT_EQ(next->value(), TerminalFrame::data(bytes_of("z"))) << c.wire;
      } else {
        ASSERT_FALSE(got->ok()) << c.wire;
        EXPECT_EQ(got->error().message(), c.error) << c.wire;
      }
    }
  }

  // Handed back after use, a Data record's storage serves the next record without a new
  // allocation; a Resize record in between leaves the buffer alone.
  SetUp();
  send_raw(hex("0000000c00" "68656c6c6f20776f726c64"));  // "hello world"
  send_raw(hex("000000050100500018"));
  send_raw(hex("00000004006f6b21"));  // "ok!"
  Bytes buffer;
  std::vector<TerminalFrame> got;
  const std::uint8_t* storage = nullptr;
  bool reused = false;
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto f = co_await read_frame(b, buffer);
      if (!f) co_return;
      got.push_back(f.value());
      if (auto* d = std::get_if<TerminalFrame::Data>(&f->value)) {
        if (storage) reused = d->bytes.data() == storage;
        storage = d->bytes.data();
        buffer = std::move(d->bytes);
      } else {
        reused = buffer.data() == storage;  // untouched by the Resize record
        if (!reused) co_return;
      }
    }
  }()));
  const std::vector<TerminalFrame> want{TerminalFrame::data(bytes_of("hello world")), TerminalFrame::resize(80, 24),
                                        TerminalFrame::data(bytes_of("ok!"))};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(reused);
}

TEST_F(PipeFixture, EndOfStreamIsEofAnywhereInARecord) {
  for (const char* cut : {"", "0000", "0000000a00", "0000000a006162", "0000000501", "00000005010050"}) {
    SetUp();
    send_raw(hex(cut));
    a.close();
    auto f = read_one();
    ASSERT_FALSE(f.ok()) << cut;
    EXPECT_TRUE(f.error().is_eof()) << cut;
    EXPECT_EQ(f.error().message(), "i/o error: unexpected end of file");
  }
  // A preamble cut short is the end of the stream too.
  SetUp();
  send_raw(hex("00"));
  a.close();
  std::optional<Result<void, TerminalError>> pre;
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> { pre.emplace(co_await read_preamble(b)); }()));
  ASSERT_FALSE(pre->ok());
  EXPECT_TRUE(pre->error().is_eof());
}

TEST_F(PipeFixture, OtherIoErrorsAreNotEof) {
  b.close();  // reading a closed descriptor
  auto f = read_one();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, TerminalError::Kind::Io);
  EXPECT_FALSE(f.error().is_eof());
  // Writing into a pipe whose reader has gone.
  std::optional<Result<void, TerminalError>> w;
  ASSERT_TRUE(run_to_end(io, [&]() -> asio::awaitable<void> { w.emplace(co_await write_frame(a, TerminalFrame::data(bytes_of("x")))); }()));
  ASSERT_FALSE(w->ok());
  EXPECT_FALSE(w->error().is_eof());
  EXPECT_EQ(w->error().message().rfind("i/o error: ", 0), 0u);
}

}  // namespace
