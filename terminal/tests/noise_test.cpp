#include "edge_terminal/noise.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_util.hpp"

using namespace edge_terminal;
using edge_terminal::test::bytes_of;
using edge_terminal::test::hex;
using edge_terminal::test::to_hex;

namespace {

struct Pair {
  NoiseSession initiator;
  NoiseSession responder;
};

Pair handshake(const AgentKeypair& agent) {
  auto init = InitiatorHandshake::create(agent.public_key);
  auto resp = ResponderHandshake::create(agent.private_key);
  EXPECT_TRUE(init.ok() && resp.ok());
  auto m1 = init->write_initial_msg();
  EXPECT_EQ(m1->size(), 48u);
  EXPECT_TRUE(resp->read_initiator_msg(m1.value()).ok());
  auto m2 = resp->write_response_msg();
  EXPECT_EQ(m2->size(), 48u);
  EXPECT_TRUE(init->read_response_msg(m2.value()).ok());
  auto ti = std::move(init.value()).into_transport();
  auto tr = std::move(resp.value()).into_transport();
  EXPECT_TRUE(ti.ok() && tr.ok());
  return Pair{std::move(ti).value(), std::move(tr).value()};
}

TEST(Noise, PublishedVectors) {
  std::ifstream in(ET_NOISE_VECTORS);
  ASSERT_TRUE(in) << "cannot read " << ET_NOISE_VECTORS;
  const auto doc = nlohmann::json::parse(in);
  ASSERT_FALSE(doc.at("vectors").empty());
  for (const auto& v : doc.at("vectors")) {
    ASSERT_EQ(v.at("protocol_name"), "Noise_NK_25519_ChaChaPoly_BLAKE2s");
    const Bytes resp_static = hex(v.at("resp_static").get<std::string>());
    EXPECT_EQ(to_hex(public_key_of(resp_static).value()), v.at("init_remote_static").get<std::string>());

    auto init = InitiatorHandshake::create_for_test(hex(v.at("init_remote_static").get<std::string>()),
                                                    {hex(v.at("init_prologue").get<std::string>()), hex(v.at("init_ephemeral").get<std::string>())});
    auto resp = ResponderHandshake::create_for_test(resp_static,
                                                    {hex(v.at("resp_prologue").get<std::string>()), hex(v.at("resp_ephemeral").get<std::string>())});
    ASSERT_TRUE(init.ok() && resp.ok());
    const auto& msgs = v.at("messages");
    ASSERT_GE(msgs.size(), 2u);
    const auto payload = [&](std::size_t i) { return hex(msgs[i].at("payload").get<std::string>()); };
    const auto cipher = [&](std::size_t i) { return msgs[i].at("ciphertext").get<std::string>(); };

    auto m1 = init->write_initial_msg(payload(0));
    ASSERT_TRUE(m1.ok());
    EXPECT_EQ(to_hex(m1.value()), cipher(0));
    Bytes got;
    ASSERT_TRUE(resp->read_initiator_msg(hex(cipher(0)), &got).ok());
    EXPECT_EQ(got, payload(0));

    auto m2 = resp->write_response_msg(payload(1));
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(to_hex(m2.value()), cipher(1));
    ASSERT_TRUE(init->read_response_msg(hex(cipher(1)), &got).ok());
    EXPECT_EQ(got, payload(1));

    auto ti = std::move(init.value()).into_transport();
    auto tr = std::move(resp.value()).into_transport();
    ASSERT_TRUE(ti.ok() && tr.ok());
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(to_hex(tr->handshake_hash()), v.at("handshake_hash").get<std::string>());
      EXPECT_EQ(to_hex(ti->handshake_hash()), v.at("handshake_hash").get<std::string>());
    }
    // Transport messages alternate: initiator to responder, then back.
    for (std::size_t i = 2; i < msgs.size(); ++i) {
      NoiseSession& sender = i % 2 == 0 ? ti.value() : tr.value();
      NoiseSession& receiver = i % 2 == 0 ? tr.value() : ti.value();
      auto ct = sender.seal(payload(i));
      ASSERT_TRUE(ct.ok());
      EXPECT_EQ(to_hex(ct.value()), cipher(i)) << "message " << i;
      auto pt = receiver.open(hex(cipher(i)));
      ASSERT_TRUE(pt.ok()) << pt.error().message();
      EXPECT_EQ(pt.value(), payload(i));
    }
  }
}

