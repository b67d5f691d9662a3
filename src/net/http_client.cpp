#include "net/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "net/http_syntax.hpp"
#include "util/url.hpp"
#include "util/log.hpp"

namespace tavrine::net {

namespace asio = boost::asio;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// What every transfer of the process shares: name lookups and TLS sessions,
// so a request to a host already seen needs no lookup and at least resumes
// its TLS session. Kept-alive connections stay with the multi handle (every
// awaited request reuses them) and, for blocking transfers, with their
// pooled handle: libcurl cannot share one connection cache safely between
// threads.
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlShare*>(self)->mutexes_[index(data)].unlock(); }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

// Easy handles kept between transfers: a blocking transfer's handle keeps its
// parsed CA store (and the TLS context built from it) and its connections,
// so the CA file is not decoded per request. (Transfers on a multi handle
// find both in the multi handle.)
class HandlePool {
 public:
  CURL* take() {
    {
      std::lock_guard l(m_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    // Options left from the last transfer point into its (gone) request.
    curl_easy_reset(h);
    {
      std::lock_guard l(m_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex m_;
  std::vector<CURL*> idle_;
};

// Both live as long as the process: transfers may still run on the blocking
// pool while static objects are destroyed at exit.
CurlShare& curl_share() {
  static auto* share = new CurlShare();
  return *share;
}
HandlePool& handle_pool() {
  static auto* pool = new HandlePool();
  return *pool;
}

}  // namespace

namespace detail {

class MultiDriver;

struct HttpEasyDeleter {
  void operator()(CURL* h) const { handle_pool().give(h); }
};
struct HttpSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One exchange: its handle, what libcurl reads from (header list, error
// buffer) and what the callbacks write into while libcurl runs.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::unique_ptr<CURL, HttpEasyDeleter> easy;
  std::unique_ptr<curl_slist, HttpSlistDeleter> header_list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse response;
  std::size_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  bool sink_paused_blocking = false;
  bool callback_failed = false;
  // Head time limit and body stall limit (HttpRequest::head_timeout).
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_body;  // the head's arrival, then each body byte
  int head_status = 0;                               // of the head being read
  bool head_done = false;                            // the head of a final (non-1xx) answer arrived
  curl_off_t body_seen = 0;
  bool head_late = false;
  bool body_stalled = false;

  // Only for transfers on a multi handle (all on the io thread).
  std::weak_ptr<Transfer> self;
  MultiDriver* driver = nullptr;  // while the transfer is on the multi handle
  std::optional<boost::asio::any_io_executor> executor;
  std::optional<boost::asio::steady_timer> wake;      // cancelled once the transfer ended
  std::optional<boost::asio::steady_timer> watchdog;  // head time limit and body stall limit
  bool paused = false;                                // by the sink, until resumed
  bool done = false;
  CURLcode code = CURLE_OK;
};

void watch_time_limits(const std::shared_ptr<Transfer>& t);

}  // namespace detail

namespace {

using detail::MultiDriver;
using detail::Transfer;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (t->request->body_sink) {
      const ResumeHandle resume(t->self);
      switch (t->request->body_sink(std::string_view(data, n), resume)) {
        case SinkAction::Continue:
          t->last_body = std::chrono::steady_clock::now();
          return n;
        case SinkAction::Pause:
          if (!t->executor) {
            // Nothing could resume a transfer that blocks its thread.
            t->sink_paused_blocking = true;
            return CURL_WRITEFUNC_ERROR;
          }
          t->paused = true;
          return CURL_WRITEFUNC_PAUSE;
        case SinkAction::Abort:
          break;
      }
      t->sink_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->received + n > t->request->max_body_bytes) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->received += n;
    t->response.body.append(data, n);
    t->last_body = std::chrono::steady_clock::now();
    return n;
  } catch (...) {
    t->callback_failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
}
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response starts (an interim 1xx answer or a redirect came before).
      t->response.headers.clear();
      t->head_done = false;
      t->head_status = 0;
      const auto blank = line.find(' ');
      if (blank != std::string_view::npos && line.size() >= blank + 4) {
        for (const char c : line.substr(blank + 1, 3)) {
          if (c < '0' || c > '9') break;
          t->head_status = t->head_status * 10 + (c - '0');
        }
      }
      return n;
    }
    const auto body = trim(line);
    if (body.empty()) {
      if (t->head_status >= 200) {
        t->head_done = true;
        t->last_body = std::chrono::steady_clock::now();
        // From now on the watchdog keeps the stall limit, not the head's.
        if (t->watchdog) {
          if (auto self = t->self.lock()) detail::watch_time_limits(self);
        }
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
      auto& last = t->response.headers.back().second;
      last.push_back(' ');
      last.append(body);
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
  } catch (...) {
    t->callback_failed = true;
    return 0;
  }
}

// Blocking transfers: called by libcurl at least once a second while the
// transfer runs. (On a multi handle nothing would call it while the peer is
// silent; the transfer's watchdog timer does this job there.)
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!t->head_done) {
    if (now - t->started >= *t->request->head_timeout) {
      t->head_late = true;
      return 1;
    }
    return 0;
  }
  if (dlnow != t->body_seen) {
    t->body_seen = dlnow;
    t->last_body = now;
  }
  if (t->request->stall_time.count() > 0 && now - t->last_body >= t->request->stall_time) {
    t->body_stalled = true;
    return 1;
  }
  return 0;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpError::Kind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Transfer;
  }
}

