// Windows: CreateProcessW. The child starts suspended, joins its Job (when it
// has one) and only then runs, so that nothing it starts can escape the Job.
// Descriptors are the C runtime's: the child's 0-2 become its standard
// handles, and the whole map travels in the runtime's inherited-descriptor
// block (STARTUPINFO's lpReserved2), which the child's runtime reads at
// start. Only the handles of the map are inherited (an explicit handle list).
// Every child is made without a console window (CREATE_NO_WINDOW).
//
// Launches are serialised: where the explicit handle list is not honoured
// (Wine) every inheritable handle reaches the child, and the duplicates made
// for one launch must not reach another.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "core/platform/windows_text.h"
#include "core/process/children_windows.h"
#include "core/process/final_path_windows.h"
#include "core/process/launch.h"
#include "core/sync/mutex.h"

namespace ostrel::process {

namespace {

using platform::win::Handle;
using platform::win::Wide;

std::unexpected<LaunchFailure> failure(LaunchStep step, DWORD err) {
  return std::unexpected(LaunchFailure{step, std::error_code(static_cast<int>(err), std::system_category())});
}

// One argument quoted so that the runtime's parser (CommandLineToArgvW's
// rules) gives it back unchanged: backslashes count only before a quote.
void appendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += L' ';
    appendQuoted(out, Wide(args[i]));
  }
  return out;
}

// "NAME=value" entries as a UTF-16 environment block, sorted by name without
// regard to case as the system expects.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(Wide(e));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.substr(0, a.find(L'=', 1)).c_str(), b.substr(0, b.find(L'=', 1)).c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  if (entries.empty()) block += L'\0';
  return block;
}

bool hasSeparator(const std::string& p) { return p.find_first_of("/\\:") != std::string::npos; }

// The executable to start: the path as given, or its lookup in PATH (".exe"
// added to a name without an extension) as the system's search does.
std::expected<std::wstring, LaunchFailure> resolve(const LaunchOptions& o) {
  std::wstring path = Wide(o.path);
  if (!o.searchPath || hasSeparator(o.path)) {
    DWORD a = ::GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return failure(LaunchStep::Program, ::GetLastError());
    if (a & FILE_ATTRIBUTE_DIRECTORY) return failure(LaunchStep::Program, ERROR_ACCESS_DENIED);
    return path;
  }
  const wchar_t* envPath = ::_wgetenv(L"PATH");
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::SearchPathW(envPath ? envPath : L"", path.c_str(), L".exe", static_cast<DWORD>(found.size()),
                            found.data(), nullptr);
    if (n == 0) return failure(LaunchStep::Program, ERROR_FILE_NOT_FOUND);
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n + 1);
  }
}

// The path of an open file, without the "\\?\" prefix of a drive path.
std::wstring pathOfHandle(HANDLE h) {
  std::wstring out = FinalPath(h);
  if (out.rfind(L"\\\\?\\", 0) == 0 && out.size() > 6 && out[5] == L':') out.erase(0, 4);
  return out;
}

// The C runtime's inherited-descriptor block: the count, one flag byte per
// descriptor, then one handle per descriptor (unaligned).
constexpr unsigned char kOpen = 0x01;
constexpr unsigned char kPipe = 0x08;
constexpr unsigned char kDevice = 0x40;

std::vector<unsigned char> descriptorBlock(const std::vector<HANDLE>& handles) {
  int count = static_cast<int>(handles.size());
  std::vector<unsigned char> block(sizeof(int) + handles.size() * (1 + sizeof(HANDLE)), 0);
  std::memcpy(block.data(), &count, sizeof count);
  for (size_t i = 0; i < handles.size(); i++) {
    HANDLE h = handles[i] ? handles[i] : INVALID_HANDLE_VALUE;
    unsigned char flags = 0;
    if (handles[i]) {
      DWORD type = ::GetFileType(handles[i]);
      flags = kOpen | (type == FILE_TYPE_PIPE ? kPipe : type == FILE_TYPE_CHAR ? kDevice : 0);
    }
    block[sizeof(int) + i] = flags;
    std::memcpy(block.data() + sizeof(int) + handles.size() + i * sizeof(HANDLE), &h, sizeof h);
  }
  return block;
}

