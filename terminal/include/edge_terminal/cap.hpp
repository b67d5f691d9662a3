#pragma once
// The capability check the tunnel manager asks before it starts a shell. The agent supplies
// the implementation (it knows how tokens are signed); the library only asks.

#include <optional>
#include <string>

#include "edge_terminal/result.hpp"

namespace edge_terminal {

class CapVerifier {
 public:
  virtual ~CapVerifier() = default;
  // True when `token` allows opening `session_id`. A token is accepted at most once.
  virtual bool verify(ByteView session_id, ByteView token) = 0;
  // The identity the token binds its tunnel to, if any.
  virtual std::optional<std::string> identity_of(ByteView token) = 0;
  // True when `token` is still a valid token for `session_id` that carries the same token
  // id as `opening_token`, the token that opened the session. Lets the client that owns a
  // session take it back after it has handshaked its tunnel again, without a fresh token;
  // nobody else holds that token.
  virtual bool reconfirms(ByteView /*session_id*/, ByteView /*token*/, ByteView /*opening_token*/) { return false; }
};

}  // namespace edge_terminal
