#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "util/url.hpp"
#include "support/await_in_test.hpp"
#include "support/loopback_http_server.hpp"

namespace test_http_client {

using namespace tavrine;
using namespace std::chrono_literals;
using vqtest::LoopbackHttpServer;
using vqtest::Reply;
using Kind = net::HttpError::Kind;

namespace {

net::HttpRequest post(std::string url, std::string body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Agent-Id", "a-1"}};
  r.body = std::move(body);
  return r;
}

// Every behaviour holds for a blocking transfer and for an awaited one on
// an io_context's multi handle.
enum class Way { Blocking, Awaited };

class HttpClientEitherWay : public ::testing::TestWithParam<Way> {
 protected:
  static net::HttpResult exchange(const net::HttpRequest& r) {
    if (GetParam() == Way::Blocking) return net::HttpClient().perform(r);
    return vqtest::await_in_test(net::HttpClient().send(r));
  }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(, HttpClientEitherWay, ::testing::Values(Way::Blocking, Way::Awaited),
                         [](const auto& info) { return info.param == Way::Blocking ? "Blocking" : "Awaited"; });

TEST_P(HttpClientEitherWay, SendsMethodHeadersAndBodyExactlyAndReadsTheAnswer) {
  LoopbackHttpServer server([](const auto&) {
    return Reply{201, "{\"ok\":true}", {{"X-Answer", "yes"}, {"Content-Type", "application/json"}}};
  });
  // Over 1 KiB, where libcurl would otherwise wait for "100 Continue".
  const std::string body = "{\"k\":\"" + std::string(5000, 'x') + "\"}";
  auto res = exchange(post(server.base_url() + "/a/b?q=1", body));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_EQ(res->header("x-answer"), "yes");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a/b?q=1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("Expect"), nullptr);
  // Our headers go out in order and spelled as written.
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) names.push_back(k);
  const auto ct = std::find(names.begin(), names.end(), "Content-Type");
  ASSERT_NE(ct, names.end());
  ASSERT_GE(names.end() - ct, 3);
  EXPECT_EQ(*(ct + 1), "Accept");
  EXPECT_EQ(*(ct + 2), "Agent-Id");
  EXPECT_EQ(*reqs[0].header("Accept"), "application/json");
}

TEST_P(HttpClientEitherWay, EmptyPostSendsLengthZeroAndGetSendsNoBody) {
  LoopbackHttpServer server([](const auto&) { return Reply{200, ""}; });
  ASSERT_TRUE(exchange(post(server.base_url() + "/p", "")).ok());
  net::HttpRequest get;
  get.url = server.base_url() + "/g";
  ASSERT_TRUE(exchange(get).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_NE(reqs[0].header("Content-Length"), nullptr);
  EXPECT_EQ(*reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("Content-Length"), nullptr);
}

TEST_P(HttpClientEitherWay, GetCarriesABodyWhenGivenOneAndHeadNever) {
  LoopbackHttpServer server([](const auto&) { return Reply{200, ""}; });
  for (const std::string method : {"GET", "HEAD"}) {
    net::HttpRequest r;
    r.method = method;
    r.url = server.base_url() + "/q";
    r.body = "{\"q\":1}";
    ASSERT_TRUE(exchange(r).ok()) << method;
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "{\"q\":1}");
  ASSERT_NE(reqs[0].header("Content-Length"), nullptr);
  EXPECT_EQ(*reqs[0].header("Content-Length"), "7");
  EXPECT_EQ(reqs[1].method, "HEAD");
  EXPECT_EQ(reqs[1].header("Content-Length"), nullptr);
}

TEST_P(HttpClientEitherWay, RedirectsAreFollowedOnlyWhenAsked) {
  LoopbackHttpServer server([](const vqtest::RecordedRequest& r) {
    if (r.target == "/from") return Reply{302, "", {{"Location", "/to"}}};
    return Reply{200, "there"};
  });
  net::HttpRequest req;
  req.url = server.base_url() + "/from";
  auto plain = exchange(req);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/from"});

  req.follow_redirects = true;
  auto followed = exchange(req);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "there");
  EXPECT_EQ(followed->effective_url, server.base_url() + "/to");
  EXPECT_EQ(followed->header("Location"), std::nullopt);  // the last hop's headers only
}

TEST_P(HttpClientEitherWay, APeerThatNeverAnswersEndsTheRequest) {
  LoopbackHttpServer server([](const auto&) { return Reply::hang(); });
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds stall;
  };
  // The whole-exchange time-out, and the stall limit on a request without one.
  for (const Case& c : {Case{"timeout", 300ms, 60s}, Case{"stall", std::nullopt, 1s}}) {
    auto req = post(server.base_url() + "/slow", "{}");
    req.timeout = c.timeout;
    req.stall_time = c.stall;
    auto res = exchange(req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().kind, Kind::Timeout) << c.name << ": " << res.error().message;
  }
}

