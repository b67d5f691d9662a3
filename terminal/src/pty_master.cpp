#include "edge_terminal/pty_master.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "edge_terminal/pty.hpp"

namespace edge_terminal {

namespace asio = boost::asio;

namespace {
bool is_hangup(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == boost::system::error_code(EIO, boost::system::system_category());
}
std::error_code to_std(const boost::system::error_code& ec) { return std::error_code(ec.value(), std::system_category()); }
}  // namespace

Result<PtyMaster, std::error_code> PtyMaster::create(const asio::any_io_executor& ex, int fd) {
  asio::posix::stream_descriptor d(ex);
  boost::system::error_code ec;
  d.assign(fd, ec);
  if (!ec) d.non_blocking(true, ec);
  if (ec) {
    if (d.is_open()) d.close();
    else ::close(fd);
    return fail(to_std(ec));
  }
  return PtyMaster(std::move(d));
}

asio::awaitable<Result<std::size_t, std::error_code>> PtyMaster::read_some(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await d_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (is_hangup(ec)) co_return std::size_t{0};
  if (ec) co_return fail(to_std(ec));
  co_return n;
}

asio::awaitable<Result<bool, std::error_code>> PtyMaster::write_all(ByteView bytes) {
  auto [ec, n] = co_await asio::async_write(d_, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (is_hangup(ec)) co_return false;
  if (ec) co_return fail(to_std(ec));
  co_return true;
}

void PtyMaster::resize(std::uint16_t cols, std::uint16_t rows) { set_winsize(d_.native_handle(), cols, rows); }

void PtyMaster::close() {
  boost::system::error_code ignored;
  d_.close(ignored);
}

}  // namespace edge_terminal
