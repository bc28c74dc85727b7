/*
 * Has devcert make a CA and server pair, then stores a separately generated key beside them; a
 * failing step returns early.
 */
#include "core/http/test_pki.h"

#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/devcert/devcert.h"

namespace ostrel::http {

Result<TestPki> makeTestPki(const std::string& dir) {
  OSTREL_ASSIGN_OR_RETURN(
      auto files,
      devcert::MakeDevCert(dir,
                           {.force = true, .caValidity = std::chrono::days(1), .serverValidity = std::chrono::days(1)}),
      "test pki");
  OSTREL_ASSIGN_OR_RETURN(auto other, devcert::NewKeyPem(), "test pki");
  // The fourth path names a file that exists only once the Write below succeeds.
  TestPki pki{files.ca, files.serverCert, files.serverKey, dir + "/other-key.pem"};
  OSTREL_TRY(configfile::Write(pki.otherKeyFile, other, configfile::Access::OwnerOnly), "test pki");
  return pki;
}

}  // namespace ostrel::http
