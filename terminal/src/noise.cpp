#include "edge_terminal/noise.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "noise_crypto.hpp"

namespace edge_terminal {

namespace detail {

namespace {
constexpr std::string_view kProtocolName = "Noise_NK_25519_ChaChaPoly_BLAKE2s";
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();  // reserved, never used

NoiseError err(std::string text) { return NoiseError::framework(std::move(text)); }

ByteView view(const Key32& k) { return ByteView(k.data(), k.size()); }

void wipe_bytes(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}
}  // namespace

// One direction of transport (or the handshake's cipher): key, counter, and the cipher
// context that stays with the key until the next one.
struct CipherState {
  ChaChaPoly aead;
  bool has_key = false;
  std::uint64_t n = 0;

  void init(const Secret32& key) {
    aead.set_key(key);
    has_key = true;
    n = 0;
  }

  Result<Bytes, NoiseError> encrypt(ByteView ad, ByteView plaintext) {
    Bytes out;
    if (auto r = encrypt_into(ad, plaintext, out); !r) return fail(r.error());
    return out;
  }

  // The counter moves only when the message authenticates.
  Result<Bytes, NoiseError> decrypt(ByteView ad, ByteView ciphertext) {
    Bytes out;
    if (auto r = decrypt_into(ad, ciphertext, out); !r) return fail(r.error());
    return out;
  }

  // `out` must not overlap `plaintext`.
  Result<void, NoiseError> encrypt_into(ByteView ad, ByteView plaintext, Bytes& out) {
    if (!has_key) {
      out.assign(plaintext.begin(), plaintext.end());
      return {};
    }
    if (n == kNonceLimit) return fail(err("nonce exhausted"));
    out.resize(plaintext.size() + kNoiseTagLen);
    if (auto e = aead.seal(n, ad, plaintext, out.data())) {
      out.clear();
      return fail(err(*e));
    }
    ++n;
    return {};
  }

  Result<void, NoiseError> decrypt_into(ByteView ad, ByteView ciphertext, Bytes& out) {
    if (!has_key) {
      out.assign(ciphertext.begin(), ciphertext.end());
      return {};
    }
    if (n == kNonceLimit || ciphertext.size() < kNoiseTagLen) {
      wipe_bytes(out);
      return fail(err(n == kNonceLimit ? "nonce exhausted" : "message too short"));
    }
    // Resized, not emptied first: bytes already there are overwritten, not zeroed and then
    // overwritten.
    out.resize(ciphertext.size() - kNoiseTagLen);
    if (auto e = aead.open(n, ad, ciphertext, out.data())) {
      out.clear();  // already wiped by the cipher
      return fail(err(*e));
    }
    ++n;
    return {};
  }

  // The cipher writes each byte where it read it, which OpenSSL allows for an exact overlap.
  Result<void, NoiseError> encrypt_in_place(Bytes& message) {
    if (!has_key) return {};
    if (n == kNonceLimit) return fail(err("nonce exhausted"));
    const std::size_t len = message.size();
    message.resize(len + kNoiseTagLen);
    if (auto e = aead.seal(n, {}, ByteView(message.data(), len), message.data())) {
      wipe_bytes(message);
      return fail(err(*e));
    }
    ++n;
    return {};
  }

  Result<void, NoiseError> decrypt_in_place(Bytes& message) {
    if (!has_key) return {};
    if (n == kNonceLimit || message.size() < kNoiseTagLen) {
      wipe_bytes(message);
      return fail(err(n == kNonceLimit ? "nonce exhausted" : "message too short"));
    }
    // The tag lies after the text, so decrypting in place never overwrites it before it is read.
    if (auto e = aead.open(n, {}, ByteView(message.data(), message.size()), message.data())) {
      wipe_bytes(message);
      return fail(err(*e));
    }
    message.resize(message.size() - kNoiseTagLen);
    ++n;
    return {};
  }
};

struct SymmetricState {
  Secret32 ck;
  Key32 h{};
  CipherState cipher;

  SymmetricState() {
    Key32 name_hash{};
    const ByteView name(reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size());
    // The name is longer than the hash, so it is hashed.
    blake2s({name}, name_hash);
    h = name_hash;
    ck.b = name_hash;
  }

  void mix_hash(ByteView data) { blake2s({view(h), data}, h); }

  // HKDF with HMAC-BLAKE2s, two outputs.
  void hkdf2(ByteView ikm, Secret32& out1, Secret32& out2) const {
    Secret32 temp;
    hmac_blake2s(ck.view(), {ikm}, temp);
    const std::uint8_t one = 1, two = 2;
    hmac_blake2s(temp.view(), {ByteView(&one, 1)}, out1);
    hmac_blake2s(temp.view(), {out1.view(), ByteView(&two, 1)}, out2);
  }

