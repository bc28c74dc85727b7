// Test-control wire micro-benchmarks.
//
// Validate: cost of admitting one command, per kind of command.
// Frame reply: encoding and decoding a reply that carries a 333 KB JPEG frame
// (the size of a 1600 x 900 desktop capture), against the floor of copying
// its text once. Before the frame decoder took the image out of the text,
// decoding one took 4.8 ms and encoding 1.4 ms (plugins_bench); now about
// 0.15 ms each. In this short-lived process the encoder's fresh 444 KB
// buffers are first-touched on every round (glibc hands them back between
// rounds), which can add 0.6 ms of page faults that a running plugin, whose
// heap stays large, does not see.
// Envelope: building and signing one agent-queue request (encode the body,
// sign, encode the envelope) against the floor, one bare OpenSSL Ed25519
// signature over a message of the same size with the key already loaded; and
// verifying one request as the queue does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/context/clock.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/wire.h"

namespace tcw = ostrel::testcontrolwire;
namespace crypto = ostrel::crypto;

namespace {

constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kFrame = "ffeeddccbbaa99887766554433221100";

tcw::Command command(const char* op, const std::function<void(tcw::Command&)>& edit) {
  tcw::Command c;
  c.id = kID;
  c.op = op;
  edit(c);
  return c;
}

struct Named {
  const char* name;
  tcw::Command command;
};

std::vector<Named> commands() {
  return {
      {"status", command("status", [](tcw::Command&) {})},
      {"network.firewall", command("network.firewall",
                                   [](tcw::Command& c) {
                                     c.peer = "device-1";
                                     c.action = "apply";
                                     c.job = kFrame;
                                   })},
      {"file.verify", command("file.verify",
                              [](tcw::Command& c) {
                                c.peer = "device-1";
                                c.name = "ostrelx-test-0001.bin";
                                c.text = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
                              })},
      {"ui.key", command("ui.key",
                         [](tcw::Command& c) {
                           c.frame = kFrame;
                           c.x = 100;
                           c.y = 200;
                           c.key = "Ctrl+Shift+Enter";
                         })},
      {"computer.click", command("computer.click",
                                 [](tcw::Command& c) {
                                   c.frame = kFrame;
                                   c.x = 800.5;
                                   c.y = 600;
                                   c.action = "double";
                                 })},
      {"computer.exec", command("computer.exec",
                                [](tcw::Command& c) {
                                  c.computer = tcw::ComputerCommand{
                                      "/usr/bin/env", {"-i", "LANG=C", "ls", "-la", "/tmp"}, "/home/lab", 60};
                                })},
      {"plugin.call/1KiB", command("plugin.call",
                                   [](tcw::Command& c) {
                                     std::string data = "{\"items\":[";
                                     while (data.size() < 1000) data += "{\"k\":\"value\",\"n\":12345},";
                                     data += "{}]}";
                                     c.plugin = tcw::PluginCommand{"echo-plugin", "run", data};
                                   })},
      {"plugin.call/8KiB", command("plugin.call",
                                   [](tcw::Command& c) {
                                     std::string data = "{\"items\":[";
                                     while (data.size() < 8150) data += "{\"k\":\"value\",\"n\":12345},";
                                     data += "{}]}";
                                     c.plugin = tcw::PluginCommand{"echo-plugin", "run", data};
                                   })},
  };
}

crypto::PrivateKey testKey() {
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i + 1);
  return crypto::ed25519FromSeed(seed);
}

tcw::Agent pollBody() {
  tcw::Agent a;
  a.action = "poll";
  a.consent = std::string(tcw::kConsentScheme);
  a.session = "00112233445566778899aabbccddeeff";
  a.consented = 1765000000000;
  a.name = "lab-pc";
  a.os = "linux / base";
  a.version = "v0.1.0";
  return a;
}

std::string peerOf(const crypto::PrivateKey& key) {
  return tcw::PeerID(tcw::PublicKeyRecord(std::span<const uint8_t, 32>(key.data() + 32, 32)));
}

void bmBuildAndSignEnvelope(benchmark::State& state) {
  auto key = testKey();
  std::string peer = peerOf(key);
  ostrel::FakeClock clock;
  tcw::Agent body = pollBody();
  for (auto _ : state) {
    auto request = tcw::NewEnvelope(key, peer, clock, body);
    if (!request) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(bmBuildAndSignEnvelope);

// The same signature through core/crypto alone (loads the key on every call).
void bmCoreEd25519Sign(benchmark::State& state) {
  auto key = testKey();
  std::string message(state.range(0), 'm');
  for (auto _ : state) {
    auto sig = crypto::ed25519Sign(key, crypto::view(message));
    benchmark::DoNotOptimize(sig);
  }
}

// The floor: one OpenSSL Ed25519 signature with the key already loaded.
void bmBareOpenSSLSign(benchmark::State& state) {
  auto key = testKey();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  std::string message(state.range(0), 'm');
  unsigned char sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}

void bmVerifyEnvelope(benchmark::State& state) {
  auto key = testKey();
  ostrel::FakeClock clock;
  auto request = tcw::NewEnvelope(key, peerOf(key), clock, pollBody());
  for (auto _ : state) {
    auto v = tcw::VerifyEnvelope(*request);
    if (!v) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(bmVerifyEnvelope);

tcw::Reply frameReply() {
  tcw::Reply r;
  r.id = kID;
  r.ok = true;
  r.data = R"({"screen":{"width":1920,"height":1080}})";
  r.frame = tcw::Frame{kFrame, 1600, 900, 1765000000000, "image/jpeg", crypto::randomBytes(333185)};
  return r;
}

void bmEncodeFrameReply(benchmark::State& state) {
  tcw::Reply r = frameReply();
  for (auto _ : state) {
    auto text = tcw::Encode(r);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(bmEncodeFrameReply)->Unit(benchmark::kMicrosecond);

void bmDecodeFrameReply(benchmark::State& state) {
  std::string text = *tcw::Encode(frameReply());
  for (auto _ : state) {
    auto r = tcw::DecodeReply(text);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(bmDecodeFrameReply)->Unit(benchmark::kMicrosecond);

// The floor: one copy of the reply's text.
void bmCopyFrameReplyText(benchmark::State& state) {
  std::string text = *tcw::Encode(frameReply());
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(bmCopyFrameReplyText)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (auto& n : commands()) {
    if (!tcw::Validate(n.command)) {
      std::fprintf(stderr, "benchmark command %s is not admitted\n", n.name);
      return 1;
    }
    benchmark::RegisterBenchmark((std::string("bmValidate/") + n.name).c_str(),
                                 [c = n.command](benchmark::State& state) {
                                   for (auto _ : state) benchmark::DoNotOptimize(tcw::Validate(c));
                                 });
  }
  // Sign a message as long as the signing text of the benchmarked envelope.
  auto key = testKey();
  auto e = tcw::BuildEnvelope(key, peerOf(key), 1765000000000, kID, *tcw::Encode(pollBody()));
  int64_t size = static_cast<int64_t>(tcw::SigningBytes(*e).size());
  benchmark::RegisterBenchmark("bmBareOpenSSLSign", bmBareOpenSSLSign)->Arg(size);
  benchmark::RegisterBenchmark("bmCoreEd25519Sign", bmCoreEd25519Sign)->Arg(size);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