sync::Mutex launchMu;  // serialises launches (see the top of this file)

}  // namespace

std::expected<ProcessId, LaunchFailure> Launch(const LaunchOptions& o) {
  int top = 3;
  for (const auto& m : o.fds) {
    if (m.child < 0) return failure(LaunchStep::Prepare, ERROR_INVALID_HANDLE);
    top = std::max(top, m.child + 1);
  }
  // The working directory is checked first, so that a bad one is told apart
  // from a missing program.
  std::wstring dir = Wide(o.dir);
  if (!dir.empty()) {
    DWORD a = ::GetFileAttributesW(dir.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return failure(LaunchStep::Directory, ::GetLastError());
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return failure(LaunchStep::Directory, ERROR_DIRECTORY);
  }
  std::wstring exe;
  if (o.image) {
    intptr_t h = ::_get_osfhandle(o.image->descriptor());
    if (h == -1) return failure(LaunchStep::Prepare, ERROR_INVALID_HANDLE);
    exe = pathOfHandle(reinterpret_cast<HANDLE>(h));
    if (exe.empty()) return failure(LaunchStep::Prepare, ::GetLastError());
  } else {
    auto resolved = resolve(o);
    if (!resolved) return std::unexpected(resolved.error());
    exe = *resolved;
  }
  std::vector<std::string> args = o.argv;
  if (args.empty()) args.push_back(o.image ? "program" : o.path);
  std::wstring cmd = commandLine(args);
  std::wstring envBlock;
  if (o.env) envBlock = environmentBlock(*o.env);

  sync::UniqueLock serial(launchMu);
  // Inheritable duplicates of the mapped handles, one per target descriptor.
  std::vector<Handle> owned;
  std::vector<HANDLE> targets(static_cast<size_t>(top), nullptr);
  Handle null;
  for (const auto& m : o.fds) {
    HANDLE from;
    if (m.parent == FdMapping::kNullDevice) {
      if (!null.valid()) {
        null.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
        if (!null.valid()) return failure(LaunchStep::Prepare, ::GetLastError());
      }
      from = null.get();
    } else {
      intptr_t h = ::_get_osfhandle(m.parent);
      if (h == -1 || h == -2) return failure(LaunchStep::Prepare, ERROR_INVALID_HANDLE);
      from = reinterpret_cast<HANDLE>(h);
    }
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), from, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return failure(LaunchStep::Prepare, ::GetLastError());
    owned.emplace_back(dup);
    targets[static_cast<size_t>(m.child)] = dup;
  }
  std::vector<HANDLE> inherit;
  for (const auto& h : owned) inherit.push_back(h.get());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = targets[0];
  si.StartupInfo.hStdOutput = targets[1];
  si.StartupInfo.hStdError = targets[2];
  std::vector<unsigned char> block;
  if (top > 3) {
    block = descriptorBlock(targets);
    si.StartupInfo.cbReserved2 = static_cast<WORD>(block.size());
    si.StartupInfo.lpReserved2 = block.data();
  }
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = !inherit.empty() && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  if (haveAttrs && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attrs);
    haveAttrs = false;
  }
  if (haveAttrs) si.lpAttributeList = attrs;

  bool wantJob = o.ownGroup || o.holdDescendants || o.endWithParent;
  Handle job;
  if (wantJob) {
    job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return failure(LaunchStep::Prepare, ::GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return failure(LaunchStep::Prepare, ::GetLastError());
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0) | (o.ownGroup ? CREATE_NEW_PROCESS_GROUP : 0);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                             o.env ? envBlock.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                             reinterpret_cast<STARTUPINFOW*>(&si), &pi);
  DWORD createErr = ::GetLastError();
  if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
  owned.clear();  // the child holds its own copies now
  serial.unlock();
  if (!ok) return failure(LaunchStep::Program, createErr);
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (job.valid() && !::AssignProcessToJobObject(job.get(), process.get())) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return failure(LaunchStep::Program, err);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return failure(LaunchStep::Program, err);
  }
  auto id = static_cast<ProcessId>(pi.dwProcessId);
  children::Add(id, children::Child{process.release(), job.release(), 0});
  return id;
}

}  // namespace ostrel::process
