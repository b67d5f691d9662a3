#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/hmac.h>

#include "parts/terminal/cap.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace test_terminal_cap {

namespace fs = std::filesystem;
using tavrine::parts::terminal_cap::derive_key;
using tavrine::parts::terminal_cap::HmacCapVerifier;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret = "secret-e2e-0001";

std::string b64u(std::string_view s) { return tavrine::util::base64url_encode_nopad(s); }

std::string sign(const std::string& signed_part, const std::string& secret = kSecret) {
  const std::string key = derive_key(secret);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
       signed_part.size(), mac, &len);
  return signed_part + "." + b64u(std::string(reinterpret_cast<char*>(mac), len));
}

std::string token(const std::string& claims_json, const std::string& header = b64u(R"({"alg":"HS256"})")) {
  return sign(header + "." + b64u(claims_json));
}

std::string claims(const std::string& sid, const std::string& exp, const std::string& jti = "\"j1\"",
                   const std::string& svc = "\"terminal\"") {
  return "{\"svc\":" + svc + ",\"exp\":" + exp + ",\"sid\":\"" + sid + "\",\"jti\":" + jti + "}";
}

edge_terminal::ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Clock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kNow);
  HmacCapVerifier::ClockFn fn() const {
    return [n = now] { return n->load(); };
  }
};

struct TempDir {
  fs::path dir;
  TempDir() {
    char tmpl[] = "/tmp/vq-cap-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir); }
  fs::path file() const { return dir / "used_capability_tokens"; }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(TerminalCap, KeyIsHkdfSha256OfTheSecretWithTheLabel) {
  // RFC 5869 HKDF-SHA256, no salt, info "velquor-cap-token1", computed with python3-cryptography.
  const std::string key = derive_key("secret-e2e-0001");
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : key) hex += {kDigits[c >> 4], kDigits[c & 15]};
  EXPECT_EQ(hex, "634f14493f8b8d765dab03bf84a363476b7da8b6f3deb53d86e66ddcbb8506e6");
  EXPECT_NE(derive_key("a"), derive_key("b"));
  EXPECT_EQ(derive_key(""), derive_key(""));
}

TEST(TerminalCap, ChecksTable) {
  const std::string future = std::to_string(kNow + 60);
  const std::string good = token(claims("s1", future));
  std::string flipped = good;
  flipped[good.find('.') + 3] = flipped[good.find('.') + 3] == 'A' ? 'B' : 'A';
  // The check a refused token fails, as the debug line names it ("" for accepted tokens).
  struct Case {
    const char* name;
    std::string token;
    std::string failed;
  } cases[] = {
      {"valid", good, ""},
      {"exp one second ahead", token(claims("s1", std::to_string(kNow + 1), "\"j2\"")), ""},
      {"exp now", token(claims("s1", std::to_string(kNow), "\"j3\"")), "exp"},
      {"exp past", token(claims("s1", std::to_string(kNow - 1), "\"j4\"")), "exp"},
      {"exp fraction", token(claims("s1", future + ".0", "\"j5\"")), "exp"},
      {"exp exponent", token(claims("s1", "1.9e9", "\"j6\"")), "exp"},
      {"exp string", token(claims("s1", "\"" + future + "\"", "\"j7\"")), "exp"},
      {"exp above int64", token(claims("s1", "9223372036854775808", "\"j8\"")), "exp"},
      {"exp int64 max", token(claims("s1", "9223372036854775807", "\"j9\"")), ""},
      {"other sid", token(claims("s2", future, "\"j10\"")), "sid"},
      {"svc other", token(claims("s1", future, "\"j11\"", "\"shell\"")), "svc"},
      {"svc missing", token("{\"exp\":" + future + ",\"sid\":\"s1\",\"jti\":\"j12\"}"), "svc"},
      {"jti missing", token("{\"svc\":\"terminal\",\"exp\":" + future + ",\"sid\":\"s1\"}"), "jti"},
      {"jti number", token(claims("s1", future, "13")), "jti"},
      {"four parts", token(claims("s1", future, "\"j14\"")) + ".x", "not three parts"},
      {"two parts", b64u("{}") + "." + b64u(claims("s1", future, "\"j15\"")), "not three parts"},
      {"padding", token(claims("s1", future, "\"j16\"")) + "=", "signature encoding"},
      {"changed character", flipped, "signature"},
      {"other secret", sign(b64u("{}") + "." + b64u(claims("s1", future, "\"j17\"")), "another"), "signature"},
      {"payload not JSON", sign(b64u("{}") + "." + b64u("not json")), "payload JSON"},
      {"payload not object", sign(b64u("{}") + "." + b64u("[1]")), "payload JSON"},
      {"invalid UTF-8", std::string("\xff\xfe.a.b"), "not UTF-8"},
      {"empty", "", "not three parts"},
      {"header not Base64url but signed", token(claims("s1", future, "\"j18\""), "!!header!!"), ""},
      {"replayed", good, "replayed jti"},
  };
  Clock clock;
  auto v = HmacCapVerifier::from_agent_secret(kSecret, clock.fn());
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    tavrine::log::set_observer([&lines](tavrine::log::Level level, std::string_view target, std::string_view msg) {
      if (target == tavrine::parts::terminal_cap::kLogTarget && level == tavrine::log::Level::Debug) lines.emplace_back(msg);
    });
    EXPECT_EQ(v->verify(bytes("s1"), bytes(c.token)), c.failed.empty()) << c.name;
    tavrine::log::set_observer({});
    if (c.failed.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], "Capability token refused: " + c.failed) << c.name;
    // The line names the check, never the token or its parts.
    for (std::size_t at = 0, dot; !c.token.empty() && at <= c.token.size(); at = dot + 1) {
      dot = std::min(c.token.find('.', at), c.token.size());
      const std::string part = c.token.substr(at, dot - at);
      if (part.size() > 3) {
        EXPECT_EQ(lines[0].find(part), std::string::npos) << c.name;
      }
    }
  }
  EXPECT_FALSE(v->identity_of(bytes(good)).has_value());
}

