#pragma once
// Asynchronous reader and writer of the terminal frame stream (record layout in record.hpp)
// over any Asio byte stream, and the session pipe that carries it between the tunnel manager
// and a session's pseudo-terminal server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <string>
#include <utility>

#include "edge_terminal/record.hpp"
#include "edge_terminal/result.hpp"

namespace edge_terminal {

// One end of a session pipe. The ends are a connected pair of Unix stream sockets; one
// socket carries both directions (a read and a write may be pending at the same time).
using SessionPipe = boost::asio::local::stream_protocol::socket;
inline constexpr int kSessionPipeBuffer = 65'536;

// Both ends of a new session pipe, close-on-exec, with socket buffers of 64 KiB.
Result<std::pair<SessionPipe, SessionPipe>, std::string> make_session_pipe(const boost::asio::any_io_executor& ex);

namespace detail {
// Sorts a stream error: end of stream (and a peer that reset the pipe) while reading is
// UnexpectedEof; everything else is Other.
TerminalError io_error(const boost::system::error_code& ec, bool reading);
inline std::uint32_t load_u32(const std::array<std::uint8_t, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}
}  // namespace detail

template <class Stream>
boost::asio::awaitable<Result<void, TerminalError>> write_frame(Stream& stream, const TerminalFrame& frame) {
  namespace asio = boost::asio;
  auto header = encode_record_header(frame);
  if (!header) co_return fail(header.error());
  const auto* data = std::get_if<TerminalFrame::Data>(&frame.value);
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(header.value()),
                                                 data ? asio::buffer(data->bytes) : asio::const_buffer()};
  const std::size_t total = asio::buffer_size(pieces);
  auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(detail::io_error(ec, false));
  if (n != total) co_return fail(TerminalError::io(TerminalError::IoKind::WriteZero, "write zero"));
  co_return Result<void, TerminalError>{};
}

// Reads one record. A Data record's bytes are read into `buffer` and handed over in the
// frame (`buffer` is left empty); a reader that is done with them may move them back into
// `buffer`, so that the next record reuses their storage. A Resize record is read without
// touching `buffer`.
template <class Stream>
boost::asio::awaitable<Result<TerminalFrame, TerminalError>> read_frame(Stream& stream, Bytes& buffer) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(len_bytes), asio::as_tuple(asio::use_awaitable)); ec)
    co_return fail(detail::io_error(ec, true));
  const std::uint32_t len = detail::load_u32(len_bytes);
  if (auto ok = check_record_length(len); !ok) co_return fail(ok.error());

  std::uint8_t kind = 0;
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&kind, 1), asio::as_tuple(asio::use_awaitable)); ec)
    co_return fail(detail::io_error(ec, true));
  if (kind == kRecordKindResize && len - 1 == kResizeBodyLen) {
    std::array<std::uint8_t, kResizeBodyLen> body{};
    if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable)); ec)
      co_return fail(detail::io_error(ec, true));
    co_return TerminalFrame::resize(static_cast<std::uint16_t>((body[0] << 8) | body[1]),
                                    static_cast<std::uint16_t>((body[2] << 8) | body[3]));
  }
  // Any other body is read whole before it is judged, as a Data record's is.
  Bytes body = std::move(buffer);
  buffer.clear();
  body.resize(len - 1);  // bounded by the record limit; allocates only past the kept capacity
  if (!body.empty()) {
    if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable)); ec)
      co_return fail(detail::io_error(ec, true));
  }
  co_return decode_record(kind, std::move(body));
}

template <class Stream>
boost::asio::awaitable<Result<TerminalFrame, TerminalError>> read_frame(Stream& stream) {
  Bytes buffer;
  co_return co_await read_frame(stream, buffer);
}

// The manager side opens each pipe with the two bytes 00 01.
template <class Stream>
boost::asio::awaitable<Result<void, TerminalError>> write_preamble(Stream& stream) {
  namespace asio = boost::asio;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kStreamPreamble), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(detail::io_error(ec, false));
  co_return Result<void, TerminalError>{};
}

// The server side reads the two preamble bytes without interpreting them.
template <class Stream>
boost::asio::awaitable<Result<void, TerminalError>> read_preamble(Stream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 2> bytes{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(detail::io_error(ec, true));
  co_return Result<void, TerminalError>{};
}

}  // namespace edge_terminal
