#pragma once
// A small client of the Docker Engine API: HTTP/1.1 over the Engine's Unix
// socket, one connection per request.
//
// Requests name API version 1.53 when the Engine supports it, otherwise the
// Engine's own newest version, read once per socket from GET /_ping (header
// "API-Version"). Every request allows 120 s for the Engine's answer (status,
// headers and, for whole answers, the body); a stream that follows an answer
// is read incrementally. A progress stream (an image pull) ends with a
// time-out error once the Engine has sent nothing for the stall limit, as a
// registry that stops sending mid-layer would otherwise hold the pull, and
// the command that waits for it, for ever; it may run as long as bytes keep
// coming. Other streams (a followed log, quiet for hours) have no limit.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "util/result.hpp"

namespace tavrine::net {

inline constexpr std::string_view kDockerApiVersion = "1.53";

struct DockerError {
  enum class Kind {
    Socket,     // the Engine's socket is missing or not a socket
    Transport,  // connecting, sending or reading failed
    Timeout,    // no answer within the time limit, or a progress stream stalled
    Status,     // the Engine answered with an error status
    Decode,     // the answer could not be understood
    Request,    // the request itself was unusable
    Progress,   // the Engine reported a failure inside a progress stream
  };
  Kind kind = Kind::Transport;
  int status = 0;       // Status only
  std::string message;  // the Engine's "message" for Status

  // "Docker responded with status code 404: No such container: x", ...
  std::string to_string() const;
  // Every field, for detailed log lines: DockerError { kind: Status, status: 404, message: "..." }
  std::string detailed() const;
};

std::string_view to_string(DockerError::Kind kind);

template <class T>
using DockerResult = Result<T, DockerError>;

// A percent-encoded path segment or query value (everything except
// unreserved characters is encoded, so no value can change the target).
std::string docker_encode(std::string_view value);

// "/containers/{name}{suffix}" for a container id or name. The Engine decodes
// "%2F" and cleans the path, so a name holding "/" (or "." / "..") could
// reach another endpoint: such names, and the empty one, are refused.
DockerResult<std::string> container_path(std::string_view id_or_name, std::string_view suffix = {});

struct DockerRequest {
  std::string method = "GET";
  // The path below the version prefix, e.g. "/containers/json"; segments
  // taken from data must already be encoded with docker_encode.
  std::string path;
  // Query pairs, encoded by the client.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<nlohmann::json> body;  // sent as compact JSON
  bool versioned = true;               // false: no "/v1.xx" prefix
};

struct DockerResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// One frame of a container's log stream.
struct LogFrame {
  enum class Stream : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Console = 3 };
  Stream stream = Stream::Console;
  std::string data;
};

// A log frame among the bytes a stream has already read. `data` stays valid
// until the stream reads again.
struct LogFramePeek {
  enum class Kind : std::uint8_t {
    Frame,  // stream and data
    More,   // no whole frame yet: read more first
    End,    // the stream has ended after its last frame
  };
  Kind kind = Kind::More;
  LogFrame::Stream stream = LogFrame::Stream::Console;
  std::string_view data;
};

// The body of an answer, read piece by piece. Move-only; dropping it closes
// the connection.
class DockerStream {
 public:
  struct Impl;
  explicit DockerStream(std::unique_ptr<Impl> impl);
  DockerStream(DockerStream&&) noexcept;
  DockerStream& operator=(DockerStream&&) noexcept;
  ~DockerStream();

  int status() const;
  std::optional<std::string> header(std::string_view name) const;

  // The next bytes of the body as they arrive; nothing at its end.
  boost::asio::awaitable<DockerResult<std::optional<std::string>>> read_chunk();
  // The next line without its line end ("\n" or "\r\n"); nothing at the end.
  // A last line without a line end is still returned. Lines longer than
  // 1 MiB are an error.
  boost::asio::awaitable<DockerResult<std::optional<std::string>>> read_line();
  // The next JSON value of a stream of JSON lines (blank lines skipped).
  boost::asio::awaitable<DockerResult<std::optional<nlohmann::json>>> read_json();
  // The next frame of a log stream. A multiplexed stream (8-byte frame
  // headers) gives standard input, output and error frames; a container
  // with a terminal gives its raw output as Console frames. Frames larger
  // than 1 MiB come in several pieces.
  boost::asio::awaitable<DockerResult<std::optional<LogFrame>>> read_log_frame();