TEST(TerminalCap, ReplayIsRefusedUntilTheTokenExpires) {
  Clock clock;
  auto v = HmacCapVerifier::from_agent_secret(kSecret, clock.fn());
  const std::string t1 = token(claims("s1", std::to_string(kNow + 10), "\"same\""));
  EXPECT_TRUE(v->verify(bytes("s1"), bytes(t1)));
  EXPECT_FALSE(v->verify(bytes("s1"), bytes(t1)));
  // Another token with the same id, for another session, is a replay too.
  EXPECT_FALSE(v->verify(bytes("s2"), bytes(token(claims("s2", std::to_string(kNow + 20), "\"same\"")))));
  // Once the first has expired, its id is free again and the cache is pruned.
  *clock.now = kNow + 10;
  EXPECT_TRUE(v->verify(bytes("s2"), bytes(token(claims("s2", std::to_string(kNow + 20), "\"same\"")))));
  EXPECT_EQ(v->replay_cache_size(), 1u);
}

TEST(TerminalCap, ReconfirmsOnlyTheOpeningTokenWhileValid) {
  Clock clock;
  auto v = HmacCapVerifier::from_agent_secret(kSecret, clock.fn());
  const std::string opening = token(claims("s1", std::to_string(kNow + 10), "\"open-1\""));
  ASSERT_TRUE(v->verify(bytes("s1"), bytes(opening)));
  EXPECT_TRUE(v->reconfirms(bytes("s1"), bytes(opening), bytes(opening)));
  EXPECT_FALSE(v->reconfirms(bytes("s1"), bytes(""), bytes(opening)));
  EXPECT_FALSE(v->reconfirms(bytes("s1"), bytes(token(claims("s1", std::to_string(kNow + 10), "\"other\""))), bytes(opening)));
  EXPECT_FALSE(v->reconfirms(bytes("s2"), bytes(opening), bytes(opening)));
  *clock.now = kNow + 10;
  EXPECT_FALSE(v->reconfirms(bytes("s1"), bytes(opening), bytes(opening)));
}