HttpError invalid(std::string message) { return HttpError{HttpError::Kind::InvalidRequest, std::move(message)}; }

bool sends_body(std::string_view method, std::string_view body) {
  // A HEAD answer has no body, and libcurl would wait for one after a HEAD
  // sent as an upload.
  if (method == "HEAD") return false;
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

long whole_seconds_at_least_one(std::chrono::milliseconds ms) {
  const auto s = (ms.count() + 999) / 1000;
  return static_cast<long>(std::max<std::int64_t>(1, s));
}


// Idle kept-alive connections the multi handle holds (the cloud, a registry,
// the services the relay forwards to).
constexpr long kMaxIdleConnections = 16;

}  // namespace

namespace detail {

// Runs libcurl's multi interface on one io_context, whose single thread makes
// every call here: curl's sockets are waited on as asio descriptors (that never
// own them) and curl's one timer is a steady_timer. One per io_context, made
// on the first awaited request and ended with the io_context.
class MultiDriver final : public asio::execution_context::service {
 public:
  using key_type = MultiDriver;
  static inline asio::execution_context::id id;

  explicit MultiDriver(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  MultiDriver(const MultiDriver&) = delete;
  MultiDriver& operator=(const MultiDriver&) = delete;
  ~MultiDriver() override { close(); }

  // False when libcurl cannot make the multi handle.
  bool open(const asio::any_io_executor& ex) {
    if (multi_ != nullptr) return true;
    if (closed_) return false;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    executor_.emplace(ex);
    timer_.emplace(ex);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiDriver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiDriver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    return true;
  }

  bool add(const std::shared_ptr<Transfer>& t) {
    CURL* easy = t->easy.get();
    transfers_[easy] = t;
    t->driver = this;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      transfers_.erase(easy);
      t->driver = nullptr;
      return false;
    }
    return true;
  }

  // Takes the transfer off the multi handle and wakes its task. Never from
  // inside a libcurl callback.
  void end(Transfer& t, CURLcode code) {
    if (t.driver != this) return;
    CURL* easy = t.easy.get();
    t.driver = nullptr;
    t.done = true;
    t.code = code;
    curl_multi_remove_handle(multi_, easy);
    if (t.watchdog) t.watchdog->cancel();
    if (t.wake) t.wake->cancel();
    transfers_.erase(easy);  // may drop the last reference to `t`
  }

  void resume(Transfer& t) {
    if (t.driver != this || !t.paused) return;
    t.paused = false;
    // The pause is no stall of the peer's.
    t.last_body = std::chrono::steady_clock::now();
    // libcurl hands the kept chunk to the sink again from in here (which may
    // pause once more) and has the transfer run on by its timer.
    const CURLcode rc = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
    if (rc != CURLE_OK) end(t, rc);
  }

