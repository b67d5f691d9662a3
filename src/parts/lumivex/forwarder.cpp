#include "parts/lumivex/forwarder.hpp"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// spawned onto another executor here (the frame's own operator new and
// delete are used; the warning comes from inlining across them).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cctype>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/escape.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace tavrine::parts::lumivex {

namespace asio = boost::asio;

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct UrlParts {
  std::string scheme, host, port, url;
  bool has_user = false;
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The URL as libcurl reads it, or nothing when libcurl refuses it.
std::optional<UrlParts> parse_curl_url(const std::string& text) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto url = part(u.get(), CURLUPART_URL);
  if (!scheme || !host || !port || !url) return std::nullopt;
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  p.port = *port;
  p.url = *url;
  p.has_user = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value() ||
               part(u.get(), CURLUPART_OPTIONS).has_value();
  return p;
}

// What the slots are counted by: scheme, host and port.
std::string origin_key(const std::string& url) {
  auto p = parse_curl_url(url);
  return p ? p->scheme + "://" + p->host + ":" + p->port : url;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

bool skipped_header(std::string_view name) {
  const std::string n = lower(std::string(name));
  // Host, the connection's own headers and the body's framing are libcurl's
  // to write; a length from outside could desynchronise the service's parser.
  return n == "host" || n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "content-length";
}

bool has_control_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// What `n` body bytes add to the wrapped answer: Base64 twice, 16/9, rounded up.
std::size_t wrapped_body_share(std::size_t n) { return (n * 16 + 8) / 9; }

TunnelResponse failure(const std::string& request_id, std::uint16_t status) {
  TunnelResponse r;
  r.request_id = request_id;
  r.status = status;
  return r;
}

}  // namespace

std::string printable(std::string_view text) { return util::escape_text(text, util::kHexEscapes); }

Forwarder::Forwarder(ForwardLimits limits, std::size_t answer_budget)
    : limits_(limits),
      pool_(limits.in_flight, runtime::kBlockingIdleRetire),
      budget_(AnswerBudget::create(answer_budget)),
      slots_(ForwardSlots::create(limits.in_flight, limits.per_target)) {}
Forwarder::~Forwarder() = default;

asio::awaitable<net::HttpResult> Forwarder::send(net::HttpRequest request) { return client_.send(std::move(request)); }

Result<std::string, TargetError> target_url(std::string_view forward_url, std::string_view path) {
  std::string_view base = forward_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string joined = std::string(base) + std::string(path);
  if (has_control_break(joined)) return make_err(TargetError{false, "the target URL holds a line break or NUL"});
  auto origin = parse_curl_url(std::string(forward_url));
  if (!origin) return make_err(TargetError{false, "forward_url is no valid URL"});
  auto target = parse_curl_url(joined);
  if (!target) return make_err(TargetError{false, "the target URL is no valid URL"});
  // libcurl is given its own spelling of the URL; it must read it back the same.
  auto again = parse_curl_url(target->url);
  if (target->has_user || !same_origin(*origin, *target) || !again || again->has_user ||
      !same_origin(*origin, *again))
    return make_err(TargetError{true, "the path leaves the service named by forward_url"});
  return std::move(target->url);
}

std::optional<std::string> normalized_method(std::string_view method) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return std::nullopt;
  std::string m(method);
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return m;
}