  // The same frames without a copy, for a reader that keeps one task reading
  // (read_more) and takes frames elsewhere: the next frame among the bytes
  // already read, or More when read_more must come first. Never waits.
  DockerResult<LogFramePeek> peek_log_frame();
  // Reads the next bytes of the body into the stream's buffer; false at its
  // end. Frames peeked before stay valid until it is called.
  boost::asio::awaitable<DockerResult<bool>> read_more();
  // Bytes read and not yet handed out.
  std::size_t buffered() const;

  // Ends the connection; a read in progress completes with an error. Never
  // call it while the stream may be destroyed.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // as the Engine gives them, with "/"
  std::optional<std::string> state;
  std::optional<std::int64_t> created;
  std::map<std::string, std::string> labels;
  std::string image;
  std::string status;
};

struct ListContainersOptions {
  bool all = false;
  bool labels = true;  // false: every summary's `labels` stays empty (they are still checked)
  std::vector<std::string> label_filters;  // "key" or "key=value"
  std::vector<std::string> name_filters;
};

// The body of GET /containers/json. Only the members a summary keeps are
// built; the rest is checked for JSON syntax and skipped. A member that is
// missing or null is absent, one of another type fails the whole list (the
// first failing entry names the failure); of a repeated member the last one
// counts. An empty body is not a list.
DockerResult<std::vector<ContainerSummary>> decode_container_list(std::string_view body, bool labels = true);

struct ContainerInspect {
  std::string id;
  std::string name;  // as the Engine gives it, with "/"
  std::optional<bool> running;
  std::optional<bool> tty;
  nlohmann::json raw;  // the whole answer
};

struct DockerPing {
  std::string api_version;  // the Engine's newest version ("API-Version")
  std::string negotiated;   // the version this client's requests name
};

class DockerClient {
 public:
  static constexpr std::chrono::seconds kAnswerTimeout{120};
  // The longest a progress stream may stay silent (300 s unless the build
  // sets another value).
  static constexpr std::chrono::seconds kProgressStallLimit{build::kDockerProgressStallSeconds};

  // The socket chosen by DOCKER_HOST (a "unix://" URL, otherwise the
  // default socket); fails when no socket exists there. Makes no request.
  static Result<DockerClient, DockerError> from_env();
  // Always the default socket /var/run/docker.sock.
  static Result<DockerClient, DockerError> default_socket();
  static Result<DockerClient, DockerError> for_socket(std::string path);

  explicit DockerClient(std::string socket_path, std::chrono::steady_clock::duration answer_timeout = kAnswerTimeout,
                        std::chrono::steady_clock::duration progress_stall_limit = kProgressStallLimit);

  const std::string& socket_path() const { return socket_path_; }

  // The version this client's requests name (negotiated on first use).
  boost::asio::awaitable<DockerResult<std::string>> api_version();
  boost::asio::awaitable<DockerResult<DockerPing>> ping();
  boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(ListContainersOptions options = {});
  boost::asio::awaitable<DockerResult<ContainerInspect>> inspect_container(std::string_view id_or_name);

  // A whole answer. An error status becomes DockerError::Status with the
  // body's "message"; a body that is not JSON gives nullptr for `json`.
  boost::asio::awaitable<DockerResult<DockerResponse>> request(DockerRequest request);
  boost::asio::awaitable<DockerResult<nlohmann::json>> request_json(DockerRequest request);
  // The answer's status and headers within the time limit; the body is read
  // through the stream. An error status is returned as an error (its body
  // read whole, it is small).
  boost::asio::awaitable<DockerResult<DockerStream>> request_stream(DockerRequest request);
  // As request_stream, for a progress stream: every read of the body fails
  // with DockerError::Timeout (and ends the connection) when no byte arrives
  // within the stall limit.
  boost::asio::awaitable<DockerResult<DockerStream>> request_progress(DockerRequest request);

 private:
  boost::asio::awaitable<DockerResult<std::string>> negotiate();
  boost::asio::awaitable<DockerResult<DockerStream>> open_stream(DockerRequest request,
                                                                 std::chrono::steady_clock::duration stall_limit);
  std::string socket_path_;
  std::chrono::steady_clock::duration answer_timeout_;
  std::chrono::steady_clock::duration progress_stall_limit_;
};

}  // namespace tavrine::net