  void mix_key(const Secret32& ikm) {
    Secret32 next_ck, temp_k;
    hkdf2(ikm.view(), next_ck, temp_k);
    ck = next_ck;
    cipher.init(temp_k);
  }

  Result<Bytes, NoiseError> encrypt_and_hash(ByteView plaintext) {
    auto ct = cipher.encrypt(view(h), plaintext);
    if (ct) mix_hash(ct.value());
    return ct;
  }

  Result<Bytes, NoiseError> decrypt_and_hash(ByteView ciphertext) {
    auto pt = cipher.decrypt(view(h), ciphertext);
    if (pt) mix_hash(ciphertext);
    return pt;
  }
};

struct TransportState {
  CipherState send, recv;
  Key32 handshake_hash{};
};

struct HandshakeState {
  enum class Stage { First, Second, Done, Failed };
  bool initiator;
  Stage stage = Stage::First;
  SymmetricState sym;
  Secret32 s;   // responder: own static private key
  Key32 rs{};   // initiator: the responder's static public key
  Secret32 e;   // own ephemeral private key
  Key32 e_pub{};
  Key32 re{};
  Bytes fixed_ephemeral;

  ~HandshakeState() { wipe_bytes(fixed_ephemeral); }

  Result<void, NoiseError> fail_with(NoiseError error) {
    stage = Stage::Failed;
    e.wipe();
    return fail(std::move(error));
  }

  Result<void, NoiseError> new_ephemeral() {
    if (!fixed_ephemeral.empty()) {
      std::copy(fixed_ephemeral.begin(), fixed_ephemeral.end(), e.b.begin());
      wipe_bytes(fixed_ephemeral);
      if (auto x = x25519_public(e, e_pub)) return fail(err(*x));
      return {};
    }
    if (auto x = x25519_generate(e, e_pub)) return fail(err(*x));
    return {};
  }

  // Writes "e, <dh>" and the encrypted payload.
  Result<Bytes, NoiseError> write_message(ByteView payload, const Key32& dh_peer) {
    if (payload.size() > kNoiseMaxMessageLen - kNoiseKeyLen - kNoiseTagLen) {
      auto f = fail_with(err("message longer than 65535 bytes"));
      return fail(f.error());
    }
    if (auto r = new_ephemeral(); !r) return fail(fail_with(r.error()).error());
    Bytes out(e_pub.begin(), e_pub.end());
    sym.mix_hash(view(e_pub));
    Secret32 shared;
    if (auto x = x25519_dh(e, dh_peer, shared)) return fail(fail_with(err(*x)).error());
    sym.mix_key(shared);
    auto ct = sym.encrypt_and_hash(payload);
    if (!ct) return fail(fail_with(ct.error()).error());
    out.insert(out.end(), ct->begin(), ct->end());
    return out;
  }

  // Reads "e, <dh with own key>" and decrypts the payload.
  Result<void, NoiseError> read_message(ByteView message, const Secret32& own, Bytes* payload) {
    if (message.size() > kNoiseMaxMessageLen) return fail_with(err("message longer than 65535 bytes"));
    if (message.size() < kNoiseKeyLen + kNoiseTagLen) return fail_with(err("message too short"));
    std::copy_n(message.begin(), kNoiseKeyLen, re.begin());
    sym.mix_hash(view(re));
    Secret32 shared;
    if (auto x = x25519_dh(own, re, shared)) return fail_with(err(*x));
    sym.mix_key(shared);
    auto pt = sym.decrypt_and_hash(message.subspan(kNoiseKeyLen));
    if (!pt) return fail_with(pt.error());
    if (payload) *payload = std::move(pt).value();
    else wipe_bytes(pt.value());
    return {};
  }

  Result<std::unique_ptr<TransportState>, NoiseError> split() {
    if (stage != Stage::Done) return fail(err("handshake not finished"));
    auto t = std::make_unique<TransportState>();
    Secret32 k1, k2;
    sym.hkdf2({}, k1, k2);
    t->send.init(initiator ? k1 : k2);
    t->recv.init(initiator ? k2 : k1);
    t->handshake_hash = sym.h;
    // Nothing of the handshake is needed any more.
    sym.ck.wipe();
    sym.cipher.aead.wipe();
    s.wipe();
    e.wipe();
    stage = Stage::Failed;
    return t;
  }
};

Result<std::unique_ptr<HandshakeState>, NoiseError> make_state(bool initiator, ByteView key, const NoiseTestHooks& hooks) {
  if (key.size() != kNoiseKeyLen) return fail(err("invalid key length " + std::to_string(key.size()) + ", want 32"));
  if (!hooks.fixed_ephemeral.empty() && hooks.fixed_ephemeral.size() != kNoiseKeyLen)
    return fail(err("invalid ephemeral key length"));
  auto st = std::make_unique<HandshakeState>();
  st->initiator = initiator;
  st->fixed_ephemeral = hooks.fixed_ephemeral;
  Key32 responder_pub{};
  if (initiator) {
    std::copy(key.begin(), key.end(), st->rs.begin());
    responder_pub = st->rs;
  } else {
    std::copy(key.begin(), key.end(), st->s.b.begin());
    if (auto x = x25519_public(st->s, responder_pub)) return fail(err(*x));
  }
  st->sym.mix_hash(hooks.prologue);
  st->sym.mix_hash(view(responder_pub));  // NK: the responder's static key is known beforehand
  return st;
}

// OpenSSL failures that are not about the input (allocation) surface as exceptions from the
// primitives; turn them into errors at the boundary.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::runtime_error& e) {
    return fail(NoiseError::framework(e.what()));
  }
}

}  // namespace detail

