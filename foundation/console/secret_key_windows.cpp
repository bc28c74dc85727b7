// The key sealed by DPAPI (CryptProtectData) for the current user: only a
// process of this user on this machine can open the file, and the sealing
// authenticates it, so a changed byte is refused rather than used.
#include <windows.h>

#include "foundation/console/secret_key.h"

#include <dpapi.h>
#include <openssl/crypto.h>

#include "core/crypto/crypto.h"
#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/platform/windows_text.h"

namespace ostrel::console {

namespace {

constexpr const char* kKeyFile = "operator-key.dpapi";
constexpr size_t kKeySize = 32;
// A sealed 32-byte key is a few hundred bytes.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// Ties a sealed key to its use: a blob sealed for anything else of this
// user does not open as this key.
std::string entropyFor(std::string_view role) { return "ostrel-" + std::string(role) + "/operator-key/v1"; }

DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

Result<std::vector<uint8_t>> OperatorKey(std::string_view role, const std::string& stateDir) {
  std::string path = stateDir + "\\" + kKeyFile;
  std::string entropyText = entropyFor(role);
  DATA_BLOB entropy = blobOf(entropyText);

  OSTREL_ASSIGN_OR_RETURN(bool exists, configfile::Exists(path), "read the operator key");
  if (exists) {
    OSTREL_ASSIGN_OR_RETURN(auto sealed, configfile::Read(path, kMaxKeyFileSize), "read the operator key");
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return fail(Error(strf("open the operator key %s", path.c_str()), platform::win::LastError()));
    }
    std::vector<uint8_t> key(out.pbData, out.pbData + out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    if (key.size() != kKeySize) {
      OPENSSL_cleanse(key.data(), key.size());
      return fail(strf("open the operator key %s: it holds no key", path.c_str()));
    }
    return key;
  }

  std::vector<uint8_t> key = crypto::randomBytes(kKeySize);
  DATA_BLOB plain{static_cast<DWORD>(key.size()), key.data()};
  DATA_BLOB out{};
  std::wstring description = platform::win::Wide("Ostrel " + std::string(role) + " operator session key");
  if (!CryptProtectData(&plain, description.c_str(), &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(Error("seal the operator key", platform::win::LastError()));
  }
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  if (auto w = configfile::Write(path, sealed, configfile::Access::OwnerOnly); !w) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(Error("store the operator key", std::move(w.error())));
  }
  return key;
}

}  // namespace ostrel::console