 private:
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex, curl_socket_t s) : descriptor(ex), fd(s) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  void shutdown() override { close(); }

  void close() {
    closed_ = true;
    if (multi_ == nullptr) return;
    // Tasks still waiting are being destroyed with the io_context; their
    // transfers just leave the multi handle.
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, t] : transfers) {
      t->driver = nullptr;
      curl_multi_remove_handle(multi_, easy);
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [fd, w] : watches_) forget(*w);
    watches_.clear();
    timer_.reset();
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void* socketp) {
    static_cast<MultiDriver*>(self)->socket_changed(s, what, socketp);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<MultiDriver*>(self)->timer_changed(timeout_ms);
    return 0;
  }

  void socket_changed(curl_socket_t s, int what, void* socketp) {
    auto it = watches_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches_.end()) {
        forget(*it->second);
        watches_.erase(it);
      }
      return;
    }
    if (it != watches_.end() && socketp == nullptr) {
      // curl knows this number as a new socket: the old one under it was
      // closed without a word.
      forget(*it->second);
      watches_.erase(it);
      it = watches_.end();
    }
    if (it == watches_.end()) {
      auto w = std::make_shared<Watch>(*executor_, s);
      boost::system::error_code ec;
      w->descriptor.assign(s, ec);
      if (ec) {
        log::warn(kLogTarget, "cannot wait on a transfer's socket: {}", ec.message());
        return;
      }
      it = watches_.emplace(s, std::move(w)).first;
      curl_multi_assign(multi_, s, it->second.get());
    }
    it->second->what = what;
    arm(it->second);
  }

  // The socket stays curl's: the descriptor lets go of it without closing it,
  // which also ends its pending waits.
  static void forget(Watch& w) {
    w.gone = true;
    if (w.descriptor.is_open()) (void)w.descriptor.release();
  }

  // A wait per direction curl asks for; each one re-arms itself after curl has
  // had its go (asio re-arms the descriptor per wait, so data curl left
  // unread wakes the next wait at once).
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [this, w](const boost::system::error_code& ec) {
        w->reading = false;
        if (w->gone || ec == asio::error::operation_aborted || (w->what & CURL_POLL_IN) == 0) return;
        act(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
        if (!w->gone) arm(w);
      });
    }
    if ((w->what & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [this, w](const boost::system::error_code& ec) {
        w->writing = false;
        if (w->gone || ec == asio::error::operation_aborted || (w->what & CURL_POLL_OUT) == 0) return;
        act(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
        if (!w->gone) arm(w);
      });
    }
  }

  void timer_changed(long timeout_ms) {
    if (!timer_) return;
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    // Even a time-out of 0 goes through the timer: curl must not be called
    // again from inside its own callback.
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t s, int events) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) {
        curl_multi_remove_handle(multi_, easy);
        continue;
      }
      auto t = it->second;
      end(*t, code);
    }
  }

  CURLM* multi_ = nullptr;
  bool closed_ = false;
  std::optional<asio::any_io_executor> executor_;
  std::optional<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

