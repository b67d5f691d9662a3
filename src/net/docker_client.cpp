#include "net/docker_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "net/http_syntax.hpp"
#include "net/use_tuple.hpp"
#include "net/docker_endpoint.hpp"
#include "util/log.hpp"

namespace tavrine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using local = asio::local::stream_protocol;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "tavrine::net::docker_client";
constexpr std::size_t kMaxWholeBody = 64 * 1024 * 1024;
constexpr std::size_t kMaxErrorBody = 1024 * 1024;
constexpr std::size_t kMaxLine = 1024 * 1024;
constexpr std::size_t kMaxLogPiece = 1024 * 1024;
constexpr std::size_t kDockerReadChunk = 64 * 1024;

using UnixStream = beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy>;

DockerError err(DockerError::Kind kind, std::string message, int status = 0) {
  return DockerError{kind, status, std::move(message)};
}

// The API version this client names: ours when the Engine knows it, else the Engine's.
std::optional<std::pair<int, int>> parse_version(std::string_view v) {
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int major = 0, minor = 0;
  auto [p1, e1] = std::from_chars(v.data(), v.data() + dot, major);
  auto [p2, e2] = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (e1 != std::errc() || e2 != std::errc() || p1 != v.data() + dot || p2 != v.data() + v.size()) return std::nullopt;
  return std::make_pair(major, minor);
}

// Socket path to negotiated version; used on the io thread only.
std::map<std::string, std::string> version_cache;

void forget_version(const std::string& path) { version_cache.erase(path); }

std::string error_message_of(int status, std::string_view reason, const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  std::string text(body.substr(0, 512));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!text.empty()) return text;
  return reason.empty() ? fmt::format("HTTP status {}", status) : std::string(reason);
}

// "300 s", or "250 ms" for a limit of no whole seconds (tests).
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view to_string(DockerError::Kind kind) {
  switch (kind) {
    case DockerError::Kind::Socket: return "Socket";
    case DockerError::Kind::Transport: return "Transport";
    case DockerError::Kind::Timeout: return "Timeout";
    case DockerError::Kind::Status: return "Status";
    case DockerError::Kind::Decode: return "Decode";
    case DockerError::Kind::Request: return "Request";
    case DockerError::Kind::Progress: return "Progress";
  }
  return "Unknown";
}

std::string DockerError::to_string() const {
  if (kind == Kind::Status) return fmt::format("Docker responded with status code {}: {}", status, message);
  return message;
}

