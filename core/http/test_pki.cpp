#include "core/http/test_pki.h"

#include "core/modules/configfile/configfile.h"
#include "core/modules/devcert/devcert.h"

namespace ostrel::http {

Result<TestPki> makeTestPki(const std::string& dir) {
  auto files = devcert::MakeDevCert(
      dir, {.force = true, .caValidity = std::chrono::days(1), .serverValidity = std::chrono::days(1)});
  if (!files) return fail(wrapf(files.error(), "test pki"));
  auto other = devcert::NewKeyPem();
  if (!other) return fail(wrapf(other.error(), "test pki"));
  TestPki pki{files->ca, files->serverCert, files->serverKey, dir + "/other-key.pem"};
  if (auto w = configfile::Write(pki.otherKeyFile, *other, configfile::Access::OwnerOnly); !w)
    return fail(wrapf(w.error(), "test pki"));
  return pki;
}

}  // namespace ostrel::http