// The head time limit and the body stall limit of a transfer on a multi
// handle, as one timer set to the next moment one of them could run out.
void watch_time_limits(const std::shared_ptr<Transfer>& t) {
  const HttpRequest& r = *t->request;
  std::chrono::steady_clock::time_point deadline;
  if (!t->head_done) {
    deadline = t->started + *r.head_timeout;
  } else if (r.stall_time.count() > 0) {
    deadline = t->last_body + r.stall_time;
  } else {
    return;
  }
  t->watchdog->expires_at(deadline);
  t->watchdog->async_wait([weak = std::weak_ptr<Transfer>(t)](const boost::system::error_code& ec) {
    auto t = weak.lock();
    if (ec || !t || t->driver == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (!t->head_done) {
      if (now - t->started >= *t->request->head_timeout) {
        t->head_late = true;
        t->driver->end(*t, CURLE_ABORTED_BY_CALLBACK);
        return;
      }
    } else if (t->paused) {
      // A paused body is held back by us, not stalled by the peer.
      t->last_body = now;
    } else if (now - t->last_body >= t->request->stall_time) {
      t->body_stalled = true;
      t->driver->end(*t, CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    watch_time_limits(t);
  });
}

}  // namespace detail

namespace {
// An error when the request cannot go out as written.
std::optional<HttpError> check_request(const HttpRequest& request) {
  if (!is_token(request.method)) return invalid("invalid request method");
  if (request.url.empty() || has_line_break(request.url)) return invalid("invalid request URL");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_line_break(value)) return invalid("invalid request header");
  }
  return std::nullopt;
}

// Headers in the caller's order; libcurl's own "Expect: 100-continue" is
// switched off unless the caller names Expect (it only adds a round trip).
// False when memory ran out.
bool build_header_list(Transfer& t) {
  const HttpRequest& request = *t.request;
  auto append = [&t](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(t.header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)t.header_list.release();
    t.header_list.reset(next);
    return true;
  };
  bool caller_expect = false;
  bool caller_accept = false;
  bool caller_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Expect")) caller_expect = true;
    if (iequals(name, "Accept")) caller_accept = true;
    if (iequals(name, "Content-Type")) caller_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = value.empty() ? name + (request.exact_headers ? ";" : ":") : name + ": " + value;
    if (!append(line)) return false;
  }
  if (!caller_expect && !append("Expect:")) return false;
  if (request.exact_headers) {
    if (!caller_accept && !append("Accept:")) return false;
    if (!caller_content_type && !append("Content-Type:")) return false;
  }
  return true;
}

// Notes whether every option set on a handle took.
struct OptionsSet {
  bool ok = true;
  void operator()(CURLcode rc) { ok = ok && rc == CURLE_OK; }
};

void set_method(CURL* h, const HttpRequest& request, OptionsSet& set) {
  if (request.method == "GET" && request.body.empty()) {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (sends_body(request.method, request.body)) {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    if (request.method != "POST") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  } else {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
}

// Every request has a connect time-out and a stall limit. `driven`: as prepare's.
void set_time_limits(Transfer& t, bool driven, OptionsSet& set) {
  const HttpRequest& request = *t.request;
  CURL* h = t.easy.get();
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count()))));
  if (request.timeout) {
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count()))));
  }
  if (request.head_timeout) {
    // libcurl's own stall limit would count the wait for the head as well.
    t.started = std::chrono::steady_clock::now();
    t.last_body = t.started;
    if (!driven) {
      set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
      set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t));
      set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    }
  } else if (request.stall_time.count() > 0) {
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.stall_bytes_per_second)));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(request.stall_time)));
  }
}

// TLS: always verify the peer and its name. libcurl does not read the
// OpenSSL trust-store variables itself, so they are passed on here.
void set_tls(CURL* h, OptionsSet& set) {
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, file));
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(curl_easy_setopt(h, CURLOPT_CAPATH, dir));
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // The parsed CA store is kept (by the multi handle, or by the handle of a
  // blocking transfer) for an hour, then read again (so a changed system
  // store is taken up without a restart).
  set(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 3600L));
#endif
}

// Sets up `t`'s handle for its request; an error when the request cannot go
// out. `driven`: the transfer runs on a multi handle, whose watchdog timer
// keeps the head time limit and the body stall limit.
std::optional<HttpError> prepare(Transfer& t, bool driven) {
  const HttpRequest& request = *t.request;
  if (auto bad = check_request(request)) return bad;

  t.easy.reset(handle_pool().take());
  if (!t.easy) return HttpError{HttpError::Kind::InvalidRequest, "could not create a transfer handle"};
  CURL* h = t.easy.get();
  if (!build_header_list(t)) return invalid("out of memory");

  OptionsSet set;
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  if (CURLSH* share = curl_share().get()) set(curl_easy_setopt(h, CURLOPT_SHARE, share));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // Header names go out exactly as written; HTTP/2 would lower-case them.
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.get()));
  set_method(h, request, set);
  set_time_limits(t, driven, set);
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L));
  if (request.follow_redirects) set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects));
  set_tls(h, set);
  // No CURLOPT_PROXY: libcurl then takes http_proxy, https_proxy, all_proxy
  // and no_proxy from the environment.

  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  if (!set.ok) return invalid("could not set up the request");
  return std::nullopt;
}

