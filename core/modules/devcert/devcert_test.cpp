#include "core/modules/devcert/devcert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/modules/devcert/owner_only_testing.h"

namespace ostrel::devcert {
namespace {

X509* readCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return c;
}

// OpenSSL's own verification of the chain for a given host or address.
bool verifies(X509* ca, X509* leaf, const char* ip, const char* host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(DevCert, ChainVerifiesForLoopbackOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-devcert-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  auto files = MakeDevCert(dir.string());
  ASSERT_TRUE(files) << files.error().text();

  X509* ca = readCert(files->ca);
  X509* leaf = readCert(files->serverCert);
  ASSERT_TRUE(ca && leaf);
  EXPECT_TRUE(verifies(ca, leaf, "127.0.0.1", nullptr));
  EXPECT_TRUE(verifies(ca, leaf, "::1", nullptr));
  EXPECT_TRUE(verifies(ca, leaf, nullptr, "localhost"));
  EXPECT_FALSE(verifies(ca, leaf, "10.0.0.1", nullptr));
  EXPECT_FALSE(verifies(ca, leaf, nullptr, "example.com"));

  // The key belongs to the certificate and is ECDSA P-256; only the key is
  // private, and the CA's key is not kept.
  FILE* f = fopen(files->serverKey.c_str(), "r");
  ASSERT_TRUE(f);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  char group[64] = {};
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_TRUE(onlyOwnerMayRead(files->serverKey));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) entries++;
  EXPECT_EQ(entries, 3u);

  // A second run keeps what is there unless forced; forced, it makes a new
  // authority, which the old one does not vouch for.
  auto kept = MakeDevCert(dir.string());
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(),
            files->serverKey + " already exists: give --force to replace the key and certificates");
  auto again = MakeDevCert(dir.string(), {.force = true});
  ASSERT_TRUE(again) << again.error().text();
  X509* leaf2 = readCert(again->serverCert);
  EXPECT_FALSE(verifies(ca, leaf2, "127.0.0.1", nullptr));

  EVP_PKEY_free(key);
  X509_free(leaf2);
  X509_free(leaf);
  X509_free(ca);
  std::filesystem::remove_all(dir);
}

// Tests whose clients step their clocks ask for a wider window; both
// certificates follow it.
TEST(DevCert, ValidityWindowFollowsOptions) {
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-devcert-window-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  Options o{
      .backdate = std::chrono::days(3), .caValidity = std::chrono::days(3), .serverValidity = std::chrono::days(3)};
  auto files = MakeDevCert(dir.string(), o);
  ASSERT_TRUE(files) << files.error().text();
  time_t now = time(nullptr);
  for (const std::string& path : {files->ca, files->serverCert}) {
    X509* c = readCert(path);
    ASSERT_TRUE(c) << path;
    // Inside the window two days either side of now, outside it four days.
    for (auto [days, inside] : {std::pair{-2, true}, {2, true}, {-4, false}, {4, false}}) {
      time_t at = now + days * 86400;
      bool afterStart = X509_cmp_time(X509_get0_notBefore(c), &at) < 0;
      bool beforeEnd = X509_cmp_time(X509_get0_notAfter(c), &at) > 0;
      EXPECT_EQ(afterStart && beforeEnd, inside) << path << " at " << days << " days";
    }
    X509_free(c);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::devcert
