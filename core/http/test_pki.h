// A throw-away certificate authority and server certificate for tests and
// benchmarks of the TLS server: ECDSA P-256, made with the OpenSSL API, valid
// for localhost and 127.0.0.1 for a day. Clients trust caFile through
// SSL_CERT_FILE.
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

// Writes ca.pem, cert.pem, key.pem and other-key.pem into dir (which exists).
Result<TestPki> makeTestPki(const std::string& dir);

}  // namespace ostrel::http