TEST(Noise, HandshakeAndExchangeBothWays) {
  auto agent = generate_keypair();
  ASSERT_TRUE(agent.ok());
  auto [client, server] = handshake(agent.value());
  EXPECT_EQ(client.handshake_hash(), server.handshake_hash());
  for (int i = 0; i < 3; ++i) {
    auto up = client.seal(bytes_of("frame " + std::to_string(i)));
    EXPECT_EQ(server.open(up.value()).value(), bytes_of("frame " + std::to_string(i)));
    auto down = server.seal(bytes_of("reply"));
    EXPECT_EQ(client.open(down.value()).value(), bytes_of("reply"));
  }
  auto empty = server.seal({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_TRUE(client.open(empty.value())->empty());
}

TEST(Noise, ClientWithAnotherPublicKeyFailsAtFirstMessage) {
  auto agent = generate_keypair().value();
  auto other = generate_keypair().value();
  auto init = InitiatorHandshake::create(other.public_key);
  auto resp = ResponderHandshake::create(agent.private_key);
  auto r = resp->read_initiator_msg(init->write_initial_msg().value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("noise: ", 0), 0u) << r.error().message();
  // The failed handshake cannot go on.
  EXPECT_FALSE(resp->write_response_msg().ok());
  EXPECT_FALSE(std::move(resp.value()).into_transport().ok());
}

TEST(Noise, BadCiphertextsFailWithoutAdvancingTheNonce) {
  auto agent = generate_keypair().value();
  auto [client, server] = handshake(agent);
  const Bytes good = client.seal(bytes_of("hello")).value();
  Bytes flipped = good;
  flipped[2] ^= 0x01;
  Bytes bad_tag = good;
  bad_tag.back() ^= 0x80;
  for (const Bytes& bad : {Bytes(15, 0), Bytes(), flipped, bad_tag}) {
    auto r = server.open(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("noise: ", 0), 0u);
  }
  EXPECT_EQ(server.open(Bytes(10, 0)).error().message(), "noise: message too short");
  auto ok = server.open(good);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value(), bytes_of("hello"));
  // A replay is refused: the counter has moved past it.
  EXPECT_FALSE(server.open(good).ok());
}

TEST(Noise, MessageSizeLimits) {
  auto agent = generate_keypair().value();
  auto [client, server] = handshake(agent);
  auto largest = client.seal(Bytes(kNoiseMaxPlaintextLen, 'a'));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 65535u);
  EXPECT_EQ(server.open(largest.value())->size(), kNoiseMaxPlaintextLen);
  auto too_big = client.seal(Bytes(kNoiseMaxPlaintextLen + 1, 'a'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "noise: message longer than 65535 bytes");
  // The refused plaintext used no nonce: the next message still opens.
  EXPECT_EQ(server.open(client.seal(bytes_of("next")).value()).value(), bytes_of("next"));
  EXPECT_FALSE(server.open(Bytes(65536, 0)).ok());

  auto resp = ResponderHandshake::create(agent.private_key);
  EXPECT_EQ(resp->read_initiator_msg(Bytes(65536, 1)).error().message(), "noise: message longer than 65535 bytes");
}

TEST(Noise, LowOrderEphemeralKeysFailTheHandshake) {
  // Public keys whose shared secret is all zero for any private key.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  auto agent = generate_keypair().value();
  for (const char* point : low_order) {
    auto resp = ResponderHandshake::create(agent.private_key);
    Bytes msg = hex(point);
    msg.resize(48, 0);
    auto r = resp->read_initiator_msg(msg);
    ASSERT_FALSE(r.ok()) << point;
    EXPECT_NE(r.error().message().find("key agreement failed"), std::string::npos) << r.error().message();
  }
}

TEST(Noise, KeysAndOrder) {
  auto short_key = ResponderHandshake::create(Bytes(31, 7));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().message(), "noise: invalid key length 31, want 32");
  EXPECT_FALSE(InitiatorHandshake::create(Bytes(33, 7)).ok());

  auto a = generate_keypair().value();
  auto b = generate_keypair().value();
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(public_key_of(a.private_key).value(), a.public_key);
  EXPECT_EQ(public_key_of(b.private_key).value(), b.public_key);

  auto resp = ResponderHandshake::create(a.private_key);
  EXPECT_EQ(resp->write_response_msg().error().message(), "noise: handshake message out of order");
  auto unfinished = std::move(resp.value()).into_transport();
  ASSERT_FALSE(unfinished.ok());
  EXPECT_EQ(unfinished.error().message(), "noise: handshake not finished");
  EXPECT_EQ(NoiseError::invalid_params().message(), "invalid noise params");
}