TEST(TerminalCap, UsedTokensFileSitsBesideTheConfiguration) {
  EXPECT_EQ(tavrine::parts::terminal_cap::used_tokens_path("config/default.yml"), fs::path("config/used_capability_tokens"));
  EXPECT_EQ(tavrine::parts::terminal_cap::used_tokens_path("/etc/vq/default.yml"), fs::path("/etc/vq/used_capability_tokens"));
}

TEST(TerminalCap, UsedTokensOutliveTheVerifier) {
  TempDir d;
  Clock clock;
  const std::string t1 = token(claims("s1", std::to_string(kNow + 100), "\"restart-me\""));
  {
    auto v = HmacCapVerifier::from_agent_secret(kSecret, d.file(), clock.fn());
    EXPECT_FALSE(fs::exists(d.file()));  // nothing used yet, nothing written
    ASSERT_TRUE(v->verify(bytes("s1"), bytes(t1)));
  }
  // What identifies the token is on disk, not the token or its id.
  const std::string stored = read_file(d.file());
  EXPECT_EQ(lines_of(d.file()).size(), 1u) << stored;
  EXPECT_EQ(stored.find("restart-me"), std::string::npos) << stored;
  for (std::size_t at = 0, dot; at <= t1.size(); at = dot + 1) {
    dot = std::min(t1.find('.', at), t1.size());
    EXPECT_EQ(stored.find(t1.substr(at, dot - at)), std::string::npos) << stored;
  }
  EXPECT_EQ(mode_of(d.file()), 0600u);

  // After a restart the token is still used, until it expires.
  auto again = HmacCapVerifier::from_agent_secret(kSecret, d.file(), clock.fn());
  EXPECT_EQ(again->replay_cache_size(), 1u);
  EXPECT_FALSE(again->verify(bytes("s1"), bytes(t1)));
  EXPECT_FALSE(again->verify(bytes("s2"), bytes(token(claims("s2", std::to_string(kNow + 100), "\"restart-me\"")))));
  EXPECT_TRUE(again->verify(bytes("s3"), bytes(token(claims("s3", std::to_string(kNow + 100), "\"another\"")))));
  EXPECT_EQ(lines_of(d.file()).size(), 2u);
  *clock.now = kNow + 100;
  auto later = HmacCapVerifier::from_agent_secret(kSecret, d.file(), clock.fn());
  EXPECT_EQ(later->replay_cache_size(), 0u);
}

TEST(TerminalCap, ExpiredEntriesArePrunedFromTheFile) {
  TempDir d;
  Clock clock;
  auto v = HmacCapVerifier::from_agent_secret(kSecret, d.file(), clock.fn());
  ASSERT_TRUE(v->verify(bytes("s1"), bytes(token(claims("s1", std::to_string(kNow + 10), "\"short\"")))));
  ASSERT_TRUE(v->verify(bytes("s2"), bytes(token(claims("s2", std::to_string(kNow + 100), "\"long\"")))));
  ASSERT_EQ(lines_of(d.file()).size(), 2u);
  *clock.now = kNow + 10;
  ASSERT_TRUE(v->verify(bytes("s3"), bytes(token(claims("s3", std::to_string(kNow + 50), "\"third\"")))));
  std::vector<std::string> expiries;
  for (const auto& line : lines_of(d.file())) expiries.push_back(line.substr(line.find(' ') + 1));
  std::sort(expiries.begin(), expiries.end());
  EXPECT_EQ(expiries, (std::vector<std::string>{std::to_string(kNow + 50), std::to_string(kNow + 100)}));
  // A replay refused after a pruning rewrites the file without the expired entries too.
  *clock.now = kNow + 50;
  EXPECT_FALSE(v->verify(bytes("s2"), bytes(token(claims("s2", std::to_string(kNow + 100), "\"long\"")))));
  EXPECT_EQ(lines_of(d.file()).size(), 1u);
  EXPECT_EQ(mode_of(d.file()), 0600u);
}

