// Terminal figures, each against a baseline measured in the same run:
//   1. Noise seal+open throughput of the library (into kept buffers, and with a new buffer per
//      message for comparison) against raw OpenSSL ChaCha20-Poly1305 with
//      reused contexts (key loaded once, a nonce per message, output into buffers allocated
//      once) on the same sizes (goal: at least 97 %).
//   2. Keystroke echo round trip through a session (tunnel manager, session pipe, pty) against
//      the same echo on a raw pty.
//   3. Terminal output throughput of `head -c 200M /dev/zero | base64` through a session
//      against reading a raw pty in the same run (goal: at least 50 %).
// Usage: terminal_bench [output size, default 200M] [--trials N, default 5] [--noise-only]
// Each Noise size also prints a line "result noise SIZE <medians> <minimums>" for bench/run_bench.py.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edge_terminal/log.hpp"
#include "edge_terminal/manager.hpp"

namespace asio = boost::asio;
using namespace edge_terminal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- 1. Noise against raw AEAD ----

std::pair<NoiseSession, NoiseSession> session_pair() {
  auto keys = generate_keypair().value();
  auto init = InitiatorHandshake::create(keys.public_key).value();
  auto resp = ResponderHandshake::create(keys.private_key).value();
  if (!resp.read_initiator_msg(init.write_initial_msg().value())) std::abort();
  if (!init.read_response_msg(resp.write_response_msg().value())) std::abort();
  return {std::move(init).into_transport().value(), std::move(resp).into_transport().value()};
}

// Each side of the comparison holds its state (sessions or contexts, buffers) for a whole
// trial and runs a given number of messages on demand, returning the seconds they took.

// Kept buffers, as the raw baseline keeps its own: the library's path for a stream of frames.
struct NoiseKept {
  std::pair<NoiseSession, NoiseSession> pair = session_pair();
  Bytes plain, sealed;
  explicit NoiseKept(std::size_t size) : plain(size, 0x5a) {}
  double run(std::size_t rounds) {
    auto& [a, b] = pair;
    const auto t = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
      if (!a.seal_into(plain, sealed).ok() || !b.open_into(sealed, plain).ok()) std::abort();
    }
    return seconds_since(t);
  }
};

// A new buffer for every message (seal and open returning their result).
struct NoiseFresh {
  std::pair<NoiseSession, NoiseSession> pair = session_pair();
  Bytes plain;
  explicit NoiseFresh(std::size_t size) : plain(size, 0x5a) {}
  double run(std::size_t rounds) {
    auto& [a, b] = pair;
    const auto t = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
      auto sealed = a.seal(plain).value();
      plain = b.open(sealed).value();
    }
    return seconds_since(t);
  }
};

// The cheapest use of OpenSSL's AEAD: one context per direction, the cipher fetched and the key
// loaded once, and only the nonce set per message.
struct RawAead {
  std::size_t size;
  unsigned char key[32] = {1}, nonce[12] = {0}, tag[16];
  std::vector<unsigned char> plain, cipher, back;
  EVP_CIPHER* aead = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::size_t counter = 0;
  explicit RawAead(std::size_t n) : size(n), plain(n, 0x5a), cipher(n), back(n) {
    if (!aead || EVP_EncryptInit_ex(enc, aead, nullptr, key, nonce) != 1 ||
        EVP_DecryptInit_ex(dec, aead, nullptr, key, nonce) != 1)
      std::abort();
  }
  RawAead(const RawAead&) = delete;
  RawAead& operator=(const RawAead&) = delete;
  ~RawAead() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(aead);
  }
  double run(std::size_t rounds) {
    const auto t = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
      const std::size_t i = counter++;
      std::memcpy(nonce + 4, &i, sizeof i < 8 ? sizeof i : 8);
      int n = 0;
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(enc, cipher.data(), &n, plain.data(), int(size));
      EVP_EncryptFinal_ex(enc, cipher.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(dec, back.data(), &n, cipher.data(), int(size));
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(dec, back.data() + n, &n) != 1) std::abort();
    }
    return seconds_since(t);
  }
};

// One trial: the three sides take turns in short blocks, the order turning each block, so
// that a busy machine disturbs all of them alike rather than whichever ran during a burst of
// other work. Returns the rates in MB/s: raw, library with kept buffers, library fresh.
std::array<double, 3> noise_trial(std::size_t size, std::size_t rounds) {
  constexpr std::size_t kBlocks = 24;
  const std::size_t per_block = std::max<std::size_t>(1, rounds / kBlocks);
  RawAead raw(size);
  NoiseKept kept(size);
  NoiseFresh fresh(size);
  std::array<double, 3> seconds{};
  for (std::size_t block = 0; block < kBlocks; ++block) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t side = (block + k) % 3;
      seconds[side] += side == 0 ? raw.run(per_block) : side == 1 ? kept.run(per_block) : fresh.run(per_block);
    }
  }
  const double bytes = double(size) * double(per_block * kBlocks);
  return {bytes / seconds[0] / 1e6, bytes / seconds[1] / 1e6, bytes / seconds[2] / 1e6};
}