// The outcome of a transfer that libcurl (or one of our limits) ended with `rc`.
HttpResult conclude(Transfer& t, CURLcode rc, const std::string& shown) {
  const HttpRequest& request = *t.request;
  if (rc != CURLE_OK) {
    HttpError err;
    if (t.too_large) {
      err = {HttpError::Kind::Aborted, fmt::format("response body exceeds {} bytes", request.max_body_bytes)};
    } else if (t.sink_stopped) {
      err = {HttpError::Kind::Aborted, "the body sink stopped the transfer"};
    } else if (t.sink_paused_blocking) {
      err = {HttpError::Kind::Aborted, "the body sink paused a blocking transfer"};
    } else if (t.callback_failed) {
      err = {HttpError::Kind::Aborted, "could not store the response"};
    } else if (t.head_late) {
      err = {HttpError::Kind::Timeout, fmt::format("no answer within {} ms", request.head_timeout->count())};
    } else if (t.body_stalled) {
      err = {HttpError::Kind::Timeout, fmt::format("the answer's body stalled for {} ms", request.stall_time.count())};
    } else {
      const std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
      err = {kind_of(rc), detail};
    }
    err.head_received = t.head_done;
    log::debug(kLogTarget, "{} {} failed: {}", request.method, shown, err.message);
    return make_err(std::move(err));
  }

  CURL* h = t.easy.get();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    t.response.effective_url = effective;
  }
  log::debug(kLogTarget, "{} {} answered {}", request.method, shown, t.response.status);
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void ResumeHandle::resume() const {
  auto t = t_.lock();
  if (!t || !t->executor) return;
  // Posted: the sink may ask from inside itself, where libcurl must not be
  // called again, and the caller may be on another thread.
  asio::post(*t->executor, [weak = t_] {
    auto t = weak.lock();
    if (t && t->driver != nullptr) t->driver->resume(*t);
  });
}

HttpClient::HttpClient() { global_init(); }

HttpResult HttpClient::perform(const HttpRequest& request) const {
  Transfer t;
  t.request = &request;
  if (auto bad = prepare(t, false)) return make_err(std::move(*bad));
  const std::string shown = util::redact_url(request.url);
  log::debug(kLogTarget, "{} {}", request.method, shown);
  const CURLcode rc = curl_easy_perform(t.easy.get());
  return conclude(t, rc, shown);
}

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Transfer>();
  t->self = t;
  // `request` lives in this frame, which takes the transfer off the multi
  // handle before it ends.
  t->request = &request;
  t->executor.emplace(ex);
  if (auto bad = prepare(*t, true)) co_return make_err(std::move(*bad));
  auto& driver = asio::use_service<MultiDriver>(asio::query(ex, asio::execution::context));
  if (!driver.open(ex)) co_return make_err(invalid("could not create a multi handle"));
  t->wake.emplace(ex, std::chrono::steady_clock::time_point::max());
  const std::string shown = util::redact_url(request.url);
  log::debug(kLogTarget, "{} {}", request.method, shown);
  if (!driver.add(t)) co_return make_err(invalid("could not start the transfer"));
  // However this frame ends (its task cancelled, its io_context destroyed),
  // the transfer leaves the multi handle with it.
  struct Leave {
    std::shared_ptr<Transfer> t;
    ~Leave() {
      if (t->driver != nullptr) t->driver->end(*t, CURLE_ABORTED_BY_CALLBACK);
    }
  };
  const Leave leave{t};
  if (request.head_timeout) {
    t->watchdog.emplace(ex);
    detail::watch_time_limits(t);
  }
  while (!t->done) {
    boost::system::error_code ec;
    co_await t->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (t->done) break;
    // Woken before the end: the awaiting task was cancelled.
    if (t->driver != nullptr) t->driver->end(*t, CURLE_ABORTED_BY_CALLBACK);
    log::debug(kLogTarget, "{} {} cancelled", request.method, shown);
    co_return make_err(HttpError{HttpError::Kind::Aborted, "the request was cancelled", t->head_done});
  }
  co_return conclude(*t, t->code, shown);
}

}  // namespace tavrine::net
