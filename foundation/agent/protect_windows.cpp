// Windows form: the directory must be a real directory (not a link or
// junction) owned by the current user; its access list becomes exactly full
// control for the current user and LocalSystem, inherited by everything
// below it, with the inherited entries of its parents removed (what
// "icacls <dir> /inheritance:r /grant:r *<user>:(OI)(CI)F *S-1-5-18:(OI)(CI)F"
// does, through the security API, so no command line is built from a path).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "core/platform/windows_text.h"
#include "foundation/agent/protect.h"

namespace ostrel::agent {

namespace {

using platform::win::Narrow;
using platform::win::Wide;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

struct LocalMem {
  void* p = nullptr;
  ~LocalMem() {
    if (p) LocalFree(p);
  }
};

std::string sidText(PSID sid) {
  LPWSTR s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = Narrow(s);
  LocalFree(s);
  return out;
}

// The token's user and default owner (an elevated administrator's new
// objects are owned by the Administrators group).
Result<std::vector<std::vector<uint8_t>>> tokenSids() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h))
    return fail(Error("open the process token", platform::win::LastError()));
  std::vector<std::vector<uint8_t>> sids;
  for (TOKEN_INFORMATION_CLASS cls : {TokenUser, TokenOwner}) {
    DWORD n = 0;
    GetTokenInformation(token.h, cls, nullptr, 0, &n);
    std::vector<uint8_t> buf(n);
    if (n == 0 || !GetTokenInformation(token.h, cls, buf.data(), n, &n)) {
      return fail(Error("read the current user", platform::win::LastError()));
    }
    PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    const uint8_t* p = static_cast<const uint8_t*>(sid);
    sids.emplace_back(p, p + GetLengthSid(sid));
  }
  return sids;
}

Error protectError(Error cause) { return Error("protect agent state", std::move(cause)); }

}  // namespace

Result<> ProtectDirectory(const std::string& path) {
  std::wstring wide = Wide(path);
  // Held without delete sharing until the end, so the directory checked is
  // the one protected: it cannot be renamed or replaced meanwhile.
  Handle dir;
  dir.h = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir.h == INVALID_HANDLE_VALUE)
    return fail(protectError(Error(strf("open %s", path.c_str()), platform::win::LastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.h, &info))
    return fail(protectError(Error(strf("stat %s", path.c_str()), platform::win::LastError())));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail(strf("protect agent state: %s is not a directory", path.c_str()));
  }

  auto sids = tokenSids();
  if (!sids) return fail(protectError(std::move(sids.error())));
  PSID user = (*sids)[0].data();
  PSID defaultOwner = (*sids)[1].data();

  PSID owner = nullptr;
  LocalMem sd;
  DWORD rc =
      GetSecurityInfo(dir.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd.p);
  if (rc != ERROR_SUCCESS)
    return fail(protectError(Error(strf("read the owner of %s", path.c_str()), platform::win::SystemError(rc))));
  if (!owner || (!EqualSid(owner, user) && !EqualSid(owner, defaultOwner))) {
    return fail(strf("protect agent state: %s is owned by %s, not by the current user %s", path.c_str(),
                     owner ? sidText(owner).c_str() : "nobody", sidText(user).c_str()));
  }

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    return fail(protectError(Error("make the LocalSystem identifier", platform::win::LastError())));
  }
  std::unique_ptr<void, decltype(&FreeSid)> systemRef(system, &FreeSid);
  DWORD size =
      sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(user) + GetLengthSid(system);
  std::vector<uint8_t> aclBuf(size);
  PACL acl = reinterpret_cast<PACL>(aclBuf.data());
  constexpr DWORD kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  if (!InitializeAcl(acl, size, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, kInherit, FILE_ALL_ACCESS, user) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, kInherit, FILE_ALL_ACCESS, system)) {
    return fail(protectError(Error("build the access list", platform::win::LastError())));
  }
  // By name, so that the system also replaces the inherited entries of
  // everything already below the directory.
  rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                             nullptr);
  if (rc != ERROR_SUCCESS)
    return fail(protectError(Error(strf("set the access list of %s", path.c_str()), platform::win::SystemError(rc))));
  return {};
}

}  // namespace ostrel::agent