// ---- a client of the tunnel manager, in process ----

struct AllowAll : CapVerifier {
  bool verify(ByteView, ByteView) override { return true; }
  std::optional<std::string> identity_of(ByteView) override { return std::nullopt; }
};

struct Client {
  std::shared_ptr<EnvelopeChannel> in, out;  // into the manager, out of it
  std::optional<NoiseSession> noise;
  TunnelId tid{7};

  asio::awaitable<void> send(AppFrame f) {
    Bytes env = encode_envelope(EnvelopeKind::Transport, tid, 0, noise->seal(AppFrame::encode(f).value()).value());
    co_await in->async_send(boost::system::error_code{}, std::move(env), use_tuple);
  }
  asio::awaitable<std::optional<AppFrame>> next() {
    auto [ec, env] = co_await out->async_receive(use_tuple);
    if (ec) co_return std::nullopt;
    auto e = decode_envelope(env).value();
    co_return AppFrame::decode(noise->open(e.body).value()).value();
  }
  asio::awaitable<void> handshake(const Bytes& agent_public) {
    auto init = InitiatorHandshake::create(agent_public).value();
    Bytes first = encode_envelope(EnvelopeKind::Handshake, tid, 1, init.write_initial_msg().value());
    co_await in->async_send(boost::system::error_code{}, std::move(first), use_tuple);
    auto [ec, reply] = co_await out->async_receive(use_tuple);
    if (ec || !init.read_response_msg(decode_envelope(reply).value().body)) std::abort();
    noise.emplace(std::move(init).into_transport().value());
  }
  asio::awaitable<void> open(const Bytes& sid) {
    AppFrame f;
    f.type = FrameType::Open;
    f.session_id = sid;
    f.payload = {0, 80, 0, 24, 0, 0};
    co_await send(std::move(f));
    for (;;) {
      auto r = co_await next();
      if (!r || r->type == FrameType::OpenAck) co_return;
    }
  }
};

struct Rig {
  asio::io_context io{2};
  std::vector<std::thread> threads;
  AgentKeypair keys = generate_keypair().value();
  Client client;
  explicit Rig(std::vector<std::string> shell) {
    client.in = std::make_shared<EnvelopeChannel>(io, kEnvelopeQueueCapacity);
    client.out = std::make_shared<EnvelopeChannel>(io, kEnvelopeQueueCapacity);
    TerminalConfig config;
    config.shell = std::move(shell);
    config.cwd = "/tmp";
    asio::co_spawn(io, run_tunnel(config, keys.private_key, std::make_shared<AllowAll>(), client.in, client.out), asio::detached);
  }
  template <class F>
  void run(F body) {
    bool done = false;
    asio::co_spawn(io, body(), [&](std::exception_ptr) { done = true; client.in->close(); });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    for (auto& t : threads) t.join();
    (void)done;
  }
};

// ---- raw pty baselines ----

struct RawPty {
  int master = -1;
  pid_t pid = -1;
  explicit RawPty(const char* command) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command, (char*)nullptr);
      _exit(127);
    }
  }
  ~RawPty() {
    close(master);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

double raw_pty_output_rate(const std::string& command) {
  RawPty p(command.c_str());
  std::vector<char> buf(8192);
  std::size_t total = 0;
  const auto t = Clock::now();
  for (;;) {
    ssize_t n = read(p.master, buf.data(), buf.size());
    if (n <= 0) break;  // EIO once the command has exited
    total += std::size_t(n);
  }
  return double(total) / seconds_since(t) / 1e6;
}

std::vector<double> raw_pty_echo(int count) {
  RawPty p("cat >/dev/null");
  std::vector<double> micros;
  char c = 'x', back[64];
  usleep(100'000);
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    if (write(p.master, &c, 1) != 1) break;
    if (read(p.master, back, sizeof back) <= 0) break;  // the line discipline's echo
    micros.push_back(seconds_since(t) * 1e6);
  }
  return micros;
}

void print_latency(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-44s p50 %8.1f us   p99 %8.1f us   (%zu keystrokes)\n", what, v[v.size() / 2], v[v.size() * 99 / 100], v.size());
}

std::size_t parse_size(const char* s) {
  char* end = nullptr;
  double n = std::strtod(s, &end);
  if (*end == 'M') n *= 1024 * 1024;
  if (*end == 'K') n *= 1024;
  return std::size_t(n);
}

}  // namespace

