#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "parts/api.hpp"
#include "parts/system_info.hpp"
#include "support/await_in_test.hpp"
#include "support/fake_device.hpp"
#include "support/loopback_http_server.hpp"

namespace test_api {

// The terminal identity's public key as the configuration file holds it.
static std::string stored_public_key(const std::filesystem::path& config) {
  auto key = tavrine::parts::config::AgentConfig::create(config).get_text("noise_public_key");
  return key ? *key : std::string("<none>");
}

using namespace tavrine;
using namespace std::chrono_literals;
using parts::api::AgentApi;
using parts::config::AgentConfig;
using vqtest::LogCapture;
using vqtest::LogRecord;
using vqtest::LoopbackHttpServer;
using vqtest::Reply;
using Level = log::Level;

namespace {

constexpr const char* kApiTarget = "tavrine::parts::api";

constexpr std::string_view kGoodAnswer =
    R"({"commandAndControlChannel":{"channel":"cc-1","token":"cc-tok"},)"
    R"("lumivexTunnel":{"consumerToken":"lc","producerToken":"lp"},"extra":1})";

struct ApiTest : ::testing::Test {
  vqtest::FakeDevice device;
  std::optional<vqtest::ScopedEnv> path;

  void SetUp() override { path.emplace("PATH", device.bin.c_str()); }

  AgentApi api(const std::string& base, std::chrono::milliseconds timeout = parts::api::kAuthorizeTimeout) const {
    return AgentApi(AgentConfig::create(device.config_path), base, timeout, device.root);
  }
  std::optional<parts::api::AuthorizeResponse> authorize(const std::string& base,
                                                         std::chrono::milliseconds timeout = 30s) const {
    const auto a = api(base, timeout);
    return vqtest::await_in_test(a.authorize());
  }
};

std::string unreachable() { return "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::closed_port()); }

}  // namespace

TEST_F(ApiTest, AuthenticationSendsTheExactBodyAndHeaders) {
  LoopbackHttpServer server([](const auto&) { return Reply(200, std::string(kGoodAnswer)); });
  LogCapture logs({kApiTarget});
  const auto answer = authorize(server.base_url());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->command_and_control_channel.channel, "cc-1");
  EXPECT_EQ(answer->command_and_control_channel.token, "cc-tok");
  EXPECT_EQ(answer->lumivex_tunnel.consumer_token, "lc");
  EXPECT_EQ(answer->lumivex_tunnel.producer_token, "lp");
  EXPECT_FALSE(answer->terminal_tunnel.has_value());
  EXPECT_TRUE(logs.records().empty());

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/agent/authenticate");
  ASSERT_NE(reqs[0].header("Content-Type"), nullptr);
  EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
  ASSERT_NE(reqs[0].header("Accept"), nullptr);
  EXPECT_EQ(*reqs[0].header("Accept"), "application/json");
  // The credentials travel in the body only.
  EXPECT_EQ(reqs[0].header("Agent-Id"), nullptr);
  EXPECT_EQ(reqs[0].header("Agent-Secret"), nullptr);

  const auto machine_id = parts::system_info::compute_machine_id(device.root);
  ASSERT_TRUE(machine_id.ok());
  const std::string expected =
      R"({"agentId":"agent-7","agentSecret":"s3cr)"
      "\xc3\xa9"
      R"(t\"x","agentVersion":"1.0.25","architecture":"armv7","capabilities":["farbridge","terminal"],)"
      R"("deviceInfo":"Linux vq-dev 6.1.0-vq #1 SMP PREEMPT armv7l GNU/Linux\n",)"
      R"("kernelConfig":"CONFIG_ARM=y\nCONFIG_WIREGUARD=m\n# \"quoted\" \\ line\n",)"
      R"("machineId":")" +
      *machine_id + R"(","noisePublicKey":")" + stored_public_key(device.config_path) +
      R"(","operatingSystem":"linux","variant":"base+farbridge+terminal"})";
  EXPECT_EQ(reqs[0].body, expected);
}

