#include "edge_terminal/framing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace edge_terminal {

namespace detail {
TerminalError io_error(const boost::system::error_code& ec, bool reading) {
  namespace aerr = boost::asio::error;
  if (reading && (ec == aerr::eof || ec == aerr::connection_reset))
    return TerminalError::io(TerminalError::IoKind::UnexpectedEof, "unexpected end of file");
  return TerminalError::io(TerminalError::IoKind::Other, ec.message());
}
}  // namespace detail

Result<std::pair<SessionPipe, SessionPipe>, std::string> make_session_pipe(const boost::asio::any_io_executor& ex) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(std::string("socketpair failed: ") + std::strerror(errno));
  for (int fd : fds) {
    const int size = kSessionPipeBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  boost::system::error_code ec;
  SessionPipe a(ex), b(ex);
  a.assign(boost::asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail("session pipe: " + ec.message());
  }
  b.assign(boost::asio::local::stream_protocol(), fds[1], ec);
  if (ec) {
    ::close(fds[1]);
    return fail("session pipe: " + ec.message());
  }
  return std::make_pair(std::move(a), std::move(b));
}

}  // namespace edge_terminal