int main(int argc, char** argv) {
  set_log_sink([](LogLevel level, std::string_view line) {
    if (level <= LogLevel::Warn) std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  std::string size_text = "200M";
  bool noise_only = false;
  int trials = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--noise-only") {
      noise_only = true;
    } else if (arg == "--trials" && i + 1 < argc) {
      trials = std::max(1, std::atoi(argv[++i]));
    } else {
      size_text = arg;
    }
  }
  const std::size_t output_size = parse_size(size_text.c_str());

  std::printf("== Noise seal+open against raw ChaCha20-Poly1305 with reused contexts (%d trials)\n", trials);
  for (std::size_t size : {std::size_t(1024), std::size_t(16384), kNoiseMaxPlaintextLen}) {
    const std::size_t rounds = std::max<std::size_t>(2000, (256u << 20) / size);
    std::vector<double> raws, noises, ratios, fresh_ratios;
    for (int trial = 0; trial < trials; ++trial) {
      const auto [raw, noise, fresh] = noise_trial(size, rounds);
      raws.push_back(raw);
      noises.push_back(noise);
      ratios.push_back(noise / raw);
      fresh_ratios.push_back(fresh / raw);
    }
    const auto lo = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    const auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("%6zu B: noise %8.1f MB/s   raw %8.1f MB/s   ratio %5.1f %% (min %5.1f %%, best %5.1f %%)  (goal >= 97 %%)\n",
                size, med(noises), med(raws), 100 * med(ratios), 100 * lo(ratios),
                100 * *std::max_element(ratios.begin(), ratios.end()));
    std::printf("%6s   a new buffer per message: ratio %5.1f %%\n", "", 100 * med(fresh_ratios));
    // One line per size for bench/run_bench.py: medians, then minimums.
    std::printf("result noise %zu %.3f %.3f %.5f %.3f %.3f %.5f\n", size, med(noises), med(raws), med(ratios), lo(noises),
                lo(raws), lo(ratios));
  }
  if (noise_only) return 0;

  std::printf("== Keystroke echo round trip\n");
  print_latency("raw pty (write, read echo)", raw_pty_echo(500));
  {
    Rig rig({"/bin/sh", "-c", "stty -icanon; cat >/dev/null"});
    std::vector<double> micros;
    rig.run([&]() -> asio::awaitable<void> {
      auto& c = rig.client;
      co_await c.handshake(rig.keys.public_key);
      const Bytes sid{'k'};
      co_await c.open(sid);
      asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await settle.async_wait(use_tuple);
      for (int i = 0; i < 500; ++i) {
        const auto t = Clock::now();
        AppFrame key;
        key.type = FrameType::Data;
        key.session_id = sid;
        key.payload = {'x'};
        co_await c.send(std::move(key));
        for (;;) {
          auto f = co_await c.next();
          if (!f) co_return;
          if (f->type == FrameType::Data && std::find(f->payload.begin(), f->payload.end(), 'x') != f->payload.end()) break;
        }
        micros.push_back(seconds_since(t) * 1e6);
      }
    });
    print_latency("session (client, manager, pipe, pty)", micros);
  }

  std::printf("== Terminal output: head -c %s /dev/zero | base64\n", size_text.c_str());
  const std::string command = "head -c " + std::to_string(output_size) + " /dev/zero | base64";
  const double raw = raw_pty_output_rate(command);
  double session = 0;
  std::size_t frames = 0, received = 0;
  {
    Rig rig({"/bin/sh", "-c", command});
    rig.run([&]() -> asio::awaitable<void> {
      auto& c = rig.client;
      co_await c.handshake(rig.keys.public_key);
      const Bytes sid{'o'};
      const auto t = Clock::now();
      co_await c.open(sid);
      for (;;) {
        auto f = co_await c.next();
        if (!f || f->type == FrameType::Close) break;
        if (f->type == FrameType::Data) {
          received += f->payload.size();
          ++frames;
        }
      }
      session = double(received) / seconds_since(t) / 1e6;
    });
  }
  std::printf("raw pty %8.1f MB/s   session %8.1f MB/s (%zu bytes in %zu DATA frames, %.0f B each)   ratio %5.1f %%  (goal >= 50 %%)\n",
              raw, session, received, frames, frames ? double(received) / double(frames) : 0.0, 100 * session / raw);
  return 0;
}
