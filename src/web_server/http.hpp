#pragma once
// The request and answer types shared by the server loop and the routes.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tavrine::web_server {

namespace http = boost::beast::http;

inline constexpr std::string_view kLogTarget = "tavrine::web_server";

using Request = http::request_header<>;

struct Response {
  http::response<http::string_body> msg;
  // Answer with "Connection: close": the client may still be sending a body
  // that will not be read.
  bool close = false;
};

// The status, Content-Type "text/plain; charset=utf-8" and the text.
Response plain(unsigned status, std::string_view text);
// The status and body without any header.
Response bare(unsigned status, std::string body);

// The request body, read piece by piece on demand.
class BodySource {
 public:
  struct Chunk {
    enum class Kind { Piece, End, Stalled, Stream } kind = Kind::End;
    std::string data;  // the piece, or the error text of Stream
  };
  virtual ~BodySource() = default;
  // The next piece, waiting at most the server's chunk time-out for it.
  virtual boost::asio::awaitable<Chunk> next_chunk() = 0;
  virtual bool done() const = 0;
};

// The path of a request target: origin form up to "?", the path of an
// absolute-form target ("/" when it has none), empty for any other form.
std::string target_path(std::string_view target);

}  // namespace tavrine::web_server