using detail::HandshakeState;

AgentKeypair::~AgentKeypair() {
  if (!private_key.empty()) OPENSSL_cleanse(private_key.data(), private_key.size());
}

Result<AgentKeypair, NoiseError> generate_keypair() {
  detail::Secret32 priv;
  detail::Key32 pub{};
  if (auto x = detail::x25519_generate(priv, pub)) return fail(NoiseError::framework(*x));
  return AgentKeypair(Bytes(priv.b.begin(), priv.b.end()), Bytes(pub.begin(), pub.end()));
}

Result<Bytes, NoiseError> public_key_of(ByteView private_key) {
  if (private_key.size() != kNoiseKeyLen) return fail(NoiseError::framework("invalid key length " + std::to_string(private_key.size()) + ", want 32"));
  detail::Secret32 priv;
  std::copy(private_key.begin(), private_key.end(), priv.b.begin());
  detail::Key32 pub{};
  if (auto x = detail::x25519_public(priv, pub)) return fail(NoiseError::framework(*x));
  return Bytes(pub.begin(), pub.end());
}

// --- NoiseSession ---

NoiseSession::NoiseSession(std::unique_ptr<detail::TransportState> s) : s_(std::move(s)) {}
NoiseSession::NoiseSession(NoiseSession&&) noexcept = default;
NoiseSession& NoiseSession::operator=(NoiseSession&&) noexcept = default;
NoiseSession::~NoiseSession() = default;

Result<Bytes, NoiseError> NoiseSession::seal(ByteView plaintext) {
  if (!s_) return fail(NoiseError::framework("session moved from"));
  if (plaintext.size() > kNoiseMaxPlaintextLen) return fail(NoiseError::framework("message longer than 65535 bytes"));
  return detail::guarded([&] { return s_->send.encrypt({}, plaintext); });
}

Result<Bytes, NoiseError> NoiseSession::open(ByteView ciphertext) {
  if (!s_) return fail(NoiseError::framework("session moved from"));
  if (ciphertext.size() > kNoiseMaxMessageLen) return fail(NoiseError::framework("message longer than 65535 bytes"));
  return detail::guarded([&] { return s_->recv.decrypt({}, ciphertext); });
}

Result<void, NoiseError> NoiseSession::seal_into(ByteView plaintext, Bytes& out) {
  if (!s_) return fail(NoiseError::framework("session moved from"));
  if (plaintext.size() > kNoiseMaxPlaintextLen) return fail(NoiseError::framework("message longer than 65535 bytes"));
  return s_->send.encrypt_into({}, plaintext, out);
}

Result<void, NoiseError> NoiseSession::open_into(ByteView ciphertext, Bytes& out) {
  if (!s_) return fail(NoiseError::framework("session moved from"));
  if (ciphertext.size() > kNoiseMaxMessageLen) {
    out.clear();
    return fail(NoiseError::framework("message longer than 65535 bytes"));
  }
  return s_->recv.decrypt_into({}, ciphertext, out);
}

Result<void, NoiseError> NoiseSession::seal_in_place(Bytes& message) {
  if (!s_) return fail(NoiseError::framework("session moved from"));
  if (message.size() > kNoiseMaxPlaintextLen) return fail(NoiseError::framework("message longer than 65535 bytes"));
  return s_->send.encrypt_in_place(message);
}

Result<void, NoiseError> NoiseSession::open_in_place(Bytes& message) {
  if (!s_) return fail(NoiseError::framework("session moved from"));
  if (message.size() > kNoiseMaxMessageLen) {
    detail::wipe_bytes(message);
    return fail(NoiseError::framework("message longer than 65535 bytes"));
  }
  return s_->recv.decrypt_in_place(message);
}

std::array<std::uint8_t, 32> NoiseSession::handshake_hash() const { return s_ ? s_->handshake_hash : detail::Key32{}; }