std::string DockerError::detailed() const {
  return fmt::format("DockerError {{ kind: {}, status: {}, message: {} }}", net::to_string(kind), status,
                     json(message).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string docker_encode(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

Result<std::string, DockerError> container_path(std::string_view id_or_name, std::string_view suffix) {
  if (id_or_name.empty() || id_or_name == "." || id_or_name == ".." || id_or_name.find('/') != std::string_view::npos)
    return make_err(err(DockerError::Kind::Request, "invalid container name"));
  return "/containers/" + docker_encode(id_or_name) + std::string(suffix);
}

std::optional<std::string> DockerResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

// Bytes of the body read but not yet handed out, in one block that reads
// go straight into. Handing bytes out only moves the start; the block is
// compacted or grown only when a read needs room, so a view taken of it
// stays valid until the next read.
class ByteQueue {
 public:
  std::string_view view() const { return {data_.get() + head_, tail_ - head_}; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  void consume(std::size_t n) { head_ += std::min(n, size()); }
  std::string take_all() {
    std::string out(view());
    head_ = tail_;
    return out;
  }

  // Room for at least `want` more bytes at the end.
  std::pair<char*, std::size_t> space(std::size_t want) {
    if (head_ == tail_) {
      head_ = tail_ = 0;
      // A block grown for one long frame or line goes back to the usual size.
      if (cap_ > 2 * kDockerReadChunk) release();
    }
    if (cap_ - tail_ < want) {
      const std::size_t live = tail_ - head_;
      if (cap_ - live >= want && head_ > 0) {
        std::memmove(data_.get(), data_.get() + head_, live);
      } else {
        const std::size_t grown = std::max(cap_ * 2, live + want);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (live > 0) std::memcpy(bigger.get(), data_.get() + head_, live);
        data_ = std::move(bigger);
        cap_ = grown;
      }
      head_ = 0;
      tail_ = live;
    }
    return {data_.get() + tail_, cap_ - tail_};
  }
  void commit(std::size_t n) { tail_ += n; }

 private:
  void release() {
    data_.reset();
    cap_ = 0;
  }
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// The connection and what has been read of it. It belongs to the task that
// reads it; its deadline's handler, which closes the socket, runs on the same
// thread.
struct DockerStream::Impl {
  explicit Impl(const asio::any_io_executor& ex) : stream(ex) { parser.body_limit(boost::none); }

  UnixStream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string socket_path;
  std::chrono::steady_clock::duration timeout{};
  std::optional<std::chrono::steady_clock::time_point> deadline;  // while the answer is awaited
  // Progress streams: the longest the body may stay silent; zero for none.
  std::chrono::steady_clock::duration stall_limit{};
  bool stall_armed = false;  // a body read runs under the stall limit
  ByteQueue acc;             // bytes read but not yet handed out
  bool ended = false;        // the body has been read to its end
  // Log frames.
  enum class Mode { Unknown, Multiplexed, Raw } mode = Mode::Unknown;
  std::uint64_t frame_left = 0;
  LogFrame::Stream frame_stream = LogFrame::Stream::Stdout;

  DockerError io_error(error_code ec) {
    forget_version(socket_path);
    if (stall_armed && ec == beast::error::timeout)
      return err(DockerError::Kind::Timeout,
                 fmt::format("Docker Engine sent nothing on the progress stream for {}", duration_text(stall_limit)));
    // Running out of time closes the socket; the failing operation may report that instead.
    if (ec == beast::error::timeout || (deadline && std::chrono::steady_clock::now() >= *deadline))
      return err(DockerError::Kind::Timeout,
                 fmt::format("Docker Engine gave no answer within {} s",
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    return err(DockerError::Kind::Transport, fmt::format("Docker Engine connection failed: {}", ec.message()));
  }

  // Reads the next bytes of the body straight into `acc`; false at its end.
  asio::awaitable<DockerResult<bool>> read_more() {
    for (;;) {
      if (ended || parser.is_done()) {
        ended = true;
        co_return false;
      }
      auto [room, room_size] = acc.space(kDockerReadChunk);
      parser.get().body().data = room;
      parser.get().body().size = room_size;
      parser.get().body().more = true;
      // The limit runs from the start of each read, so it only ends a
      // stream on which nothing at all arrived for that long.
      if (stall_limit > std::chrono::steady_clock::duration::zero()) {
        stream.expires_after(stall_limit);
        stall_armed = true;
      }
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
      (void)n;
      if (stall_armed && !ec) stream.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = room_size - parser.get().body().size;
      acc.commit(got);
      if (ec) co_return make_err(io_error(ec));
      if (got > 0) co_return true;
    }
  }

  // Makes `acc` hold at least `want` bytes; false when the body ended first.
  asio::awaitable<DockerResult<bool>> fill(std::size_t want) {
    while (acc.size() < want) {
      auto r = co_await read_more();
      if (!r) co_return make_err(r.error());
      if (!*r) co_return false;
    }
    co_return true;
  }

  asio::awaitable<DockerResult<std::string>> read_whole(std::size_t limit) {
    for (;;) {
      if (acc.size() > limit)
        co_return make_err(err(DockerError::Kind::Decode, fmt::format("Docker Engine answer larger than {} bytes", limit)));
      auto r = co_await read_more();
      if (!r) co_return make_err(r.error());
      if (!*r) break;
    }
    co_return acc.take_all();
  }

  // The next log frame among the bytes already read, without reading more.
  DockerResult<LogFramePeek> peek_log_frame() {
    using Kind = LogFramePeek::Kind;
    if (mode == Mode::Unknown) {
      const auto type = header_of(headers, "Content-Type");
      if (type.find("application/vnd.docker.multiplexed-stream") != std::string::npos) {
        mode = Mode::Multiplexed;
      } else {
        // Older Engines name both kinds raw-stream: a frame header starts with
        // a stream byte of 0, 1 or 2 and three zero bytes, which text never does.
        if (acc.size() < 4 && !ended) return LogFramePeek{Kind::More, {}, {}};
        const auto a = acc.view();
        const bool header_like = a.size() >= 4 && static_cast<unsigned char>(a[0]) <= 2 && a[1] == 0 && a[2] == 0 && a[3] == 0;
        mode = header_like ? Mode::Multiplexed : Mode::Raw;
      }
    }
    if (mode == Mode::Raw) {
      if (acc.empty()) return LogFramePeek{ended ? Kind::End : Kind::More, {}, {}};
      const auto data = acc.view();
      acc.consume(data.size());
      return LogFramePeek{Kind::Frame, LogFrame::Stream::Console, data};
    }
    while (frame_left == 0) {
      if (acc.size() < 8) {
        if (!ended) return LogFramePeek{Kind::More, {}, {}};
        if (acc.empty()) return LogFramePeek{Kind::End, {}, {}};
        return make_err(err(DockerError::Kind::Decode, "Docker Engine log stream ended inside a frame header"));
      }
      const auto* h = reinterpret_cast<const unsigned char*>(acc.view().data());
      if (h[0] > 3 || h[1] != 0 || h[2] != 0 || h[3] != 0)
        return make_err(err(DockerError::Kind::Decode, "Docker Engine log stream has a malformed frame header"));
      frame_stream = static_cast<LogFrame::Stream>(h[0]);
      frame_left = (std::uint64_t{h[4]} << 24) | (std::uint64_t{h[5]} << 16) | (std::uint64_t{h[6]} << 8) | h[7];
      acc.consume(8);
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left, kMaxLogPiece));
    if (acc.size() < take) {
      if (!ended) return LogFramePeek{Kind::More, {}, {}};
      return make_err(err(DockerError::Kind::Decode, "Docker Engine log stream ended inside a frame"));
    }
    const auto data = acc.view().substr(0, take);
    acc.consume(take);
    frame_left -= take;
    return LogFramePeek{Kind::Frame, frame_stream, data};
  }

  static std::string header_of(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
      if (iequals(k, name)) return v;
    return {};
  }
};

DockerStream::DockerStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DockerStream::DockerStream(DockerStream&&) noexcept = default;
DockerStream& DockerStream::operator=(DockerStream&&) noexcept = default;
DockerStream::~DockerStream() = default;

int DockerStream::status() const { return impl_->status; }

void DockerStream::close() {
  error_code ec;
  impl_->stream.socket().shutdown(local::socket::shutdown_both, ec);
  impl_->stream.close();
}

std::optional<std::string> DockerStream::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

asio::awaitable<DockerResult<std::optional<std::string>>> DockerStream::read_chunk() {
  if (impl_->acc.empty()) {
    auto r = co_await impl_->read_more();
    if (!r) co_return make_err(r.error());
    if (!*r) co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>(impl_->acc.take_all());
}

asio::awaitable<DockerResult<std::optional<std::string>>> DockerStream::read_line() {
  auto& acc = impl_->acc;
  std::size_t scanned = 0;
  for (;;) {
    const auto text = acc.view();
    const auto nl = text.find('\n', scanned);
    if (nl != std::string_view::npos) {
      std::string line(text.substr(0, nl));
      acc.consume(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    if (text.size() > kMaxLine)
      co_return make_err(err(DockerError::Kind::Decode, fmt::format("Docker Engine sent a line longer than {} bytes", kMaxLine)));
    scanned = text.size();
    auto r = co_await impl_->read_more();
    if (!r) co_return make_err(r.error());
    if (!*r) {
      if (acc.empty()) co_return std::optional<std::string>();
      std::string line = acc.take_all();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
  }
}

asio::awaitable<DockerResult<std::optional<json>>> DockerStream::read_json() {
  for (;;) {
    auto line = co_await read_line();
    if (!line) co_return make_err(line.error());
    if (!*line) co_return std::optional<json>();
    const auto& text = **line;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded())
      co_return make_err(err(DockerError::Kind::Decode, "Docker Engine sent a stream line that is not JSON"));
    co_return std::optional<json>(std::move(j));
  }
}

asio::awaitable<DockerResult<std::optional<LogFrame>>> DockerStream::read_log_frame() {
  for (;;) {
    auto peek = impl_->peek_log_frame();
    if (!peek) co_return make_err(peek.error());
    switch (peek->kind) {
      case LogFramePeek::Kind::Frame:
        co_return std::optional<LogFrame>(LogFrame{peek->stream, std::string(peek->data)});
      case LogFramePeek::Kind::End:
        co_return std::optional<LogFrame>();
      case LogFramePeek::Kind::More:
        break;
    }
    auto r = co_await impl_->read_more();
    if (!r) co_return make_err(r.error());
  }
}

DockerResult<LogFramePeek> DockerStream::peek_log_frame() { return impl_->peek_log_frame(); }

asio::awaitable<DockerResult<bool>> DockerStream::read_more() { co_return co_await impl_->read_more(); }

std::size_t DockerStream::buffered() const { return impl_->acc.size(); }

// ---------------------------------------------------------------------------

namespace {

Result<DockerClient, DockerError> checked(std::string path) {
  auto ok = parts::deploy::docker::check_docker_socket(path);
  if (!ok) return make_err(err(DockerError::Kind::Socket, ok.error()));
  return DockerClient(std::move(path));
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// 304 is the Engine's "already started / already stopped". Redirects are not
// followed: the Engine redirects only paths it had to clean.
bool is_success(int status) { return (status >= 200 && status < 300) || status == 304; }

// Connects, sends the request and reads the answer's head, all before the
// deadline. A successful answer to a stream
// request then has no deadline (what follows may take as long as it takes).
asio::awaitable<DockerResult<Unit>> exchange_head(DockerStream::Impl& s, http::request<http::string_body> msg,
                                                  bool keep_deadline) {
  s.deadline = std::chrono::steady_clock::now() + s.timeout;
  s.stream.expires_at(*s.deadline);
  auto [cec] = co_await s.stream.async_connect(local::endpoint(s.socket_path), use_tuple);
  if (cec) {
    forget_version(s.socket_path);
    if (cec == beast::error::timeout || std::chrono::steady_clock::now() >= *s.deadline) co_return make_err(s.io_error(cec));
    co_return make_err(err(DockerError::Kind::Transport,
                           fmt::format("cannot connect to the Docker Engine at {}: {}", s.socket_path, cec.message())));
  }
  auto [wec, wn] = co_await http::async_write(s.stream, msg, use_tuple);
  (void)wn;
  if (wec) co_return make_err(s.io_error(wec));
  auto [hec, hn] = co_await http::async_read_header(s.stream, s.buffer, s.parser, use_tuple);
  (void)hn;
  if (hec) {
    if (hec == beast::error::timeout || hec == asio::error::eof || hec == http::error::end_of_stream ||
        hec == asio::error::connection_reset || hec == asio::error::broken_pipe || hec == asio::error::operation_aborted)
      co_return make_err(s.io_error(hec));
    co_return make_err(err(DockerError::Kind::Decode, fmt::format("Docker Engine answer is malformed: {}", hec.message())));
  }
  const auto& head = s.parser.get();
  s.status = static_cast<int>(head.result_int());
  s.reason = std::string(head.reason());
  for (const auto& f : head) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!keep_deadline && is_success(s.status)) {
    s.stream.expires_never();
    s.deadline.reset();
  }
  co_return Unit{};
}

// Checks and writes the request, then runs its head exchange on a new connection.
asio::awaitable<DockerResult<std::unique_ptr<DockerStream::Impl>>> open_exchange(
    const std::string& socket_path, std::chrono::steady_clock::duration timeout, const DockerRequest& req,
    const std::string& target, bool keep_deadline = true) {
  if (!is_token(req.method)) co_return make_err(err(DockerError::Kind::Request, "invalid request method"));
  if (req.path.empty() || req.path.front() != '/' || has_control(req.path) || req.path.find_first_of("?# ") != std::string::npos)
    co_return make_err(err(DockerError::Kind::Request, "invalid request path"));
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(target);
  msg.version(11);
  msg.set(http::field::host, "docker");
  msg.set(http::field::user_agent, "velquor-agent");
  for (const auto& [k, v] : req.headers) {
    if (!is_token(k) || has_control(v)) co_return make_err(err(DockerError::Kind::Request, "invalid request header"));
    msg.set(k, v);
  }
  if (req.body) {
    try {
      msg.body() = req.body->dump();
    } catch (const json::exception& e) {
      co_return make_err(err(DockerError::Kind::Request, fmt::format("request body cannot be written: {}", e.what())));
    }
    msg.set(http::field::content_type, "application/json");
  }
  msg.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<DockerStream::Impl>(ex);
  impl->socket_path = socket_path;
  impl->timeout = timeout;
  auto r = co_await exchange_head(*impl, std::move(msg), keep_deadline);
  if (!r) co_return make_err(r.error());
  co_return impl;
}

std::string build_target(const DockerRequest& req, const std::string& version) {
  std::string t;
  if (req.versioned) t = "/v" + version;
  t += req.path;
  char sep = '?';
  for (const auto& [k, v] : req.query) {
    t += sep;
    t += docker_encode(k);
    t += '=';
    t += docker_encode(v);
    sep = '&';
  }
  return t;
}

template <class T>
DockerResult<T> decode_error(std::string what) {
  return make_err(err(DockerError::Kind::Decode, fmt::format("Docker Engine answer could not be decoded: {}", what)));
}

// Members that are missing or null are absent; members of another type are an error.
template <class T>
bool get_opt(const json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

namespace {

// Reads the container list as it is parsed: the Engine writes ports, mounts,
// networks and more for every container, and none of it is kept, so none of
// it is built.
class ContainerListReader final : public nlohmann::json_sax<json> {
 public:
  explicit ContainerListReader(bool labels) : keep_labels_(labels) {}

  bool top_is_array() const { return top_is_array_; }
  std::optional<std::string>& failure() { return failure_; }
  std::vector<ContainerSummary>& containers() { return out_; }

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Bool, {}); }
  bool number_integer(number_integer_t v) override { return scalar(Kind::Number, {}, v); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Kind::Number, {}, static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Kind::Number, {}, static_cast<std::int64_t>(v));
  }
  bool string(string_t& v) override { return scalar(Kind::String, v); }
  bool binary(binary_t&) override { return scalar(Kind::Other, {}); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_array_ = false;
    } else if (depth_ == 1) {
      begin_entry();
    } else if (depth_ == 2 && member_ == Member::Labels) {
      entry_.labels.clear();
      wrong_[index(Member::Labels)] = false;
    } else {
      compound_value();
    }
    ++depth_;
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      top_is_array_ = true;
    } else if (depth_ == 1) {
      entry_not_object();
    } else if (depth_ == 2 && member_ == Member::Names) {
      entry_.names.clear();
      wrong_[index(Member::Names)] = false;
    } else {
      compound_value();
    }
    ++depth_;
    return true;
  }
  bool end_array() override { return end(); }
  bool key(string_t& k) override {
    if (depth_ == 2 && in_entry_) {
      member_ = member_of(k);
    } else if (depth_ == 3 && member_ == Member::Labels) {
      label_key_.assign(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Member : std::uint8_t { Id, Names, State, Created, Labels, Image, Status, Other };
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Other };
  static constexpr std::size_t kMembers = 7;
  static std::size_t index(Member m) { return static_cast<std::size_t>(m); }

  static Member member_of(std::string_view k) {
    static constexpr std::pair<std::string_view, Member> kKnown[] = {
        {"Id", Member::Id},         {"Names", Member::Names}, {"State", Member::State},   {"Created", Member::Created},
        {"Labels", Member::Labels}, {"Image", Member::Image}, {"Status", Member::Status}};
    for (const auto& [name, m] : kKnown)
      if (k == name) return m;
    return Member::Other;
  }

  void begin_entry() {
    in_entry_ = true;
    entry_ = ContainerSummary{};
    wrong_.fill(false);
    member_ = Member::Other;
  }

  void entry_not_object() {
    if (top_is_array_ && !failure_) failure_ = "a container list entry is not an object";
  }

  // An array or object where the member wants something else, or inside a
  // list of names or map of labels.
  void compound_value() {
    if (depth_ == 2 && member_ != Member::Other) wrong_[index(member_)] = true;
    if (depth_ == 3 && (member_ == Member::Names || member_ == Member::Labels)) wrong_[index(member_)] = true;
  }

  bool end() {
    --depth_;
    if (depth_ == 1 && in_entry_) {
      in_entry_ = false;
      if (std::find(wrong_.begin(), wrong_.end(), true) != wrong_.end()) {
        if (!failure_) failure_ = "a container list entry has a member of the wrong type";
      } else if (top_is_array_ && !failure_) {
        if (!keep_labels_) entry_.labels.clear();
        out_.push_back(std::move(entry_));
      }
    }
    if (depth_ == 2) member_ = in_entry_ ? Member::Other : member_;
    return true;
  }

  bool scalar(Kind kind, std::string_view text, std::int64_t number = 0) {
    if (depth_ == 0) {
      top_is_array_ = false;
    } else if (depth_ == 1) {
      entry_not_object();
    } else if (depth_ == 2 && in_entry_) {
      assign(kind, text, number);
      member_ = Member::Other;
    } else if (depth_ == 3 && member_ == Member::Names) {
      if (kind == Kind::String) {
        entry_.names.emplace_back(text);
      } else {
        wrong_[index(Member::Names)] = true;
      }
    } else if (depth_ == 3 && member_ == Member::Labels) {
      if (kind == Kind::String) {
        if (keep_labels_) entry_.labels.insert_or_assign(label_key_, std::string(text));
      } else {
        wrong_[index(Member::Labels)] = true;
      }
    }
    return true;
  }

  // A member's scalar value; a later one replaces an earlier one.
  void assign(Kind kind, std::string_view text, std::int64_t number) {
    if (member_ == Member::Other) return;
    bool& wrong = wrong_[index(member_)];
    wrong = false;
    const bool is_null = kind == Kind::Null;
    switch (member_) {
      case Member::Id:
      case Member::Image:
      case Member::Status:
      case Member::State: {
        if (!is_null && kind != Kind::String) {
          wrong = true;
          return;
        }
        if (member_ == Member::State) {
          entry_.state = is_null ? std::nullopt : std::optional<std::string>(text);
        } else {
          std::string& field = member_ == Member::Id ? entry_.id : member_ == Member::Image ? entry_.image : entry_.status;
          field.assign(text);
        }
        return;
      }
      case Member::Created:
        if (is_null) {
          entry_.created.reset();
        } else if (kind == Kind::Number) {
          entry_.created = number;
        } else {
          wrong = true;
        }
        return;
      case Member::Names:
        entry_.names.clear();
        wrong = !is_null;
        return;
      case Member::Labels:
        entry_.labels.clear();
        wrong = !is_null;
        return;
      case Member::Other:
        return;
    }
  }

  bool keep_labels_;
  bool top_is_array_ = false;
  bool in_entry_ = false;
  std::size_t depth_ = 0;
  Member member_ = Member::Other;
  std::array<bool, kMembers> wrong_{};
  std::string label_key_;
  ContainerSummary entry_;
  std::vector<ContainerSummary> out_;
  std::optional<std::string> failure_;
};

}  // namespace

DockerResult<std::vector<ContainerSummary>> decode_container_list(std::string_view body, bool labels) {
  using List = std::vector<ContainerSummary>;
  if (body.empty()) return decode_error<List>("the container list is not an array");
  ContainerListReader reader(labels);
  if (!json::sax_parse(body, &reader)) return decode_error<List>("not JSON");
  if (!reader.top_is_array()) return decode_error<List>("the container list is not an array");
  if (reader.failure()) return decode_error<List>(*reader.failure());
  return std::move(reader.containers());
}

Result<DockerClient, DockerError> DockerClient::from_env() {
  return checked(parts::deploy::docker::docker_socket_path_from_env());
}

Result<DockerClient, DockerError> DockerClient::default_socket() {
  return checked(parts::deploy::docker::kDefaultDockerSocket);
}

Result<DockerClient, DockerError> DockerClient::for_socket(std::string path) { return checked(std::move(path)); }

DockerClient::DockerClient(std::string socket_path, std::chrono::steady_clock::duration answer_timeout,
                           std::chrono::steady_clock::duration progress_stall_limit)
    : socket_path_(std::move(socket_path)), answer_timeout_(answer_timeout), progress_stall_limit_(progress_stall_limit) {}

asio::awaitable<DockerResult<DockerPing>> DockerClient::ping() {
  DockerRequest req;
  req.path = "/_ping";
  req.versioned = false;
  auto ex = co_await open_exchange(socket_path_, answer_timeout_, req, req.path);
  if (!ex) co_return make_err(ex.error());
  auto& impl = **ex;
  auto body = co_await impl.read_whole(kMaxErrorBody);
  if (!body) co_return make_err(body.error());
  if (impl.status >= 400)
    co_return make_err(err(DockerError::Kind::Status, error_message_of(impl.status, impl.reason, *body), impl.status));
  DockerPing out;
  for (const auto& [k, v] : impl.headers)
    if (iequals(k, "API-Version")) out.api_version = v;
  // An Engine that names no version is older than versioned answers: the oldest version.
  const std::string engine = out.api_version.empty() ? std::string("1.24") : out.api_version;
  const auto ev = parse_version(engine);
  if (!ev) co_return make_err(err(DockerError::Kind::Decode, fmt::format("Docker Engine reported an unreadable API version \"{}\"", engine)));
  const auto ours = *parse_version(kDockerApiVersion);
  out.negotiated = *ev < ours ? engine : std::string(kDockerApiVersion);
  version_cache[socket_path_] = out.negotiated;
  log::debug(kTarget, "Docker Engine API version {}, requests use {}", engine, out.negotiated);
  co_return out;
}

asio::awaitable<DockerResult<std::string>> DockerClient::negotiate() {
  auto p = co_await ping();
  if (!p) co_return make_err(p.error());
  co_return p->negotiated;
}

asio::awaitable<DockerResult<std::string>> DockerClient::api_version() {
  if (auto it = version_cache.find(socket_path_); it != version_cache.end()) co_return it->second;
  co_return co_await negotiate();
}

asio::awaitable<DockerResult<DockerResponse>> DockerClient::request(DockerRequest req) {
  std::string version;
  if (req.versioned) {
    auto v = co_await api_version();
    if (!v) co_return make_err(v.error());
    version = *v;
  }
  const std::string target = build_target(req, version);
  auto ex = co_await open_exchange(socket_path_, answer_timeout_, req, target);
  if (!ex) co_return make_err(ex.error());
  auto& impl = **ex;
  const std::size_t limit = is_success(impl.status) ? kMaxWholeBody : kMaxErrorBody;
  auto body = co_await impl.read_whole(limit);
  if (!body) co_return make_err(body.error());
  log::debug(kTarget, "{} {} -> {}", req.method, req.path, impl.status);
  if (!is_success(impl.status))
    co_return make_err(err(DockerError::Kind::Status, error_message_of(impl.status, impl.reason, *body), impl.status));
  DockerResponse out;
  out.status = impl.status;
  out.headers = std::move(impl.headers);
  out.body = std::move(*body);
  co_return out;
}

asio::awaitable<DockerResult<json>> DockerClient::request_json(DockerRequest req) {
  auto r = co_await request(std::move(req));
  if (!r) co_return make_err(r.error());
  if (r->body.empty()) co_return json(nullptr);
  auto j = json::parse(r->body, nullptr, false);
  if (j.is_discarded()) co_return decode_error<json>("not JSON");
  co_return j;
}

asio::awaitable<DockerResult<DockerStream>> DockerClient::request_stream(DockerRequest req) {
  co_return co_await open_stream(std::move(req), std::chrono::steady_clock::duration::zero());
}

asio::awaitable<DockerResult<DockerStream>> DockerClient::request_progress(DockerRequest req) {
  co_return co_await open_stream(std::move(req), progress_stall_limit_);
}

asio::awaitable<DockerResult<DockerStream>> DockerClient::open_stream(DockerRequest req,
                                                                     std::chrono::steady_clock::duration stall_limit) {
  std::string version;
  if (req.versioned) {
    auto v = co_await api_version();
    if (!v) co_return make_err(v.error());
    version = *v;
  }
  const std::string target = build_target(req, version);
  auto ex = co_await open_exchange(socket_path_, answer_timeout_, req, target, false);
  if (!ex) co_return make_err(ex.error());
  auto& impl = **ex;
  log::debug(kTarget, "{} {} -> {} (stream)", req.method, req.path, impl.status);
  if (!is_success(impl.status)) {
    auto body = co_await impl.read_whole(kMaxErrorBody);
    if (!body) co_return make_err(body.error());
    co_return make_err(err(DockerError::Kind::Status, error_message_of(impl.status, impl.reason, *body), impl.status));
  }
  impl.stall_limit = stall_limit;
  co_return DockerStream(std::move(*ex));
}

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_containers(ListContainersOptions options) {
  DockerRequest req;
  req.path = "/containers/json";
  req.query.emplace_back("all", options.all ? "true" : "false");
  if (!options.label_filters.empty() || !options.name_filters.empty()) {
    json filters = json::object();
    if (!options.label_filters.empty()) filters["label"] = options.label_filters;
    if (!options.name_filters.empty()) filters["name"] = options.name_filters;
    try {
      req.query.emplace_back("filters", filters.dump());
    } catch (const json::exception& e) {
      co_return make_err(err(DockerError::Kind::Request, fmt::format("invalid container filter: {}", e.what())));
    }
  }
  auto r = co_await request(std::move(req));
  if (!r) co_return make_err(r.error());
  co_return decode_container_list(r->body, options.labels);
}

asio::awaitable<DockerResult<ContainerInspect>> DockerClient::inspect_container(std::string_view id_or_name) {
  auto path = container_path(id_or_name, "/json");
  if (!path) co_return make_err(path.error());
  DockerRequest req;
  req.path = std::move(*path);
  auto r = co_await request_json(std::move(req));
  if (!r) co_return make_err(r.error());
  if (!r->is_object()) co_return decode_error<ContainerInspect>("the container details are not an object");
  ContainerInspect out;
  std::optional<std::string> id, name;
  if (!get_opt(*r, "Id", id) || !get_opt(*r, "Name", name))
    co_return decode_error<ContainerInspect>("the container details have a member of the wrong type");
  out.id = id.value_or("");
  out.name = name.value_or("");
  if (auto st = r->find("State"); st != r->end() && st->is_object()) {
    if (!get_opt(*st, "Running", out.running)) co_return decode_error<ContainerInspect>("State.Running is not a boolean");
  }
  if (auto cfg = r->find("Config"); cfg != r->end() && cfg->is_object()) {
    if (!get_opt(*cfg, "Tty", out.tty)) co_return decode_error<ContainerInspect>("Config.Tty is not a boolean");
  }
  out.raw = std::move(*r);
  co_return out;
}

}  // namespace tavrine::net
