// A throw-away certificate authority and server certificate for tests and
// benchmarks of the TLS server: the development CA (core/modules/devcert)
// valid for a day, plus a key that matches no certificate. Clients trust
// caFile through SSL_CERT_FILE.
//
// Thread safety: makeTestPki may be called from any thread.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace ostrel::http {

struct TestPki {
  std::string caFile;    // PEM: the CA certificate
  std::string certFile;  // PEM: the server certificate
  std::string keyFile;   // PEM: the server's private key
  std::string otherKeyFile;  // PEM: a key that matches no certificate
};

// Writes ca.pem, server.pem, server.key and other-key.pem into dir (made
// when missing).
Result<TestPki> makeTestPki(const std::string& dir);

}  // namespace ostrel::http