namespace {

// The service's request for a tunnel request, or the answer that refuses it
// (logged). The body is decoded before the target and the headers are looked
// at: a bad encoding is the cloud's error (400) whatever else the request holds.
std::variant<net::HttpRequest, TunnelResponse> service_request(const ForwardedRequest& request,
                                                               const ForwardLimits& limits) {
  const std::string& id = request.request_id;
  auto method = normalized_method(request.method);
  if (!method) return failure(id, 400);
  net::HttpRequest http;
  if (request.body) {
    auto decoded = util::base64_decode_checked(*request.body);
    if (!decoded) {
      log::warn(kLogTarget, "Lumivex tunnel: bad body encoding for {}: {}", printable(id), decoded.error());
      return failure(id, 400);
    }
    http.body = std::move(decoded).value();
  }
  auto target = target_url(request.forward_url, request.path);
  if (!target) {
    if (target.error().other_host) {
      log::warn(kLogTarget, "Lumivex tunnel: refused request {}: {}", printable(id), target.error().message);
      return failure(id, 400);
    }
    log::error(kLogTarget, "Lumivex tunnel: forward failed for {}: {}", printable(id), target.error().message);
    return failure(id, 502);
  }
  http.url = std::move(target).value();
  http.method = *method;
  http.exact_headers = true;
  http.head_timeout = limits.head_timeout;
  http.stall_time = limits.body_stall;
  for (const auto& [name, value] : request.headers) {
    if (skipped_header(name)) continue;
    if (has_control_break(name) || has_control_break(value)) {
      log::error(kLogTarget, "Lumivex tunnel: forward failed for {}: header {} holds a line break or NUL",
                 printable(id), printable(name));
      return failure(id, 502);
    }
    http.headers.emplace_back(name, value);
  }
  return http;
}

// What the service answered, as the answer to the cloud will carry it.
struct ServiceAnswer {
  TunnelResponse answer;
  std::vector<std::string> body_blocks;
  std::size_t body_bytes = 0;
  // The bytes received when the body outgrew the limit; 0: it did not.
  std::size_t too_large_at = 0;
  // The target's slot, held until the answer is handed to the writer.
  ForwardSlots::Permit permit;
};

// Sends the request to the service once its target has a free slot. The
// answer's bytes are counted in `lease` from the first body byte on.
asio::awaitable<ServiceAnswer> ask_service(net::HttpRequest http, const std::string& id, Forwarder& forwarder,
                                           AnswerBudget::Lease& lease) {
  ServiceAnswer out;
  out.answer = failure(id, 502);
  auto slot = forwarder.slots().acquire(origin_key(http.url));
  out.permit = co_await std::move(slot);
  // The body goes to a sink of our own so that an answer that can no
  // longer fit the limit stops at once instead of being held whole, and so
  // that it is kept in blocks that are freed one by one while the answer
  // is built.
  struct BodyState {
    std::vector<std::string> blocks;
    std::size_t received = 0;
    bool too_large = false;
    AnswerBudget::Lease lease;
  };
  auto state = std::make_shared<BodyState>();
  state->lease = std::move(lease);
  http.body_sink = [state](std::string_view chunk, const net::ResumeHandle& resume) {
    if (state->received + chunk.size() > kMaxResponseBody) {
      state->received += chunk.size();
      state->too_large = true;
      return net::SinkAction::Abort;
    }
    // Budget for what these bytes take once Base64-encoded twice. Without
    // room the transfer pauses, which holds the service back through TCP,
    // and the same bytes come again once an answer has given bytes back.
    auto on_room = [resume] { resume.resume(); };
    if (!state->lease.try_grow(wrapped_body_share(chunk.size()), std::move(on_room))) return net::SinkAction::Pause;
    state->received += chunk.size();
    while (!chunk.empty()) {
      if (state->blocks.empty() || state->blocks.back().size() >= kBodyBlock) {
        state->blocks.emplace_back();
        if (state->blocks.size() > 1) state->blocks.back().reserve(kBodyBlock);
      }
      auto& block = state->blocks.back();
      const std::size_t n = std::min(chunk.size(), kBodyBlock - block.size());
      block.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
    }
    return net::SinkAction::Continue;
  };
  auto op = forwarder.send(std::move(http));
  auto result = co_await std::move(op);
  lease = std::move(state->lease);
  if (!result) {
    if (state->too_large) {
      out.too_large_at = state->received;
    } else if (result.error().head_received) {
      log::error(kLogTarget, "Lumivex tunnel: failed to read response body for {}: {}", printable(id),
                 printable(result.error().message));
    } else {
      log::error(kLogTarget, "Lumivex tunnel: forward failed for {}: {}", printable(id),
                 printable(result.error().message));
    }
    out.answer = failure(id, 502);
  } else {
    auto& response = result.value();
    out.answer.status = static_cast<std::uint16_t>(std::clamp(response.status, 0, 65535));
    out.answer.header_pairs.emplace();
    for (auto& [name, value] : response.headers) {
      if (!is_visible_header_value(value)) continue;
      std::string n = lower(name);
      out.answer.headers[n] = value;
      out.answer.header_pairs->emplace_back(std::move(n), std::move(value));
    }
    out.body_blocks = std::move(state->blocks);
    out.body_bytes = state->received;
    log::debug(kLogTarget, "Lumivex tunnel: response {} for request_id={}", out.answer.status, printable(id));
  }
  state->blocks.clear();
  co_return std::move(out);
}

// Wraps the answer for the producer and hands it to the writer; an answer
// over the limit is never built, and a 502 goes in its place.
asio::awaitable<void> send_answer(ServiceAnswer& fetched, const std::string& id, AnswerBudget::Lease& lease,
                                  WriterQueue::Sender& sender, Forwarder& forwarder) {
  std::string wrapped;
  std::size_t wrapped_size = 0;
  if (fetched.too_large_at > 0) {
    // What the answer would at least have taken had the body been read whole.
    wrapped_size = wrapped_size_for_body(id, 200, fetched.too_large_at);
  } else {
    // The size is known before the text is built.
    wrapped_size = wrapped_response_size(fetched.answer, fetched.body_bytes, id);
    if (wrapped_size <= kMaxWrappedResponse) {
      lease.settle(wrapped_size);
      if (fetched.body_bytes > kBuildOffRuntime) {
        auto build = [&fetched, &id] { return wrap_response_for_pulsar(fetched.answer, fetched.body_blocks, id); };
        auto op = forwarder.run(std::move(build));
        wrapped = co_await std::move(op);
      } else {
        wrapped = wrap_response_for_pulsar(fetched.answer, fetched.body_blocks, id);
      }
    }
    fetched.body_blocks.clear();
  }
  if (wrapped_size > kMaxWrappedResponse) {
    log::error(kLogTarget, "Lumivex tunnel: response too large ({} bytes, limit {}) for {}, sending 502", wrapped_size,
               kMaxWrappedResponse, printable(id));
    wrapped = std::string();
    fetched.body_blocks.clear();
    auto replacement = wrap_for_pulsar(TunnelMessage(failure(id, 502)), id);
    lease.settle(replacement.size());
    auto put = sender.put(std::move(replacement), std::move(lease));
    (void)co_await std::move(put);
    co_return;
  }
  log::info(kLogTarget, "Lumivex tunnel: sending response for {} ({} bytes)", printable(id), wrapped_size);
  auto put = sender.put(std::move(wrapped), std::move(lease));
  auto sent = co_await std::move(put);
  if (!sent) {
    log::error(kLogTarget, "Lumivex tunnel: failed to send response for {}: {}", printable(id), sent.error());
  } else {
    log::info(kLogTarget, "Lumivex tunnel: response sent for {} ({} bytes)", printable(id), wrapped_size);
  }
}

}  // namespace

asio::awaitable<void> handle_forwarded_request(ForwardedRequest request, WriterQueue::Sender sender,
                                               std::shared_ptr<Forwarder> forwarder) {
  const std::string& id = request.request_id;
  std::string_view base = request.forward_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string shown_url = util::redact_url(std::string(base) + request.path);
  log::debug(kLogTarget, "Lumivex tunnel: forwarding {} {} (request_id={})", printable(request.method),
             printable(shown_url), printable(id));

  auto prepared = service_request(request, forwarder->limits());
  request.headers.clear();
  request.body.reset();

  // What the answer holds of the answer budget, from the service's first body
  // byte until the writer has sent it.
  AnswerBudget::Lease lease = forwarder->budget().open();
  ServiceAnswer fetched;
  if (auto* refusal = std::get_if<TunnelResponse>(&prepared)) {
    fetched.answer = std::move(*refusal);
  } else {
    auto op = ask_service(std::move(std::get<net::HttpRequest>(prepared)), id, *forwarder, lease);
    fetched = co_await std::move(op);
  }
  auto done = send_answer(fetched, id, lease, sender, *forwarder);
  co_await std::move(done);
}

}  // namespace tavrine::parts::lumivex
