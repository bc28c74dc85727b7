// A development certificate authority for one-machine set-ups and tests: a
// fresh CA and a server certificate issued by it for localhost, 127.0.0.1
// and ::1, both ECDSA P-256. Clients trust the CA through SSL_CERT_FILE.
//
// Writes into dir: "ca.pem" (the CA certificate, for clients), "server.pem"
// and "server.key" (0600) for -tls-cert/-tls-key. A missing dir is made
// 0700; an existing one is used as it is, and refused when other users may
// write to it (configfile::MakePrivateDir). Files already there are
// replaced only with force: "%s already exists: give --force to replace
// the key and certificates". The CA's private key is never written: nobody
// can issue more certificates that these clients would trust.
//
// Thread safety: every function may run on any thread; calls writing to the
// same dir must not overlap.
#pragma once

#include <chrono>
#include <string>

#include "core/errors/error.h"

namespace ostrel::devcert {

struct Options {
  bool force = false;  // replace files already in dir
  // Both certificates are valid from backdate before now (for clocks a
  // little behind) ...
  std::chrono::seconds backdate = std::chrono::hours(1);
  // ... for this long from now. Below the 398 days that browsers and TLS
  // libraries accept for a server certificate.
  std::chrono::seconds caValidity = std::chrono::days(3650);
  std::chrono::seconds serverValidity = std::chrono::days(397);
};

struct Files {
  std::string ca;          // dir/ca.pem
  std::string serverCert;  // dir/server.pem
  std::string serverKey;   // dir/server.key
};

Result<Files> MakeDevCert(const std::string& dir, const Options& options = {});

// A fresh ECDSA P-256 private key in PEM (PKCS#8), certified by nobody.
Result<std::string> NewKeyPem();

}  // namespace ostrel::devcert
