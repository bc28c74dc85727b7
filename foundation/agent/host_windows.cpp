#include <windows.h>

#include "core/platform/windows_text.h"
#include "foundation/agent/host.h"

namespace ostrel::agent {

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring name(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) return "";
  name.resize(n);
  return platform::win::Narrow(name);
}

}  // namespace ostrel::agent