TEST_F(ApiTest, MissingUnameOrKernelConfigLeavesEmptyFactsAndADebugLine) {
  struct Case {
    const char* name;
    bool remove_uname;
    bool remove_config;
    std::string device_info;
    std::string kernel_config;
    LogRecord line;
  };
  const Case cases[] = {
      {"no uname", true, false, "", "",
       {Level::Debug, kApiTarget, "Error fetching uname info: could not run uname: No such file or directory"}},
      {"no kernel config", false, true, std::string(vqtest::kUnameAll), "",
       {Level::Debug, kApiTarget, "Kernel config not found"}},
  };
  for (const auto& c : cases) {
    vqtest::FakeDevice dev;
    if (c.remove_uname) std::filesystem::remove(dev.bin / "uname");
    if (c.remove_config) std::filesystem::remove(dev.root / "boot/config-6.1.0-vq");
    vqtest::ScopedEnv p("PATH", dev.bin.c_str());
    LogCapture logs({kApiTarget});
    const AgentApi a(AgentConfig::create(dev.config_path), "http://unused.invalid", 30s, dev.root);
    const auto body = a.authentication_body();
    EXPECT_EQ(body["deviceInfo"], c.device_info) << c.name;
    EXPECT_EQ(body["kernelConfig"], c.kernel_config) << c.name;
    EXPECT_EQ(logs.records(), std::vector<LogRecord>{c.line}) << c.name;
    // Nothing else changes: same members, same order, the terminal key stored in the file.
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "agentSecret", "agentVersion", "architecture", "capabilities",
                                              "deviceInfo", "kernelConfig", "machineId", "noisePublicKey", "operatingSystem",
                                              "variant"}))
        << c.name;
    EXPECT_EQ(body["noisePublicKey"], stored_public_key(dev.config_path)) << c.name;
  }
}

