/*
 * Walks a file's access list once, noting whether the current user is granted access and whether
 * anyone besides the local system and administrators accounts is.
 */
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include "core/modules/devcert/owner_only_testing.h"
#include "core/platform/windows_text.h"

namespace ostrel::devcert {

// Granted to the user and, at most, the system's own accounts.
bool onlyOwnerMayRead(const std::string& path) {
  // Points into sd, so it is valid only until sd is freed.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(platform::win::Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  auto me = platform::win::CurrentUserSid();
  // A null list grants everyone access, so it counts as others from the start.
  bool mine = false, others = !dacl;
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* h = static_cast<ACE_HEADER*>(ace);
    // Deny entries grant nothing, and inherit-only ones do not apply to this file.
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE)) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, me.data())) mine = true;
    else if (!::IsWellKnownSid(sid, WinLocalSystemSid) && !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
      others = true;
  }
  ::LocalFree(sd);
  return mine && !others;
}

}  // namespace ostrel::devcert
