#include "tests/fuzz/signed_seeds.h"

#include <cstdlib>

#include "core/crypto/crypto.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "testing/release_fixture.h"

namespace ostrel::fuzz {

namespace {

template <class T>
T must(Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

}  // namespace

std::vector<std::string> seedEnvelopes() {
  using namespace testcontrolwire;
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); i++) seed[i] = uint8_t(i + 1);
  crypto::PrivateKey key = crypto::ed25519FromSeed(seed);
  std::string peer = PeerID(PublicKeyRecord(std::span<const uint8_t, 32>(key.data() + 32, 32)));

  Agent poll{.auto_test = false, .action = "poll", .consent = std::string(kConsentScheme),
             .session = "5f0c3e9a1b2d4c6e8f0a1b2c3d4e5f60", .consented = 1765000000000, .name = "lab-07",
             .os = "linux / base", .version = "0.1.20261214"};
  Agent result = poll;
  result.computer_control = true;
  result.action = "result";
  result.job = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  Reply reply{.id = result.job, .ok = true, .data = R"({"plugins":[{"id":"system","ok":true}],"n":1.5e3})"};
  reply.frame = Frame{.id = "00112233445566778899aabbccddeeff", .width = 2, .height = 1, .at = 1765000000123,
                      .mime = "image/jpeg", .data = {0xff, 0xd8, 0xff, 0xd9}};
  result.reply = reply;
  Agent disable = poll;
  disable.action = "disable";
  disable.name = "名前 <lab>";

  std::vector<std::string> out;
  int64_t at = 1765432100000;
  const char* nonces[] = {"8c1e2f3a4b5c6d7e8f90a1b2c3d4e5f6", "9d2f3a4b5c6d7e8f90a1b2c3d4e5f607",
                          "ae3a4b5c6d7e8f90a1b2c3d4e5f60718"};
  int i = 0;
  for (const Agent* a : {&poll, &result, &disable}) {
    auto e = must(BuildEnvelope(key, peer, at + i, nonces[i], must(Encode(*a))));
    out.push_back(must(Encode(e)));
    i++;
  }
  return out;
}

std::vector<release::Build> seedBuilds() {
  std::vector<release::Build> out;
  release::Build plugin{.OS = "linux", .Arch = "amd64", .Component = "plugin-system", .Name = "system-1.2.0.zip",
                        .SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", .Size = 1234,
                        .Version = "1.2.0"};
  release::Build client{.OS = "linux", .Arch = "amd64", .Form = "window", .Name = "ostrel-base",
                        .SHA256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", .Size = 0,
                        .Version = " 2026.12 "};
  release::Build blank{.OS = "linux", .Arch = "arm64", .Component = "client", .Name = "notes.txt",
                       .SHA256 = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", .Size = 3};
  for (auto* b : {&plugin, &client, &blank}) {
    testing::signWithDevKey(*b);
    out.push_back(*b);
  }
  return out;
}

}  // namespace ostrel::fuzz
