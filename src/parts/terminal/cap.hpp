#pragma once
// Capability tokens of terminal sessions. The cloud issues, for each session, a token
// "header.payload.signature" (each part Base64url without padding) whose payload holds the
// claims `svc` ("terminal"), `exp` (integer seconds since the Unix epoch), `sid` (the
// session id) and `jti` (the token id), signed with HMAC-SHA256 under a key that both sides
// derive from the agent secret with HKDF-SHA256. A token opens one session once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "edge_terminal/cap.hpp"

namespace tavrine::parts::terminal_cap {

inline constexpr std::string_view kLogTarget = "tavrine::parts::terminal_cap";

// The HKDF info label; the cloud's token issuer uses the same text.
inline constexpr std::string_view kHkdfInfo = "velquor-cap-token1";
static_assert(kHkdfInfo.size() == 18, "the key derivation's info label is 18 bytes");

// The token ids accepted and not yet expired outlive the process in this file beside the
// configuration file, so that a restart (crash, power cut, update) does not open a used
// token again. One line per token: the SHA-256 of its id in hexadecimal, a blank and its
// `exp`. The tokens themselves are never stored.
inline constexpr std::string_view kUsedTokensFileName = "used_capability_tokens";
std::filesystem::path used_tokens_path(const std::filesystem::path& config_path);

// Seconds since the Unix epoch, 0 before it.
std::int64_t now_unix();

// The 32-byte token key derived from the agent secret.
std::string derive_key(std::string_view agent_secret);

class HmacCapVerifier final : public edge_terminal::CapVerifier {
 public:
  using ClockFn = std::function<std::int64_t()>;

  // Used token ids in memory only.
  static std::shared_ptr<HmacCapVerifier> from_agent_secret(std::string_view agent_secret, ClockFn clock = now_unix);
  // Used token ids also kept in `used_tokens_file`, read here (blocking): an unreadable or
  // malformed file counts as empty and is written anew. Each change of the list rewrites
  // the file in one step (mode 0600) before `verify` returns; a failed write is logged
  // and the list still holds in memory.
  static std::shared_ptr<HmacCapVerifier> from_agent_secret(std::string_view agent_secret,
                                                            std::filesystem::path used_tokens_file,
                                                            ClockFn clock = now_unix);

  bool verify(edge_terminal::ByteView session_id, edge_terminal::ByteView token) override;
  // Tokens bind no identity.
  std::optional<std::string> identity_of(edge_terminal::ByteView token) override;
  bool reconfirms(edge_terminal::ByteView session_id, edge_terminal::ByteView token,
                  edge_terminal::ByteView opening_token) override;

  std::size_t replay_cache_size();

  HmacCapVerifier(std::string key, ClockFn clock) : key_(std::move(key)), clock_(std::move(clock)) {}

 private:
  struct Claims {
    std::string jti;
    std::int64_t exp = 0;
  };
  // Every check but the replay cache; the name of the failed check in `failed`.
  std::optional<Claims> check(edge_terminal::ByteView session_id, edge_terminal::ByteView token, const char** failed) const;

  void load_used_tokens();
  // Under mutex_.
  void store_used_tokens();

  std::string key_;
  ClockFn clock_;
  std::optional<std::filesystem::path> used_tokens_file_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> seen_;  // SHA-256 of the jti (hex) -> exp
};

}  // namespace tavrine::parts::terminal_cap
