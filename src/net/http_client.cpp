#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/http_syntax.hpp"
#include "runtime/blocking.hpp"
#include "util/url.hpp"
#include "util/log.hpp"

namespace tavrine::net {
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

// What every transfer of the process shares: name lookups, TLS sessions and
// open connections, so a request every few seconds to the same host reuses
// one kept-alive connection (or at least resumes its TLS session) instead of
// a new full handshake each time.
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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

// Easy handles kept between transfers: each keeps its parsed CA store (and
// the TLS context built from it), so the CA file is not decoded per request.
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
  static constexpr std::size_t kMaxIdle = 4;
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

struct EasyDeleter {
  void operator()(CURL* h) const { handle_pool().give(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks write into while libcurl runs.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::size_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  bool callback_failed = false;
  // Head time limit and body stall limit (HttpRequest::head_timeout).
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_body;  // the head's arrival, then each body byte
  int head_status = 0;                               // of the head being read
  bool head_done = false;                            // the head of a final (non-1xx) answer arrived
  curl_off_t body_seen = 0;
  bool head_late = false;
  bool body_stalled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (t->request->body_sink) {
      if (!t->request->body_sink(std::string_view(data, n))) {
        t->sink_stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
      t->last_body = std::chrono::steady_clock::now();
      return n;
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

// Called by libcurl at least once a second while the transfer runs.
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

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpClient::HttpClient() { global_init(); }

HttpResult HttpClient::perform(const HttpRequest& request) const {
  if (!is_token(request.method)) return make_err(invalid("invalid request method"));
  if (request.url.empty() || has_line_break(request.url)) return make_err(invalid("invalid request URL"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_line_break(value)) return make_err(invalid("invalid request header"));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(handle_pool().take());
  if (!easy) return make_err(HttpError{HttpError::Kind::InvalidRequest, "could not create a transfer handle"});
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Headers in the caller's order; libcurl's own "Expect: 100-continue" is
  // switched off unless the caller names Expect (it only adds a round trip).
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool caller_expect = false;
  auto append = [&header_list](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  bool caller_accept = false;
  bool caller_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Expect")) caller_expect = true;
    if (iequals(name, "Accept")) caller_accept = true;
    if (iequals(name, "Content-Type")) caller_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = value.empty() ? name + (request.exact_headers ? ";" : ":") : name + ": " + value;
    if (!append(line)) return make_err(invalid("out of memory"));
  }
  if (!caller_expect && !append("Expect:")) return make_err(invalid("out of memory"));
  if (request.exact_headers) {
    if (!caller_accept && !append("Accept:")) return make_err(invalid("out of memory"));
    if (!caller_content_type && !append("Content-Type:")) return make_err(invalid("out of memory"));
  }

  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  if (CURLSH* share = curl_share().get()) set(curl_easy_setopt(h, CURLOPT_SHARE, share));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // Header names go out exactly as written; HTTP/2 would lower-case them.
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));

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

  // Time limits: every request has a connect time-out and a stall limit.
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count()))));
  if (request.timeout) {
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count()))));
  }
  if (request.head_timeout) {
    // libcurl's own stall limit would count the wait for the head as well.
    transfer.started = std::chrono::steady_clock::now();
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  } else if (request.stall_time.count() > 0) {
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.stall_bytes_per_second)));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(request.stall_time)));
  }

  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L));
  if (request.follow_redirects) set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects));

  // TLS: always verify the peer and its name. libcurl does not read the
  // OpenSSL trust-store variables itself, so they are passed on here.
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, file));
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(curl_easy_setopt(h, CURLOPT_CAPATH, dir));
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // The parsed CA store is kept with the handle for an hour, then read again
  // (so a changed system store is taken up without a restart).
  set(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 3600L));
#endif
  // No CURLOPT_PROXY: libcurl then takes http_proxy, https_proxy, all_proxy
  // and no_proxy from the environment.

  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  if (!ok) return make_err(invalid("could not set up the request"));

  const std::string shown = util::redact_url(request.url);
  log::debug(kLogTarget, "{} {}", request.method, shown);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    HttpError err;
    if (transfer.too_large) {
      err = {HttpError::Kind::Aborted, fmt::format("response body exceeds {} bytes", request.max_body_bytes)};
    } else if (transfer.sink_stopped) {
      err = {HttpError::Kind::Aborted, "the body sink stopped the transfer"};
    } else if (transfer.callback_failed) {
      err = {HttpError::Kind::Aborted, "could not store the response"};
    } else if (transfer.head_late) {
      err = {HttpError::Kind::Timeout, fmt::format("no answer within {} ms", request.head_timeout->count())};
    } else if (transfer.body_stalled) {
      err = {HttpError::Kind::Timeout,
             fmt::format("the answer's body stalled for {} ms", request.stall_time.count())};
    } else {
      const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      err = {kind_of(rc), detail};
    }
    err.head_received = transfer.head_done;
    log::debug(kLogTarget, "{} {} failed: {}", request.method, shown, err.message);
    return make_err(std::move(err));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    transfer.response.effective_url = effective;
  }
  log::debug(kLogTarget, "{} {} answered {}", request.method, shown, transfer.response.status);
  return std::move(transfer.response);
}

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  // The job is a named local: g++ 12 destroys a capturing lambda written
  // inside a co_await expression twice.
  auto job = [self = *this, request = std::move(request)]() -> HttpResult { return self.perform(request); };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace tavrine::net
