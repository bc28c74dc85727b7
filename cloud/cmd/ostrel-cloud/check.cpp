/*
 * Reads a PEM certificate and a private key from disk and turns what it learns into findings. A
 * certificate that cannot be opened or parsed ends the check with that one finding, because the
 * key match and the dates both need it. A fault in the key is added to the list and the dates are
 * still judged, so one run can report both. The date branches add exactly one finding, which is
 * why a good pair gives a single ok line.
 */
#include "cloud/cmd/ostrel-cloud/check.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "core/strings/strings.h"

namespace ostrel::cloud::app {
namespace {

// "2027-01-04 08:00:00 UTC" for an ASN1 time.
std::string timeText(const ASN1_TIME* t) {
  struct tm tm{};
  // A time OpenSSL cannot convert becomes "?", so the finding around it is still produced.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

std::vector<Finding> checkCertificate(const std::string& certFile, const std::string& keyFile, int64_t nowSeconds,
                                      int warnDays) {
  using L = Finding::Level;
  std::vector<Finding> out;
  std::unique_ptr<FILE, int (*)(FILE*)> cf(fopen(certFile.c_str(), "r"), fclose);
  if (!cf) return {{L::problem, strf("certificate %s cannot be read", certFile.c_str())}};
  // PEM_read_X509 takes the first certificate in the file, so in a chain file the leaf has to come
  // first; those after it are not looked at here.
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {{L::problem, strf("certificate %s holds no PEM certificate", certFile.c_str())}};
  std::unique_ptr<FILE, int (*)(FILE*)> kf(fopen(keyFile.c_str(), "r"), fclose);
  if (!kf) {
    out.push_back({L::problem, strf("private key %s cannot be read", keyFile.c_str())});
  } else {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr),
                                                       EVP_PKEY_free);
    if (!key) out.push_back({L::problem, strf("private key %s holds no PEM private key", keyFile.c_str())});
    else if (X509_check_private_key(cert.get(), key.get()) != 1)
      out.push_back(
          {L::problem, strf("private key %s does not belong to certificate %s", keyFile.c_str(), certFile.c_str())});
  }
  time_t now = static_cast<time_t>(nowSeconds);
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  // X509_cmp_time gives -1 for equal times as well as earlier ones, so a certificate is valid from
  // the very second of notBefore and counts as expired at the second of notAfter.
  if (X509_cmp_time(notBefore, &now) > 0) {
    out.push_back(
        {L::problem, strf("certificate %s is not valid before %s", certFile.c_str(), timeText(notBefore).c_str())});
  } else if (X509_cmp_time(notAfter, &now) < 0) {
    out.push_back({L::problem, strf("certificate %s expired on %s", certFile.c_str(), timeText(notAfter).c_str())});
  } else {
    // With warnDays 30 the limit is now + 2,592,000 seconds: a certificate with 10 days left gets
    // a warning, one with 60 days left is ok.
    time_t soon = now + static_cast<time_t>(warnDays) * 86400;
    bool expiring = X509_cmp_time(notAfter, &soon) < 0;
    out.push_back({expiring ? L::warning : L::ok,
                   strf("certificate %s valid from %s until %s%s", certFile.c_str(), timeText(notBefore).c_str(),
                        timeText(notAfter).c_str(), expiring ? " (renew it soon)" : "")});
  }
  return out;
}

}  // namespace ostrel::cloud::app