TEST(TerminalCap, UnusableUsedTokensFileCountsAsEmptyAndIsRewritten) {
  const std::string key(64, 'a');
  const std::string future = std::to_string(kNow + 100);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", "not a list at all\n"},
      {"binary", std::string("\x00\xff\x10\n", 4)},
      {"last line cut", key + " " + future},
      {"no expiry", key + "\n"},
      {"expiry not a number", key + " soon\n"},
      {"expiry with a fraction", key + " " + future + ".5\n"},
      {"key too short", key.substr(1) + " " + future + "\n"},
      {"upper-case key", std::string(64, 'A') + " " + future + "\n"},
      {"one good line and one bad", key + " " + future + "\nbad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::ofstream(d.file(), std::ios::binary) << c.content;
    ::chmod(d.file().c_str(), 0644);
    std::vector<std::string> warnings;
    tavrine::log::set_observer([&warnings](tavrine::log::Level level, std::string_view target, std::string_view msg) {
      if (target == tavrine::parts::terminal_cap::kLogTarget && level == tavrine::log::Level::Warn) warnings.emplace_back(msg);
    });
    Clock clock;
    auto v = HmacCapVerifier::from_agent_secret(kSecret, d.file(), clock.fn());
    tavrine::log::set_observer({});
    EXPECT_EQ(v->replay_cache_size(), 0u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("is unusable"), std::string::npos) << warnings[0];
    EXPECT_EQ(read_file(d.file()), "");
    EXPECT_EQ(mode_of(d.file()), 0600u);
    EXPECT_TRUE(v->verify(bytes("s1"), bytes(token(claims("s1", future)))));
    EXPECT_EQ(lines_of(d.file()).size(), 1u);
  }

  // A directory in the file's place cannot be replaced: the list still holds in memory.
  TempDir d;
  fs::create_directories(d.file() / "blocker");
  Clock clock;
  auto v = HmacCapVerifier::from_agent_secret(kSecret, d.file(), clock.fn());
  const std::string t = token(claims("s1", future, "\"in-memory\""));
  EXPECT_TRUE(v->verify(bytes("s1"), bytes(t)));
  EXPECT_FALSE(v->verify(bytes("s1"), bytes(t)));
  EXPECT_TRUE(fs::is_directory(d.file()));
}

TEST(TerminalCap, ValidUsedTokensFileIsKeptAsItIs) {
  // An empty file and a file with an expired entry load without a warning; the expired
  // entry does not count.
  TempDir d;
  const std::string content = std::string(64, 'b') + " " + std::to_string(kNow - 1) + "\n" + std::string(64, 'c') + " " +
                              std::to_string(kNow + 5) + "\n";
  for (const std::string& text : {std::string(), content}) {
    std::ofstream(d.file(), std::ios::binary | std::ios::trunc) << text;
    std::vector<std::string> warnings;
    tavrine::log::set_observer([&warnings](tavrine::log::Level level, std::string_view target, std::string_view msg) {
      if (target == tavrine::parts::terminal_cap::kLogTarget && level == tavrine::log::Level::Warn) warnings.emplace_back(msg);
    });
    Clock clock;
    auto v = HmacCapVerifier::from_agent_secret(kSecret, d.file(), clock.fn());
    tavrine::log::set_observer({});
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(v->replay_cache_size(), text.empty() ? 0u : 1u);
    EXPECT_EQ(read_file(d.file()), text);
  }
}

}  // namespace test_terminal_cap