// --- ResponderHandshake ---

ResponderHandshake::ResponderHandshake(std::unique_ptr<HandshakeState> s) : s_(std::move(s)) {}
ResponderHandshake::ResponderHandshake(ResponderHandshake&&) noexcept = default;
ResponderHandshake& ResponderHandshake::operator=(ResponderHandshake&&) noexcept = default;
ResponderHandshake::~ResponderHandshake() = default;

Result<ResponderHandshake, NoiseError> ResponderHandshake::create(ByteView static_private_key) {
  return create_for_test(static_private_key, NoiseTestHooks{});
}

Result<ResponderHandshake, NoiseError> ResponderHandshake::create_for_test(ByteView key, const NoiseTestHooks& hooks) {
  return detail::guarded([&]() -> Result<ResponderHandshake, NoiseError> {
    auto st = detail::make_state(false, key, hooks);
    if (!st) return fail(st.error());
    return ResponderHandshake(std::move(st).value());
  });
}

Result<void, NoiseError> ResponderHandshake::read_initiator_msg(ByteView message, Bytes* payload) {
  if (!s_ || s_->stage != HandshakeState::Stage::First) return fail(NoiseError::framework("handshake message out of order"));
  return detail::guarded([&]() -> Result<void, NoiseError> {
    auto r = s_->read_message(message, s_->s, payload);  // e, es
    if (r) s_->stage = HandshakeState::Stage::Second;
    return r;
  });
}

Result<Bytes, NoiseError> ResponderHandshake::write_response_msg(ByteView payload) {
  if (!s_ || s_->stage != HandshakeState::Stage::Second) return fail(NoiseError::framework("handshake message out of order"));
  return detail::guarded([&]() -> Result<Bytes, NoiseError> {
    auto out = s_->write_message(payload, s_->re);  // e, ee
    if (out) s_->stage = HandshakeState::Stage::Done;
    return out;
  });
}

Result<NoiseSession, NoiseError> ResponderHandshake::into_transport() && {
  if (!s_) return fail(NoiseError::framework("handshake not finished"));
  auto st = std::move(s_);
  return detail::guarded([&]() -> Result<NoiseSession, NoiseError> {
    auto t = st->split();
    if (!t) return fail(t.error());
    return NoiseSession(std::move(t).value());
  });
}

// --- InitiatorHandshake ---

InitiatorHandshake::InitiatorHandshake(std::unique_ptr<HandshakeState> s) : s_(std::move(s)) {}
InitiatorHandshake::InitiatorHandshake(InitiatorHandshake&&) noexcept = default;
InitiatorHandshake& InitiatorHandshake::operator=(InitiatorHandshake&&) noexcept = default;
InitiatorHandshake::~InitiatorHandshake() = default;

Result<InitiatorHandshake, NoiseError> InitiatorHandshake::create(ByteView responder_public_key) {
  return create_for_test(responder_public_key, NoiseTestHooks{});
}

Result<InitiatorHandshake, NoiseError> InitiatorHandshake::create_for_test(ByteView key, const NoiseTestHooks& hooks) {
  return detail::guarded([&]() -> Result<InitiatorHandshake, NoiseError> {
    auto st = detail::make_state(true, key, hooks);
    if (!st) return fail(st.error());
    return InitiatorHandshake(std::move(st).value());
  });
}

Result<Bytes, NoiseError> InitiatorHandshake::write_initial_msg(ByteView payload) {
  if (!s_ || s_->stage != HandshakeState::Stage::First) return fail(NoiseError::framework("handshake message out of order"));
  return detail::guarded([&]() -> Result<Bytes, NoiseError> {
    auto out = s_->write_message(payload, s_->rs);  // e, es
    if (out) s_->stage = HandshakeState::Stage::Second;
    return out;
  });
}

Result<void, NoiseError> InitiatorHandshake::read_response_msg(ByteView message, Bytes* payload) {
  if (!s_ || s_->stage != HandshakeState::Stage::Second) return fail(NoiseError::framework("handshake message out of order"));
  return detail::guarded([&]() -> Result<void, NoiseError> {
    auto r = s_->read_message(message, s_->e, payload);  // e, ee
    if (r) s_->stage = HandshakeState::Stage::Done;
    return r;
  });
}

Result<NoiseSession, NoiseError> InitiatorHandshake::into_transport() && {
  if (!s_) return fail(NoiseError::framework("handshake not finished"));
  auto st = std::move(s_);
  return detail::guarded([&]() -> Result<NoiseSession, NoiseError> {
    auto t = st->split();
    if (!t) return fail(t.error());
    return NoiseSession(std::move(t).value());
  });
}

}  // namespace edge_terminal