// Every authentication runs `uname` twice, also when the other facts are kept between calls,
// and sends the same body as long as nothing changed; a changed fact shows at the next call.
TEST_F(ApiTest, EachAuthenticationRunsUnameAndSendsTheCurrentFacts) {
  const auto runs = device.tree.path / "uname-runs";
  device.tree.write("bin/uname",
                    "#!/bin/sh\necho \"$1\" >> '" + runs.string() +
                        "'\ncase \"$1\" in\n  -a) printf '%s\\n' 'Linux vq-dev 6.1.0-vq #1 SMP PREEMPT armv7l GNU/Linux' ;;\n"
                        "  -r) printf '%s\\n' '6.1.0-vq' ;;\nesac\n",
                    true);
  device.tree.write("root/sys/devices/system/cpu/online", "0-1\n");
  LoopbackHttpServer server([](const auto&) { return Reply(200, std::string(kGoodAnswer)); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(authorize(server.base_url()).has_value());
  device.tree.write("root/etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  device.tree.write("root/boot/config-6.1.0-vq", "CONFIG_CHANGED=y\n");
  ASSERT_TRUE(authorize(server.base_url()).has_value());

  std::ifstream in(runs);
  const std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ran, "-a\n-r\n-a\n-r\n-a\n-r\n-a\n-r\n");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[2].body, reqs[0].body);
  const auto last = nlohmann::json::parse(reqs[3].body);
  EXPECT_EQ(last["machineId"], *parts::system_info::compute_machine_id(device.root));
  EXPECT_NE(last["machineId"], nlohmann::json::parse(reqs[0].body)["machineId"]);
  EXPECT_EQ(last["kernelConfig"], "CONFIG_CHANGED=y\n");
  EXPECT_EQ(last["noisePublicKey"], stored_public_key(device.config_path));
}

TEST_F(ApiTest, AuthenticationFailureTable) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<LogRecord> line;  // nothing: no line at all
    bool message_is_prefix = false;
  };
  Reply next;
  LoopbackHttpServer server([&](const auto&) { return next; });
  const std::string dest = server.base_url();
  const std::string e2 = "VQR-E10002 - Unhandled/unknown authentication error.";
  const Case cases[] = {
      {"200 without lumivexTunnel",
       Reply(200, R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"),
       LogRecord{Level::Error, kApiTarget, e2 + ". Could not decode authenticate response body: missing field `lumivexTunnel`"}},
      {"200 with a token of the wrong type",
       Reply(200, R"({"commandAndControlChannel":{"channel":"c","token":5},"lumivexTunnel":{"consumerToken":"a","producerToken":"b"}})"),
       LogRecord{Level::Error, kApiTarget,
                 e2 + ". Could not decode authenticate response body: invalid type of `token` in `commandAndControlChannel`: expected text"}},
      {"200 not JSON", Reply(200, "<html>"),
       LogRecord{Level::Error, kApiTarget, e2 + ". Could not decode authenticate response body: "}, true},
      {"200 not UTF-8", Reply(200, "{\"a\":\"\xff\"}"),
       LogRecord{Level::Error, kApiTarget, e2 + ". Could not decode authenticate response body: the body is not valid UTF-8"}},
      {"401 with a message", Reply(401, R"({"message":"Invalid agent credentials"})"),
       LogRecord{Level::Debug, kApiTarget, "Error: Invalid agent credentials"}},
      {"401 without a message", Reply(401, R"({"error":"x"})"),
       LogRecord{Level::Debug, kApiTarget, "Error: 401 with an undecodable body: missing field `message`"}},
      {"401 not JSON", Reply(401, "denied"),
       LogRecord{Level::Debug, kApiTarget, "Error: 401 with an undecodable body: "}, true},
      {"204", Reply(204, ""), LogRecord{Level::Debug, kApiTarget, "Error: 204, " + e2 + ". Dest: " + dest}},
      {"201 with a good body", Reply(201, std::string(kGoodAnswer)),
       LogRecord{Level::Debug, kApiTarget, "Error: 201, " + e2 + ". Dest: " + dest}},
      {"500", Reply(500, "oops"), LogRecord{Level::Debug, kApiTarget, "Error: 500, " + e2 + ". Dest: " + dest}},
      {"connection closed without an answer", Reply::close(), std::nullopt},
  };
  for (const auto& c : cases) {
    next = c.reply;
    LogCapture logs({kApiTarget});
    EXPECT_FALSE(authorize(dest).has_value()) << c.name;
    const auto records = logs.records();
    if (!c.line) {
      EXPECT_TRUE(records.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, c.line->level) << c.name;
    if (c.message_is_prefix) {
      EXPECT_EQ(records[0].message.rfind(c.line->message, 0), 0u) << c.name << ": " << records[0].message;
      EXPECT_GT(records[0].message.size(), c.line->message.size()) << c.name;
    } else {
      EXPECT_EQ(records[0].message, c.line->message) << c.name;
    }
  }
}

TEST_F(ApiTest, AnUnreachableOrSilentCloudGivesNothingAndNoLine) {
  LoopbackHttpServer silent([](const auto&) { return Reply::hang(); });
  LogCapture logs({kApiTarget});
  EXPECT_FALSE(authorize(unreachable()).has_value());
  // The 30 s limit, shortened for the test: the silent cloud is given up on.
  EXPECT_FALSE(authorize(silent.base_url(), 700ms).has_value());
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_TRUE(logs.records().empty());
}

TEST(AuthorizeResponseDecoding, TerminalTunnelIsOptionalAndCheckedWhenPresent) {
  const std::string head =
      R"({"commandAndControlChannel":{"channel":"c","token":"t"},"lumivexTunnel":{"consumerToken":"a","producerToken":"b"})";
  auto absent = parts::api::decode_authorize_response(head + "}");
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->terminal_tunnel);

  auto null = parts::api::decode_authorize_response(head + R"(,"terminalTunnel":null})");
  ASSERT_TRUE(null.ok()) << null.error();
  EXPECT_FALSE(null->terminal_tunnel);

  auto full = parts::api::decode_authorize_response(
      head + R"(,"terminalTunnel":{"requestsChannel":"rq","requestsToken":"rt","responsesChannel":null,)"
             R"("responsesToken":"st","consumeWsUrl":"wss://c","unknown":[1]}})");
  ASSERT_TRUE(full.ok()) << full.error();
  ASSERT_TRUE(full->terminal_tunnel);
  EXPECT_EQ(full->terminal_tunnel->requests_channel, "rq");
  EXPECT_EQ(full->terminal_tunnel->requests_token, "rt");
  EXPECT_EQ(full->terminal_tunnel->responses_channel, std::nullopt);
  EXPECT_EQ(full->terminal_tunnel->responses_token, "st");
  EXPECT_EQ(full->terminal_tunnel->consume_ws_url, "wss://c");
  EXPECT_EQ(full->terminal_tunnel->produce_ws_url, std::nullopt);

  auto no_token = parts::api::decode_authorize_response(head + R"(,"terminalTunnel":{"responsesToken":"st"}})");
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error(), "missing field `requestsToken` in `terminalTunnel`");
  EXPECT_FALSE(parts::api::decode_authorize_response(head + R"(,"terminalTunnel":"x"})").ok());
  EXPECT_FALSE(parts::api::decode_authorize_response("[]").ok());
}

