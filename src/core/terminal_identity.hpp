#pragma once
// The terminal identity: the agent's static Noise key pair, kept in the configuration file
// as `noise_private_key` and `noise_public_key` (lower-case hexadecimal). Clients encrypt
// towards the public key, which the cloud learns at every authentication.
#include <optional>
#include <string>
#include <string_view>

#include "edge_terminal/noise.hpp"
#include "core/config.hpp"

namespace tavrine::parts::terminal_identity {

inline constexpr std::string_view kLogTarget = "tavrine::parts::terminal_identity";
inline constexpr const char* kPrivateKeyKey = "noise_private_key";
inline constexpr const char* kPublicKeyKey = "noise_public_key";

// The stored key pair, or a new one that is then stored. A pair is valid when both keys are
// 32 bytes and the public key is the private key's; anything else is replaced. The whole step
// runs under one process-wide lock on the file as it is now (not as `config` loaded it), so
// concurrent callers get one pair. A pair that could not be stored is kept in memory and
// stored by a later call, so the public key the cloud sees does not change meanwhile; a pair
// that was stored is never taken from memory again (the file holds it, or it is gone).
// Nothing when no key pair can be generated. Blocking (file I/O).
std::optional<edge_terminal::AgentKeypair> load_or_create(const config::AgentConfig& config);

// The public key of load_or_create's pair in lower-case hexadecimal (64 characters).
std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config);

std::string to_hex(edge_terminal::ByteView bytes);
// Upper- and lower-case digits, an even count; nothing otherwise.
std::optional<edge_terminal::Bytes> from_hex(std::string_view text);

}  // namespace tavrine::parts::terminal_identity
