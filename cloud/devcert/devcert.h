// A development certificate authority for one-machine set-ups: a fresh CA
// and a server certificate for localhost and 127.0.0.1 issued by it, both
// ECDSA P-256. Clients trust the CA through SSL_CERT_FILE.
//
// Writes into dir: "ca.pem" (the CA certificate, for clients), "server.pem"
// and "server.key" (0600) for -tls-cert/-tls-key. A missing dir is made
// 0700; an existing one is used as it is, and refused when other users may
// write to it (configfile::MakePrivateDir). Files already there are
// replaced only with force: "%s already exists: give --force to replace
// the key and certificates". The CA's private key is never written: nobody
// can issue more certificates that these clients would trust.
//
// Thread safety: MakeDevCert may run on any thread; calls writing to the
// same dir must not overlap.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace ostrel::cloud::devcert {

struct Files {
  std::string ca;          // dir/ca.pem
  std::string serverCert;  // dir/server.pem
  std::string serverKey;   // dir/server.key
};

Result<Files> MakeDevCert(const std::string& dir, bool force = false);

}  // namespace ostrel::cloud::devcert
