#include "core/terminal_identity.hpp"

#include <map>
#include <mutex>

#include "util/log.hpp"

namespace tavrine::parts::terminal_identity {
namespace {

using edge_terminal::AgentKeypair;
using edge_terminal::Bytes;

std::mutex& identity_mutex() {
  static std::mutex m;
  return m;
}

// Pairs this process created but could not store yet, by configuration file. Only those:
// once a pair is in the file, the file alone decides, so keys removed or spoilt later get
// a new pair rather than the old one back.
std::map<std::string, AgentKeypair>& unsaved() {
  static std::map<std::string, AgentKeypair> pairs;
  return pairs;
}

// The last pair each file held that passed the check, with the texts it was
// read from: authentication asks every few seconds, and deriving the public
// key again for the same texts would only repeat the same answer.
struct CheckedPair {
  std::string private_text, public_text;
  AgentKeypair pair;
};

std::map<std::string, CheckedPair>& checked() {
  static std::map<std::string, CheckedPair> pairs;
  return pairs;
}

bool matches(const Bytes& priv, const Bytes& pub) {
  if (priv.size() != edge_terminal::kNoiseKeyLen || pub.size() != edge_terminal::kNoiseKeyLen) return false;
  auto derived = edge_terminal::public_key_of(priv);
  return derived && derived.value() == pub;
}

bool store(const config::AgentConfig& config, const AgentKeypair& pair) {
  auto failure = config.rewrite({{kPrivateKeyKey, to_hex(pair.private_key)}, {kPublicKeyKey, to_hex(pair.public_key)}});
  if (failure) {
    log::error(kLogTarget, "Failed to persist Noise identity; will retry next authenticate");
    return false;
  }
  log::info(kLogTarget, "Enrolled a new Noise identity for the terminal capability");
  return true;
}

}  // namespace

std::string to_hex(edge_terminal::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<AgentKeypair> load_or_create(const config::AgentConfig& config) {
  std::lock_guard lock(identity_mutex());
  const std::string key = config.path().lexically_normal().string();
  // The file as it is now: another caller may have stored a pair since `config` was loaded.
  auto current = config::AgentConfig::try_load(config.path());
  const config::AgentConfig& view = current ? *current : config;

  const auto priv_text = view.get_text(kPrivateKeyKey);
  const auto pub_text = view.get_text(kPublicKeyKey);
  if (priv_text && pub_text) {
    if (auto known = checked().find(key);
        known != checked().end() && known->second.private_text == *priv_text && known->second.public_text == *pub_text) {
      unsaved().erase(key);
      return AgentKeypair(known->second.pair.private_key, known->second.pair.public_key);
    }
    auto priv = from_hex(*priv_text);
    auto pub = from_hex(*pub_text);
    if (priv && pub && matches(*priv, *pub)) {
      unsaved().erase(key);
      if (checked().size() >= 8 && !checked().contains(key)) checked().clear();
      checked().insert_or_assign(key, CheckedPair{*priv_text, *pub_text, AgentKeypair(*priv, *pub)});
      return AgentKeypair(std::move(*priv), std::move(*pub));
    }
    log::error(kLogTarget, "Noise identity in config is malformed; regenerating");
  }

  auto pending = unsaved().find(key);
  if (pending == unsaved().end()) {
    auto fresh = edge_terminal::generate_keypair();
    if (!fresh) {
      log::error(kLogTarget, "Failed to generate Noise keypair: {}", fresh.error().message());
      return std::nullopt;
    }
    pending = unsaved().emplace(key, std::move(fresh).value()).first;
  }
  AgentKeypair pair(pending->second.private_key, pending->second.public_key);
  if (store(view, pending->second)) unsaved().erase(pending);
  return pair;
}

std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config) {
  auto pair = load_or_create(config);
  if (!pair) return std::nullopt;
  return to_hex(pair->public_key);
}

}  // namespace tavrine::parts::terminal_identity
