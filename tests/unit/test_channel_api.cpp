#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "channel_test_support.hpp"
#include "core/config.hpp"

namespace test_channel_api {

using namespace tavrine;
using channel_manager::api::ChannelApiClient;
using channel_manager::api_response::ChannelGrant;
using channel_test::LogCapture;
using channel_test::TempDir;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Answers every HTTP request with one fixed answer and remembers the last request.
class OneAnswerServer {
 public:
  OneAnswerServer(int status, std::string body)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), status_(status), body_(std::move(body)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) continue;
        {
          std::lock_guard l(m_);
          target_ = std::string(req.target());
          headers_.clear();
          for (const auto& f : req) headers_[std::string(f.name_string())] = std::string(f.value());
        }
        http::response<http::string_body> res{static_cast<http::status>(status_), 11};
        res.body() = body_;
        res.prepare_payload();
        http::write(s, res, ec);
      }
    });
  }
  ~OneAnswerServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string target() const {
    std::lock_guard l(m_);
    return target_;
  }
  std::map<std::string, std::string> headers() const {
    std::lock_guard l(m_);
    return headers_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int status_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::string target_;
  std::map<std::string, std::string> headers_;
};

parts::config::AgentConfig config_in(const TempDir& tmp) {
  const auto path = tmp.path() / "default.yml";
  channel_test::write_file(path, "agent_id: agent-7\nagent_secret: s3cret-value\n");
  return parts::config::AgentConfig::create(path);
}

std::optional<std::vector<ChannelGrant>> fetch(ChannelApiClient& client) {
  std::optional<std::vector<ChannelGrant>> out;
  channel_test::run_async([&]() -> asio::awaitable<void> { out = co_await client.get_channel_grants(); }());
  return out;
}

}  // namespace

TEST(ChannelApiClient, SendsItsHeadersAndDecodesGrants) {
  TempDir tmp;
  OneAnswerServer server(203, R"([{"url":"wss://h/x?token=t","channelName":"program-log-channel-p1",)"
                              R"("channelType":{"type":"program-log-channel","programId":"p1"}}])");
  ChannelApiClient client(config_in(tmp), server.base_url());
  auto grants = fetch(client);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->at(0).channel_type.program_id, "p1");
  EXPECT_EQ(server.target(), "/agent/authenticated/web-socket-channels");
  const auto h = server.headers();
  EXPECT_EQ(h.at("Accept"), "application/json");
  EXPECT_EQ(h.at("Agent-ID"), "agent-7");
  EXPECT_EQ(h.at("Agent-Secret"), "s3cret-value");
}

TEST(ChannelApiClient, FailuresAreLoggedAndGiveNothing) {
  struct Case {
    int status;
    std::string body;
    std::string logged;  // the start of the error line
  } cases[] = {
      {401, "nope", "Get channel grants API call failed with status 401 Unauthorized: Response body: nope"},
      {500, "", "Get channel grants API call failed with status 500 Internal Server Error: Response body: "},
      {200, "{\"url\":1}", "Failed to deserialize response: "},
      {200, "[[\"u\",\"n\"]]", "Failed to deserialize response: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    OneAnswerServer server(c.status, c.body);
    ChannelApiClient client(config_in(tmp), server.base_url());
    LogCapture logs{std::string(channel_manager::api::kLogTarget)};
    EXPECT_FALSE(fetch(client)) << c.status;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << logs.dump();
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message.rfind(c.logged, 0), 0u) << records[0].message;
    EXPECT_EQ(records[0].message.find("s3cret"), std::string::npos);
  }
  // Nobody listening.
  TempDir tmp;
  ChannelApiClient client(config_in(tmp), "http://127.0.0.1:1");
  LogCapture logs{std::string(channel_manager::api::kLogTarget)};
  EXPECT_FALSE(fetch(client));
  EXPECT_EQ(logs.count_containing("Failed to send request: "), 1) << logs.dump();
}

// The start-up entry point over the real grant client.
TEST(ChannelApiClient, StartChannelManagerReportsTheOutcome) {
  struct Case {
    int status;
    const char* body;
    log::Level level;
    const char* line;
  } cases[] = {
      {200, "[]", log::Level::Info, "Channel manager initialized successfully."},
      {401, "no", log::Level::Error,
       "Failed to initialize channel manager: NoGrants(\"Failed to retrieve channel grants during initialisation. "
       "The API returned no data.\")"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    OneAnswerServer server(c.status, c.body);
    const auto config_path = tmp.path() / "default.yml";
    channel_test::write_file(config_path, "agent_id: agent-7\nagent_secret: s3cret-value\n");
    channel_manager::manager::ChannelManagerStartOptions options;
    options.config_path = config_path;
    options.api_base_url = server.base_url();
    options.manager.log_positions_dir = tmp.path() / "lp";
    options.manager.keep_alive_wait = std::chrono::hours(1);
    LogCapture logs{std::string(channel_manager::manager::kStartLogTarget)};
    channel_test::run_async([&]() -> asio::awaitable<void> {
      auto flag = runtime::make_shared_guarded<parts::cc::cc_global::LogRefresh>(
          parts::cc::cc_global::LogRefresh::UpToDate);
      auto manager = co_await channel_manager::manager::start_channel_manager(flag, options);
      EXPECT_TRUE(manager);
    }());
    EXPECT_TRUE(logs.has(c.level, c.line)) << logs.dump();
  }
}

}  // namespace test_channel_api
