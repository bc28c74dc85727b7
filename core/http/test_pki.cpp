#include "core/http/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace ostrel::http {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// issuer null: self-signed.
Cert makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  bool ok = addExt(c, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(c, signer, NID_authority_key_identifier, "keyid") && addExt(c, signer, NID_basic_constraints, "CA:FALSE") &&
         addExt(c, signer, NID_key_usage, "critical,digitalSignature") && addExt(c, signer, NID_ext_key_usage, "serverAuth") &&
         addExt(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (!ok || X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

template <class Write>
bool writePem(const std::string& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = write(f);
  return std::fclose(f) == 0 && ok;
}

}  // namespace

Result<TestPki> makeTestPki(const std::string& dir) {
  Key caKey(EVP_EC_gen("P-256")), key(EVP_EC_gen("P-256")), other(EVP_EC_gen("P-256"));
  if (!caKey || !key || !other) return fail("test pki: cannot make keys");
  Cert ca = makeCert(caKey.get(), "Ostrel test CA", 1, nullptr, nullptr, true);
  if (!ca) return fail("test pki: cannot make the CA certificate");
  Cert leaf = makeCert(key.get(), "localhost", 2, ca.get(), caKey.get(), false);
  if (!leaf) return fail("test pki: cannot make the server certificate");
  TestPki pki{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem", dir + "/other-key.pem"};
  auto writeKey = [](EVP_PKEY* k) {
    return [k](FILE* f) { return PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1; };
  };
  if (!writePem(pki.caFile, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }) ||
      !writePem(pki.certFile, [&](FILE* f) { return PEM_write_X509(f, leaf.get()) == 1; }) ||
      !writePem(pki.keyFile, writeKey(key.get())) || !writePem(pki.otherKeyFile, writeKey(other.get())))
    return fail("test pki: cannot write into " + dir);
  return pki;
}

}  // namespace ostrel::http
