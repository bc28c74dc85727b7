// Windows: the image is written to a new file of its own in the user's
// temporary folder, which only this user may open (owner-only DACL). The
// writing handle is closed and the file opened again for reading only,
// sharing reading alone: from then on nobody can write it or replace it
// until the Image is destroyed. The bytes are checked through that handle
// against the ones given, so that what the launch starts (by the file's
// path) is exactly the bytes checked. The file is removed when the Image is
// destroyed (or, where a running program still maps it, when that ends).
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <cstring>

#include "core/crypto/crypto.h"
#include "core/platform/windows_text.h"
#include "core/process/final_path_windows.h"
#include "core/process/launch.h"

namespace ostrel::process {

namespace {

using platform::win::Handle;
using platform::win::LastError;
using platform::win::SystemError;
using platform::win::Wide;

// A protected DACL naming the current user alone.
struct OwnerOnly {
  std::vector<unsigned char> sid = platform::win::CurrentUserSid();
  PACL acl = nullptr;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  bool ok = false;
  OwnerOnly() {
    if (sid.empty()) return;
    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = GENERIC_ALL;
    ea.grfAccessMode = SET_ACCESS;
    ea.grfInheritance = NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
    if (::SetEntriesInAclW(1, &ea, nullptr, &acl) != ERROR_SUCCESS) return;
    ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    sa.lpSecurityDescriptor = &sd;
    ok = true;
  }
  ~OwnerOnly() {
    if (acl) ::LocalFree(acl);
  }
};

Error fromWin(DWORD err) { return SystemError(err); }

void closeAndRemove(int fd) {
  if (fd < 0) return;
  intptr_t h = ::_get_osfhandle(fd);
  std::wstring path = h == -1 ? std::wstring() : FinalPath(reinterpret_cast<HANDLE>(h));
  ::_close(fd);
  if (!path.empty()) ::DeleteFileW(path.c_str());
}

}  // namespace

Result<Image> Image::Seal(std::string_view bytes, const char* name) {
  OwnerOnly sec;
  if (!sec.ok) return fail(fromWin(ERROR_INVALID_SECURITY_DESCR));
  wchar_t tmpDir[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, tmpDir);
  if (n == 0 || n > MAX_PATH) return fail(LastError());
  std::wstring path;
  Handle w;
  for (int attempt = 0; attempt < 100 && !w.valid(); attempt++) {
    path = std::wstring(tmpDir) + Wide(name) + L"-" + Wide(crypto::hex(crypto::randomBytes(8))) + L".exe";
    w.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sec.sa, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!w.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return fail(LastError());
  }
  if (!w.valid()) return fail(LastError());
  auto removeFile = [&] { ::DeleteFileW(path.c_str()); };
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    if (!::WriteFile(w.get(), bytes.data() + off, chunk, &wrote, nullptr) || wrote == 0) {
      Error e = LastError();
      w.reset();
      removeFile();
      return fail(e);
    }
    off += wrote;
  }
  w.reset();
  // Reading only, sharing reading only: the loader's open (read and execute,
  // sharing read and delete) goes through, any writer's is refused.
  Handle r(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!r.valid()) {
    Error e = LastError();
    removeFile();
    return fail(e);
  }
  std::string check(bytes.size() + 1, '\0');
  size_t got = 0;
  for (;;) {
    DWORD n2 = 0;
    if (!::ReadFile(r.get(), check.data() + got, static_cast<DWORD>(std::min<size_t>(check.size() - got, 1u << 30)),
                    &n2, nullptr)) {
      Error e = LastError();
      r.reset();
      removeFile();
      return fail(e);
    }
    if (n2 == 0) break;
    got += n2;
    if (got == check.size()) break;
  }
  if (got != bytes.size() || std::memcmp(check.data(), bytes.data(), bytes.size()) != 0) {
    r.reset();
    removeFile();
    return fail("the image file changed before it was sealed");
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r.get()), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    r.reset();
    removeFile();
    return fail(Error::fromErrno(errno));
  }
  r.release();
  return Image(fd);
}

Image& Image::operator=(Image&& o) noexcept {
  if (this != &o) {
    closeAndRemove(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Image::~Image() { closeAndRemove(fd_); }

}  // namespace ostrel::process
