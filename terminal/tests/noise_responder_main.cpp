// The agent's Noise responder behind standard input and output, for the interoperability
// test with an independent initiator.
//
//   edge_terminal_noise_responder <private key, 64 hex digits>
//
// Input: messages, each a u32 big-endian length and the bytes. The first is the initiator's
// handshake message; every later one is a transport message. Output: for each input message
// one reply: a status byte ('M' message, 'E' error), a u32 big-endian length and the bytes
// (the handshake reply, or the sealed reverse of the opened plaintext, or the error text).
// A failed handshake ends the program with status 1; a failed transport message does not.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "edge_terminal/noise.hpp"

using namespace edge_terminal;

namespace {

bool read_exact(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(0, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool read_message(Bytes& out) {
  std::uint8_t len[4];
  if (!read_exact(len, 4)) return false;
  out.resize((std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3]);
  return read_exact(out.data(), out.size());
}

void reply(char status, ByteView body) {
  Bytes out{static_cast<std::uint8_t>(status)};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  out.insert(out.end(), body.begin(), body.end());
  const std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    const ssize_t put = ::write(1, p, n);
    if (put <= 0) _exit(2);
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

void reply_error(const NoiseError& e) {
  const std::string text = e.message();
  reply('E', ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool parse_hex(const std::string& text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Bytes key;
  if (argc != 2 || !parse_hex(argv[1], key)) {
    std::fprintf(stderr, "usage: %s <private key in hex>\n", argv[0]);
    return 2;
  }
  auto hs = ResponderHandshake::create(key);
  if (!hs) {
    reply_error(hs.error());
    return 1;
  }
  Bytes msg;
  if (!read_message(msg)) return 1;
  if (auto r = hs->read_initiator_msg(msg); !r) {
    reply_error(r.error());
    return 1;
  }
  auto answer = hs->write_response_msg();
  if (!answer) {
    reply_error(answer.error());
    return 1;
  }
  reply('M', answer.value());
  auto session = std::move(hs.value()).into_transport();
  if (!session) {
    reply_error(session.error());
    return 1;
  }
  while (read_message(msg)) {
    auto plain = session->open(msg);
    if (!plain) {
      reply_error(plain.error());
      continue;
    }
    std::reverse(plain->begin(), plain->end());
    auto sealed = session->seal(plain.value());
    if (!sealed) {
      reply_error(sealed.error());
      continue;
    }
    reply('M', sealed.value());
  }
  return 0;
}