// Sealing into a kept buffer or in place gives the published bytes, as `seal` does, and each
// form opens what the other forms sealed.
TEST(Noise, BufferAndInPlaceFormsGiveTheSameBytes) {
  std::ifstream in(ET_NOISE_VECTORS);
  ASSERT_TRUE(in) << "cannot read " << ET_NOISE_VECTORS;
  const auto doc = nlohmann::json::parse(in);
  enum class Form { Into, InPlace };
  for (const auto& v : doc.at("vectors")) {
    const auto& msgs = v.at("messages");
    const auto payload = [&](std::size_t i) { return hex(msgs[i].at("payload").get<std::string>()); };
    const auto cipher = [&](std::size_t i) { return msgs[i].at("ciphertext").get<std::string>(); };
    for (const Form form : {Form::Into, Form::InPlace}) {
      SCOPED_TRACE(form == Form::Into ? "into a kept buffer" : "in place");
      auto init = InitiatorHandshake::create_for_test(hex(v.at("init_remote_static").get<std::string>()),
                                                      {hex(v.at("init_prologue").get<std::string>()), hex(v.at("init_ephemeral").get<std::string>())});
      auto resp = ResponderHandshake::create_for_test(hex(v.at("resp_static").get<std::string>()),
                                                      {hex(v.at("resp_prologue").get<std::string>()), hex(v.at("resp_ephemeral").get<std::string>())});
      ASSERT_TRUE(init.ok() && resp.ok());
      ASSERT_TRUE(resp->read_initiator_msg(init->write_initial_msg(payload(0)).value()).ok());
      ASSERT_TRUE(init->read_response_msg(resp->write_response_msg(payload(1)).value()).ok());
      auto ti = std::move(init.value()).into_transport().value();
      auto tr = std::move(resp.value()).into_transport().value();
      Bytes sealed, opened;
      for (std::size_t i = 2; i < msgs.size(); ++i) {
        NoiseSession& sender = i % 2 == 0 ? ti : tr;
        NoiseSession& receiver = i % 2 == 0 ? tr : ti;
        if (form == Form::Into) {
          ASSERT_TRUE(sender.seal_into(payload(i), sealed).ok());
          EXPECT_EQ(to_hex(sealed), cipher(i)) << "message " << i;
          ASSERT_TRUE(receiver.open_into(sealed, opened).ok());
          EXPECT_EQ(opened, payload(i));
        } else {
          Bytes message = payload(i);
          ASSERT_TRUE(sender.seal_in_place(message).ok());
          EXPECT_EQ(to_hex(message), cipher(i)) << "message " << i;
          ASSERT_TRUE(receiver.open_in_place(message).ok());
          EXPECT_EQ(message, payload(i));
        }
      }
      // Mixed with the allocating forms, the counters stay in step.
      auto up = ti.seal(bytes_of("mixed"));
      Bytes copy = up.value();
      ASSERT_TRUE(tr.open_in_place(copy).ok());
      EXPECT_EQ(copy, bytes_of("mixed"));
      ASSERT_TRUE(tr.seal_into(bytes_of("back"), sealed).ok());
      EXPECT_EQ(ti.open(sealed).value(), bytes_of("back"));
    }
  }
}

TEST(Noise, KeptBuffersAreReusedAndFailedOpensLeaveNothing) {
  auto agent = generate_keypair().value();
  auto [client, server] = handshake(agent);
  Bytes sealed, opened;
  sealed.reserve(1024 + kNoiseTagLen);
  opened.reserve(1024);
  const auto* sealed_at = sealed.data();
  const auto* opened_at = opened.data();
  for (std::size_t size : {std::size_t(1024), std::size_t(10), std::size_t(0), std::size_t(1024)}) {
    const Bytes plain(size, 0x5a);
    ASSERT_TRUE(client.seal_into(plain, sealed).ok());
    EXPECT_EQ(sealed.size(), size + kNoiseTagLen);
    ASSERT_TRUE(server.open_into(sealed, opened).ok());
    EXPECT_EQ(opened, plain);
    EXPECT_EQ(sealed.data(), sealed_at) << size;
    EXPECT_EQ(opened.data(), opened_at) << size;
  }

  // A tampered message, into a buffer and in place: an error, nothing left behind, the
  // counter unmoved, so the genuine message still opens.
  const Bytes good = client.seal(bytes_of("secret text")).value();
  for (std::size_t at : {std::size_t(3), good.size() - kNoiseTagLen, good.size() - 1}) {  // text, tag
    Bytes bad = good;
    bad[at] ^= 0x01;
    opened = bytes_of("old contents");
    EXPECT_FALSE(server.open_into(bad, opened).ok()) << at;
    EXPECT_TRUE(opened.empty()) << at;
    Bytes in_place = bad;
    EXPECT_FALSE(server.open_in_place(in_place).ok()) << at;
    EXPECT_TRUE(in_place.empty()) << at;
    EXPECT_FALSE(server.open(bad).ok()) << at;
  }
  Bytes in_place = Bytes(10, 0);
  EXPECT_EQ(server.open_in_place(in_place).error().message(), "noise: message too short");
  EXPECT_TRUE(in_place.empty());
  in_place = good;
  ASSERT_TRUE(server.open_in_place(in_place).ok());
  EXPECT_EQ(in_place, bytes_of("secret text"));

  // A refused seal changes nothing and uses no nonce.
  Bytes too_big(kNoiseMaxPlaintextLen + 1, 'a');
  EXPECT_EQ(client.seal_in_place(too_big).error().message(), "noise: message longer than 65535 bytes");
  EXPECT_EQ(too_big, Bytes(kNoiseMaxPlaintextLen + 1, 'a'));
  EXPECT_FALSE(client.seal_into(too_big, sealed).ok());
  Bytes next = bytes_of("next");
  ASSERT_TRUE(client.seal_in_place(next).ok());
  EXPECT_EQ(server.open(next).value(), bytes_of("next"));
}

}  // namespace