TEST_F(ApiTest, DeviceProgramsTable) {
  Reply next;
  LoopbackHttpServer server([&](const auto&) { return next; });
  const std::string e2 = "VQR-E10002 - Unhandled/unknown authentication error.";
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::size_t> programs;  // nothing: the call gives nothing
    std::optional<std::string> line;      // the error line, when one is written
  };
  const Case cases[] = {
      {"two programs", Reply(200, R"({"programs":[{"id":"p1","name":"One","hardRealtime":true},{"id":"p2","name":"Two","hardRealtime":null,"x":1}]})"), 2, std::nullopt},
      {"empty list", Reply(200, R"({"programs":[]})"), 0, std::nullopt},
      {"a program without name", Reply(200, R"({"programs":[{"id":"p1"}]})"), std::nullopt,
       e2 + ". Could not decode programs response body: missing field `name` in `programs[0]`"},
      {"no programs member", Reply(200, R"({})"), std::nullopt,
       e2 + ". Could not decode programs response body: missing field `programs`"},
      {"401 with a message", Reply(401, R"({"message":"bad secret"})"), std::nullopt, "Error: bad secret"},
      {"401 undecodable", Reply(401, R"({})"), std::nullopt, "Error: 401 with an undecodable body: missing field `message`"},
      {"404", Reply(404, "nope"), std::nullopt, "Error: " + e2},
      {"no answer", Reply::close(), std::nullopt, "Error: " + e2},
  };
  for (const auto& c : cases) {
    next = c.reply;
    LogCapture logs({kApiTarget});
    const auto a = api(server.base_url());
    const auto programs = vqtest::await_in_test(a.get_device_programs());
    ASSERT_EQ(programs.has_value(), c.programs.has_value()) << c.name;
    if (programs) {
      EXPECT_EQ(programs->size(), *c.programs) << c.name;
    }
    const auto records = logs.records();
    if (c.line) {
      EXPECT_EQ(records, (std::vector<LogRecord>{{Level::Error, kApiTarget, *c.line}})) << c.name;
    } else {
      EXPECT_TRUE(records.empty()) << c.name;
    }
  }
  const auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/agent/authenticated/programs");
  ASSERT_NE(reqs[0].header("Agent-Id"), nullptr);
  EXPECT_EQ(*reqs[0].header("Agent-Id"), "agent-7");
  ASSERT_NE(reqs[0].header("Agent-Secret"), nullptr);
  EXPECT_EQ(*reqs[0].header("Agent-Secret"), "s3cr\xc3\xa9t\"x");
  EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(*reqs[0].header("Accept"), "application/json");
  EXPECT_TRUE(reqs[0].body.empty());

  const auto first = parts::api::decode_device_programs_response(
      R"({"programs":[{"id":"p1","name":"One","hardRealtime":true},{"id":"p2","name":"Two","hardRealtime":null}]})");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0].id, "p1");
  EXPECT_EQ((*first)[0].hard_realtime, true);
  EXPECT_EQ((*first)[1].name, "Two");
  EXPECT_EQ((*first)[1].hard_realtime, std::nullopt);
}

TEST_F(ApiTest, RelayChangeNotice) {
  Reply next;
  LoopbackHttpServer server([&](const auto&) { return next; });
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string error;
    std::vector<LogRecord> lines;
  };
  const Case cases[] = {
      {"200", Reply(200, ""), true, "",
       {{Level::Info, kApiTarget, "Informed cloud that the latest relay configuration requests have been met."}}},
      {"500", Reply(500, "x"), false, "Could not notify API of completion of relay changes",
       {{Level::Error, kApiTarget, "VQR-E10002 - Unhandled/unknown authentication error."}}},
  };
  for (const auto& c : cases) {
    next = c.reply;
    LogCapture logs({kApiTarget});
    const auto a = api(server.base_url());
    const auto r = vqtest::await_in_test(a.notify_relay_changes_completed());
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(logs.records(), c.lines) << c.name;
  }
  const auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/agent/authenticated/relays/notify-associated-relay-changes-are-completed");
  EXPECT_EQ(reqs[0].body, "");
  ASSERT_NE(reqs[0].header("Agent-Id"), nullptr);

  LogCapture logs({kApiTarget});
  const auto a = api(unreachable());
  const auto r = vqtest::await_in_test(a.notify_relay_changes_completed());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), "Could not notify API of completion of relay changes");
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace test_api
