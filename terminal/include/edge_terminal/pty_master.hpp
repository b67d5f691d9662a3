#pragma once
// The master side of a pseudo-terminal as an asynchronous byte stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <system_error>

#include "edge_terminal/result.hpp"

namespace edge_terminal {

class PtyMaster {
 public:
  // Takes ownership of `fd`; it is closed on failure too.
  static Result<PtyMaster, std::error_code> create(const boost::asio::any_io_executor& ex, int fd);

  // At most `buf.size()` bytes; 0 at end of file, which includes the EIO a master reports
  // once the terminal's other side has closed.
  boost::asio::awaitable<Result<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buf);
  // All of `bytes`; writing after the other side has closed is end of file too (returns false).
  boost::asio::awaitable<Result<bool, std::error_code>> write_all(ByteView bytes);
  void resize(std::uint16_t cols, std::uint16_t rows);
  // Closes the descriptor, which hangs up the terminal; pending reads and writes end.
  void close();

 private:
  explicit PtyMaster(boost::asio::posix::stream_descriptor d) : d_(std::move(d)) {}
  boost::asio::posix::stream_descriptor d_;
};

}  // namespace edge_terminal
