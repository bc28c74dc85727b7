/*
 * Makes a throwaway certificate authority and a localhost server certificate signed by it, then
 * stores them as PEM files. MakeDevCert settles the directory first, builds both keys, both
 * certificates and the three PEM texts in memory, and only then writes, so a failure while
 * generating leaves existing files as they were. The helpers report failures through sslError,
 * which also empties OpenSSL's error queue. The CA key exists only as a local of MakeDevCert and
 * is freed when it returns.
 */
#include "core/modules/devcert/devcert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"

namespace ostrel::devcert {
namespace {

// The free function is a template argument, so the deleter holds no state and each alias below
// fixes its own release call.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the earliest queued error, or "unknown error" when the queue is empty. The rest is
// cleared so that a later failure on this thread is not explained by a stale entry.
Error sslError(const char* step) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(strf("%s: %s", step, buf));
}

Result<Key> newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) return fail(sslError("generate P-256 key"));
  return k;
}

Result<> addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension text is resolved against these two certificates: "hash" digests the subject's
  // public key, and "keyid:always" copies the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return fail(sslError(value));
  // X509_add_ext stores a copy (-1 appends it), so ext is freed here whether or not the call
  // worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return fail(sslError("add extension"));
  return {};
}

// A certificate for key, named cn, signed by issuerKey (self-signed when
// issuer is null), valid from backdate before now until validity after it.
Result<Cert> issue(EVP_PKEY* key, const char* cn, const Options& o, std::chrono::seconds validity, X509* issuer,
                   EVP_PKEY* issuerKey, const std::vector<std::pair<int, const char*>>& exts) {
  Cert c(X509_new());
  if (!c) return fail(sslError("new certificate"));
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError("serial"));
  // A first byte of 0xff becomes 0x7f, which leaves 127 random bits and keeps the encoded integer
  // within 16 bytes, with no leading zero byte.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field, so sn is borrowed and must not be freed.
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get())) : nullptr;
  BN_free(bn);
  if (!sn) return fail(sslError("serial"));
  // Both offsets are seconds from now: the default backdate of one hour gives -3600.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -static_cast<long>(o.backdate.count()));
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(validity.count()));
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Ostrel development"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Must come before the extensions, because the subject key identifier is computed from this key.
  if (X509_set_pubkey(c.get(), key) != 1) return fail(sslError("set public key"));
  X509* signer = issuer ? issuer : c.get();
  for (auto [nid, value] : exts) {
    OSTREL_TRY(addExt(c.get(), signer, nid, value));
  }
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's length, or 0 on failure.
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) == 0) return fail(sslError("sign certificate"));
  return c;
}

Result<std::string> pem(const std::function<int(BIO*)>& write) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || write(b.get()) != 1) return fail(sslError("write PEM"));
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // data points into the BIO's buffer, so the text is copied out before b is destroyed.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<std::string> NewKeyPem() {
  OSTREL_ASSIGN_OR_RETURN(auto key, newKey());
  return pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

Result<Files> MakeDevCert(const std::string& dir, const Options& o) {
  OSTREL_TRY(configfile::MakePrivateDir(dir));
  Files f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (!o.force) {
    for (const std::string* path : {&f.serverKey, &f.serverCert, &f.ca}) {
      std::error_code ec;
      // The link itself is examined, so a dangling symlink counts as present. A failed lookup does
      // not give not_found either, and is refused too.
      if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found)
        return fail(strf("%s already exists: give --force to replace the key and certificates", path->c_str()));
    }
  }
  OSTREL_ASSIGN_OR_RETURN(auto caKey, newKey());
  // With no issuer and its own key, the CA signs itself. pathlen:0 lets it issue end certificates
  // but no further CAs.
  auto ca = issue(caKey.get(), "Ostrel development CA", o, o.caValidity, nullptr, caKey.get(),
                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail(wrapf(ca.error(), "make CA certificate"));
  auto serverKey = newKey();
  if (!serverKey) return fail(serverKey.error());
  // The authority key identifier is taken from the CA certificate, which therefore has to carry
  // its subject key identifier already.
  OSTREL_ASSIGN_OR_RETURN(auto server,
                          issue(serverKey->get(), "localhost", o, o.serverValidity, ca->get(), caKey.get(),
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                                 {NID_subject_key_identifier, "hash"},
                                 {NID_authority_key_identifier, "keyid:always"}}),
                          "make server certificate");

  auto caPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  auto certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  auto keyPem =
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, serverKey->get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!caPem || !certPem || !keyPem) return fail("write PEM");

  // The key goes first and is the only file limited to its owner. The first failed write ends the
  // loop, with files written before it left in place.
  for (auto [path, text, access] : {std::tuple{&f.serverKey, &*keyPem, configfile::Access::OwnerOnly},
                                    std::tuple{&f.serverCert, &*certPem, configfile::Access::OthersRead},
                                    std::tuple{&f.ca, &*caPem, configfile::Access::OthersRead}}) {
    OSTREL_TRY(configfile::Write(*path, *text, access));
  }
  return f;
}

}  // namespace ostrel::devcert