TEST_P(HttpClientEitherWay, FailuresComeBackAsErrorsOfTheirKind) {
  LoopbackHttpServer closer([](const auto&) { return Reply::close(); });
  struct Case {
    std::string url;
    std::string method;
    Kind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(LoopbackHttpServer::closed_port()) + "/", "GET", Kind::Connect},
      {closer.base_url() + "/", "GET", Kind::Transfer},
      {"ftp://127.0.0.1/x", "GET", Kind::InvalidRequest},
      {"not a url", "GET", Kind::InvalidRequest},
      {closer.base_url() + "/", "GE T", Kind::InvalidRequest},
      {closer.base_url() + "/\r\nX: y", "GET", Kind::InvalidRequest},
  };
  for (const auto& c : cases) {
    net::HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    auto res = exchange(req);
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_EQ(res.error().kind, c.kind) << c.url << ": " << res.error().message;
    EXPECT_FALSE(res.error().message.empty());
  }
  net::HttpRequest bad_header;
  bad_header.url = closer.base_url() + "/";
  bad_header.headers = {{"X-A", "1\r\nInjected: yes"}};
  auto res = exchange(bad_header);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, Kind::InvalidRequest);
}

TEST_P(HttpClientEitherWay, StreamsTheBodyToASinkAndLimitsBufferedBodies) {
  const std::string big(300'000, 'z');
  LoopbackHttpServer server([&](const auto&) { return Reply{200, big}; });
  net::HttpRequest req;
  req.url = server.base_url() + "/big";
  std::string streamed;
  req.body_sink = [&](std::string_view chunk, const net::ResumeHandle&) {
    streamed.append(chunk);
    return net::SinkAction::Continue;
  };
  auto res = exchange(req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(streamed, big);
  EXPECT_TRUE(res->body.empty());

  req.body_sink = [](std::string_view, const net::ResumeHandle&) { return net::SinkAction::Abort; };
  res = exchange(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, Kind::Aborted);

  req.body_sink = nullptr;
  req.max_body_bytes = 1000;
  res = exchange(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, Kind::Aborted);
  EXPECT_EQ(res.error().message, "response body exceeds 1000 bytes");
}

TEST_P(HttpClientEitherWay, HonoursTheProxyVariables) {
  // The server plays the proxy: a proxied request names the whole URL.
  LoopbackHttpServer proxy([](const auto&) { return Reply{200, "via proxy"}; });
  vqtest::ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str());
  {
    vqtest::ScopedEnv no_proxy("no_proxy", nullptr);
    net::HttpRequest req;
    req.url = "http://vq-proxy-test.invalid/path?x=1";
    auto res = exchange(req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, "via proxy");
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://vq-proxy-test.invalid/path?x=1"});
  }
  {
    vqtest::ScopedEnv no_proxy("no_proxy", "vq-proxy-test.invalid");
    net::HttpRequest req;
    req.url = "http://vq-proxy-test.invalid/direct";
    auto res = exchange(req);
    ASSERT_FALSE(res.ok());  // no proxy, and the name does not resolve
    EXPECT_EQ(res.error().kind, Kind::Connect);
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

TEST(HttpClient, RedactUrlDropsQueryAndFragment) {
  EXPECT_EQ(util::redact_url("https://h/p/q?token=abc#f"), "https://h/p/q");
  EXPECT_EQ(util::redact_url("https://user:secret@h:8443/p"), "https://h:8443/p");
}

}  // namespace test_http_client
