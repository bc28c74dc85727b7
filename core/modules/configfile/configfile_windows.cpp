// Windows form of the file layer: every system call of the module.
//
// Paths are UTF-8 and may use "/" or "\" as separators. Access becomes a
// DACL given at creation (so a file is never readable by others, not even
// for a moment): owner-only is a protected DACL naming the current user
// alone, others-read adds read and execute for Everyone. Every handle this
// layer opens for reading shares read, write and delete, so that a Write
// elsewhere can still replace the file (MoveFileEx) while it is read. A
// rename is made durable with MOVEFILE_WRITE_THROUGH: Windows has no
// directory sync.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>

#include "core/crypto/crypto.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/configfile/paths.h"
#include "core/platform/windows_text.h"

namespace ostrel::configfile {

namespace {

using platform::win::Handle;
using platform::win::LastError;
using platform::win::Narrow;
using platform::win::SystemError;
using platform::win::Wide;

// Portable file operations are turned here into Win32 calls on UTF-16 paths, with failures
// returned as errors that put a verb and path before the system's cause. The creating functions
// each build a Security object and pass its attributes to the call that creates the file or
// directory. Write fills and flushes a temporary file beside the target, then puts it in place by
// renaming the open handle or, failing that, by name. Write and Append hold a per-path lock while
// they run. Queries go through one handle-based routine, infoOf, and OpenFile and FileLock each
// own a raw handle in which -1 means none.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The length of path's root ("C:\", "\\server\share\", "\"), 0 for none.
size_t rootLength(const std::string& p) {
  // "C:\x" has a root of 3, while "C:x" has one of 2, since a path relative to a drive's current
  // directory has no separator after the colon.
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && isSeparator(p[2]) ? 3 : 2;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    // \\server\share\ (or \\?\C:\)
    size_t at = 2;
    // Two components, server and share, belong to the root, each with one separator after it. For
    // "\\srv\data\x" at moves from 2 to 6 to 11, so the root is "\\srv\data\".
    for (int part = 0; part < 2 && at < p.size(); part++) {
      while (at < p.size() && !isSeparator(p[at])) at++;
      if (at < p.size()) at++;
    }
    // A share without a trailing separator ends at the end of the string, so the whole path is its
    // root.
    return at;
  }
  return !p.empty() && isSeparator(p[0]) ? 1 : 0;
}

// The directory part of path: "." without a separator; a root stays a root.
std::string parentOf(const std::string& path) {
  // Nothing before root is ever cut off. "C:\dir\f" has root 3, the last separator ends at 7, and
  // the result is "C:\dir".
  size_t root = rootLength(path);
  // Trailing separators do not count as an empty last component: "a\b\" gives "a", just as "a\b"
  // does.
  size_t end = path.size();
  while (end > root && isSeparator(path[end - 1])) end--;
  size_t slash = end;
  while (slash > root && !isSeparator(path[slash - 1])) slash--;
  // No separator lies beyond the root, so "C:\f" gives "C:\" and a bare "f" gives ".".
  if (slash <= root) return root ? path.substr(0, root) : ".";
  while (slash > root + 1 && isSeparator(path[slash - 2])) slash--;
  // The loop above has folded repeated separators, and slash - 1 drops the one that is left. The
  // lower bound keeps the root whole.
  return path.substr(0, slash - 1 > root ? slash - 1 : root);
}

// Stops at a colon as well as a separator, so "C:f" gives "f". A bare root such as "C:\" gives an
// empty string.
std::string lastOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) end--;
  size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1]) && path[start - 1] != ':') start--;
  return path.substr(start, end - start);
}

// The DACL of an Access, built once per call.
class Security {
 public:
  // Each early return leaves ok_ false, so a half-built descriptor is never handed out, and the
  // destructor still frees whatever had been allocated by then.
  explicit Security(Access a, bool directory) {
    sid_ = platform::win::CurrentUserSid();
    if (sid_.empty()) return;
    EXPLICIT_ACCESS_W ea[2] = {};
    // Entries on a directory are passed on to files and folders later made inside it by ordinary
    // means; a file has nothing to pass on.
    DWORD inherit = directory ? (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE) : NO_INHERITANCE;
    ea[0].grfAccessPermissions = GENERIC_ALL;
    ea[0].grfAccessMode = SET_ACCESS;
    ea[0].grfInheritance = inherit;
    ea[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[0].Trustee.TrusteeType = TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries a SID pointer and not a name, so sid_ has to stay
    // alive until the list is built.
    ea[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid_.data());
    ULONG n = 1;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    // Any Access other than OthersRead yields the single owner entry. If the Everyone SID cannot
    // be allocated, n stays 1 and the list comes out narrower than asked, not wider.
    if (a == Access::OthersRead &&
        ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone_)) {
      ea[1].grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
      ea[1].grfAccessMode = SET_ACCESS;
      ea[1].grfInheritance = inherit;
      ea[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      ea[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
      ea[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone_);
      n = 2;
    }
    // With no old list given, the new one holds just these n entries. The system allocates it,
    // which is why the destructor uses LocalFree.
    if (::SetEntriesInAclW(n, ea, nullptr, &acl_) != ERROR_SUCCESS) return;
    if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION)) return;
    // The descriptor keeps a pointer to acl_ and no copy of it, so the list may be freed only once
    // the descriptor is no longer used.
    if (!::SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE)) return;
    // Protected: nothing is inherited from the folder above.
    ::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    // Handles created with these attributes are not inherited by child processes.
    sa_.bInheritHandle = FALSE;
    ok_ = true;
  }
  ~Security() {
    if (acl_) ::LocalFree(acl_);
    if (everyone_) ::FreeSid(everyone_);
  }
  // A copy would free the same list and SID twice, and its sa_ would still point at the descriptor
  // inside the first object.
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  // The attributes to create with; null (the folder's inherited access)
  // only when the DACL could not be built.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }
  bool ok() const { return ok_; }

 private:
  std::vector<unsigned char> sid_;
  PSID everyone_ = nullptr;
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

// The symlink test has to come first: a link to a directory carries the directory attribute too. A
// junction has a different reparse tag and therefore counts as a directory.
Kind kindOf(DWORD attributes, DWORD reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparseTag == IO_REPARSE_TAG_SYMLINK) return Kind::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Directory;
  if (attributes & (FILE_ATTRIBUTE_DEVICE)) return Kind::Other;
  return Kind::File;
}

// 100-ns intervals since 1601 to nanoseconds since 1970.
int64_t unixNanos(FILETIME t) {
  // The low half is unsigned, so widening it cannot spill sign bits into the high half.
  int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // The constant is the number of ticks from 1601 to 1970. A tick count of 116444736010000000
  // leaves 10000000, which times 100 is 1000000000 ns, one second after the epoch. Earlier times
  // come out negative.
  return (ticks - 116444736000000000LL) * 100;
}

// Everything is read from one open handle, so kind, size and identity describe the same file even
// if its name is given to another one meanwhile.
Result<Info> infoOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!::GetFileInformationByHandle(h, &fi)) return fail(LastError());
  DWORD tag = 0;
  // The basic information says that there is a reparse point but not which sort, so the tag takes
  // a second query.
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti;
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) tag = ti.ReparseTag;
  }
  Info info;
  info.kind = kindOf(fi.dwFileAttributes, tag);
  // Whatever is not on a disk, such as a pipe or a console, is Other regardless of its attributes.
  if (::GetFileType(h) != FILE_TYPE_DISK) info.kind = Kind::Other;
  // Directories always report 0. For files the two halves are joined: high 1 and low 5 make
  // 4294967301.
  info.size = info.kind == Kind::Directory ? 0 : (static_cast<int64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow);
  info.modifiedNanos = unixNanos(fi.ftLastWriteTime);
  // The file index is the same for every spelling and hard link of a file, but it is unique only
  // within one volume.
  info.identity = static_cast<uint64_t>(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow;
  return info;
}

// Opens path for queries only (no read access needed), following links or not.
HANDLE openForQuery(const std::string& path, bool follow) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all.
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself in place of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

bool isDirectory(const std::string& path) {
  DWORD a = ::GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Writes all of data to h; 0, or the system's error code.
DWORD writeAll(HANDLE h, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return ::GetLastError();
    // A success that wrote nothing would otherwise keep this loop running forever.
    if (n == 0) return ERROR_WRITE_FAULT;
    off += n;
  }
  return 0;
}

// Reads up to n bytes; the count, or -1 with the error in *err. A broken
// pipe is the end of input.
int64_t readSome(HANDLE h, void* buf, size_t n, DWORD* err) {
  DWORD got = 0;
  // The request is capped at 1 GiB because the length is 32 bits wide. A count below n is normal,
  // so callers that need more must call again until they get 0.
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    *err = e;
    return -1;
  }
  return got;
}

// The recursion in makeDirs can fail at any level, so the failure carries the directory it stopped
// at, which may be a parent of the one asked for.
struct DirFailure {
  std::string dir;
  Error cause;
};

// Climbs to the nearest directory that exists and creates downwards from there. Directories that
// already exist keep the access they have; only new ones get the given one.
std::expected<void, DirFailure> makeDirs(const std::string& dir, Access access) {
  DWORD a = ::GetFileAttributesW(Wide(dir).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(DirFailure{dir, SystemError(ERROR_DIRECTORY)});
  }
  std::string parent = parentOf(dir);
  // The climb ends at a path that is its own parent, at "." and at a bare root, none of which can
  // be created. For "C:\a\b" it visits "C:\a", whose parent "C:\" is nothing but root, and stops.
  if (parent != dir && parent != "." && parent.size() > rootLength(parent)) {
    if (auto r = makeDirs(parent, access); !r) return r;
  }
  Security sec(access, true);
  if (!::CreateDirectoryW(Wide(dir).c_str(), sec.attributes())) {
    DWORD err = ::GetLastError();
    // Made by someone else in the meantime: fine if it is a directory.
    if (err == ERROR_ALREADY_EXISTS && isDirectory(dir)) return {};
    // "Already exists" would mislead a caller who wants the directory to exist; the real obstacle
    // is that the name belongs to something else.
    return std::unexpected(DirFailure{dir, SystemError(err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err)});
  }
  return {};
}

// Runs the function obtained from lockPath when the scope ends, on every return path. It must hold
// a function, as calling an empty std::function throws.
struct Unlock {
  std::function<void()> f;
  ~Unlock() { f(); }
};

// An empty b means the current user's SID could not be found, and then nobody matches. EqualSid
// only reads its arguments, so the cast changes nothing.
bool sameSid(PSID a, const std::vector<unsigned char>& b) {
  return !b.empty() && ::EqualSid(a, const_cast<unsigned char*>(b.data()));
}

// SYSTEM and the Administrators group can do everything anyway (as root can
// on POSIX): their write access does not make a directory shared.
bool isAdministrative(PSID sid) {
  // CREATOR OWNER is a placeholder that is replaced by the creator's own SID when an entry is
  // inherited, so it names no other account.
  return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         ::IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// On a directory the data and append bits mean adding files and subdirectories. DELETE, WRITE_DAC
// and WRITE_OWNER count too, because their holder can remove the directory or grant itself the
// rest.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Renames the open file h onto target with POSIX semantics (Windows 10
// 1607 and later, NTFS): false where the system or the file system cannot.
bool renameOpen(HANDLE h, const std::string& target) {
  std::wstring name = Wide(target);
  // FILE_RENAME_INFO ends in a one-character array that the name overruns, so room for the name is
  // added. The buffer starts zeroed, which leaves a terminator after the name.
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  // The length is in bytes and leaves out the terminator: ten characters give 20.
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  // FileRenameInfoEx (22); mingw's headers name it only for a later _WIN32_WINNT.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  // Needs a handle opened with DELETE access. The cause of a failure is not reported, as Write
  // simply goes on to replaceByName.
  return ::SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
}

// The classic replacement, which fails while anyone holds the target open:
// such a holder (a reader, a virus scanner) lets go within moments, so the
// rename is tried again for up to about a second.
Result<> replaceByName(const std::string& from, const std::string& to) {
  DWORD err = 0;
  // 20 attempts with 50 ms after each make about 1000 ms, during which Write still holds the lock
  // on the path.
  for (int attempt = 0; attempt < 20; attempt++) {
    if (::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    err = ::GetLastError();
    // Only these two errors can come from someone holding the file open. Any other would not go
    // away by waiting, so it ends the loop at once.
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
    ::Sleep(50);
  }
  return fail(SystemError(err));
}

}  // namespace

Result<> Write(const std::string& path, std::string_view data, Access access) {
  // Declared first and so destroyed last: the temporary file is gone or renamed before another
  // Write or Append of this path may start.
  Unlock release{lockPath(path)};

  std::string dir = parentOf(path);
  // Missing parents are made readable by others whatever access the file itself gets; access
  // applies to the file alone.
  if (auto r = makeDirs(dir, Access::OthersRead); !r)
    return fail(Error(strf("create %s", dir.c_str()), r.error().cause));

  Security sec(access, false);
  std::string tmp;
  Handle h;
  DWORD err = 0;
  // Another name is tried only when the chosen one is taken. Every other error would repeat
  // itself, so it leaves the loop.
  for (int attempt = 0; attempt < 100 && !h.valid(); attempt++) {
    // The temporary file lies in the target's own directory so that the rename stays on one
    // volume. For "." the prefix is left out and the name stays relative. "C:\d\a.json" gives
    // "C:\d\.a.json." followed by random hex digits.
    tmp = (dir == "." ? std::string() : dir + "\\") + "." + lastOf(path) + "." + crypto::hex(crypto::randomBytes(6));
    // CREATE_NEW refuses an existing file, so nobody else's is overwritten. A share mode of 0
    // keeps others out until the content is complete, and DELETE is the right that renameOpen
    // needs.
    h.reset(::CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE | DELETE, 0, sec.attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    err = ::GetLastError();
    if (!h.valid() && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (!h.valid()) return fail(Error(strf("create a temporary file in %s", dir.c_str()), SystemError(err)));

  bool renamed = false;
  // Holds references, so it sees the final value of renamed on whichever return is taken, and
  // deletes the temporary file unless it has become the target.
  struct Cleanup {
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::DeleteFileW(Wide(tmp).c_str());
    }
  } cleanup{tmp, renamed};

  if (DWORD e = writeAll(h.get(), data); e != 0) {
    // The handle shares nothing, so it must be closed before Cleanup can delete the file. Cleanup
    // is destroyed before h, hence the explicit reset on each failure.
    h.reset();
    return fail(Error(strf("write %s", tmp.c_str()), SystemError(e)));
  }
  // The data has to reach the disk before the rename does; otherwise a crash could leave the
  // target's name on a file with missing content.
  if (!::FlushFileBuffers(h.get())) {
    // Taken before the reset, since closing the handle may replace the thread's last error.
    Error e = LastError();
    h.reset();
    return fail(Error(strf("flush %s", tmp.c_str()), e));
  }
  // Without the DACL the temporary file carries the folder's inherited access, so it is dropped
  // and the target stays as it was.
  if (!sec.ok()) {
    h.reset();
    return fail(Error(strf("chmod %s", tmp.c_str()), SystemError(ERROR_INVALID_SECURITY_DESCR)));
  }
  // POSIX semantics replace the file even while others hold it open (they
  // keep reading the old one), as a rename does on POSIX.
  if (renameOpen(h.get(), path)) {
    // The temporary name no longer exists. An error from the close below is therefore reported
    // although the target already has the new content.
    renamed = true;
    if (!::CloseHandle(h.release())) return fail(Error(strf("close %s", tmp.c_str()), LastError()));
    return {};
  }
  // MoveFileEx opens the file by name, which fails while this unshared handle is open.
  if (!::CloseHandle(h.release())) return fail(Error(strf("close %s", tmp.c_str()), LastError()));
  if (auto r = replaceByName(tmp, path); !r) return fail(Error(strf("rename onto %s", path.c_str()), r.error()));
  renamed = true;
  return {};
}

// Parent directories are not created, and access matters only if the file is new. When a write
// fails, the part already written stays in the file.
Result<> Append(const std::string& path, std::string_view data, Access access) {
  Unlock release{lockPath(path)};
  Security sec(access, false);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put each write at the current end of
  // the file, even when another process is appending too.
  Handle h(::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, sec.attributes(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(wrapf(LastError(), "open %s", path.c_str()));
  if (DWORD e = writeAll(h.get(), data); e != 0) return fail(Error(strf("write %s", path.c_str()), SystemError(e)));
  if (!::FlushFileBuffers(h.get())) return fail(Error(strf("flush %s", path.c_str()), LastError()));
  return {};
}

// Takes no path lock: CREATE_NEW lets exactly one of several callers succeed, and the others get
// the "exists" error. Parents must exist already.
Result<> CreateNew(const std::string& path, std::string_view data, Access access) {
  Security sec(access, false);
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, sec.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(Error(strf("create %s", path.c_str()), LastError()));
  if (DWORD e = writeAll(h.get(), data); e != 0) {
    // Closed first because this handle does not share deletion; then the half-written file is
    // removed, so that a later call does not find the name taken.
    h.reset();
    ::DeleteFileW(Wide(path).c_str());
    return fail(Error(strf("write %s", path.c_str()), SystemError(e)));
  }
  // Closed by hand so that a failure is seen and reported; the destructor of Handle could not
  // return it.
  if (!::CloseHandle(h.release())) {
    Error e = LastError();
    ::DeleteFileW(Wide(path).c_str());
    return fail(Error(strf("close %s", path.c_str()), e));
  }
  return {};
}

// OPEN_ALWAYS leaves the content and access list of an existing file alone. The handle is needed
// only for this effect and closes on return.
Result<> CreateIfMissing(const std::string& path, Access access) {
  Security sec(access, false);
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, sec.attributes(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(Error(strf("open %s", path.c_str()), LastError()));
  return {};
}

Result<std::string> Read(const std::string& path, size_t limit) {
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) return fail(wrapf(LastError(), "open %s", path.c_str()));
  // One byte more than allowed, so that a file of exactly limit bytes can be told from a longer
  // one.
  size_t want = limit + 1;
  LARGE_INTEGER size;
  // Keeps the request near the real size: 10 bytes under a limit of 100 lower want from 101 to 11.
  // Pipes have no size and keep the full amount.
  if (::GetFileType(h.get()) == FILE_TYPE_DISK && ::GetFileSizeEx(h.get(), &size))
    want = std::min(want, static_cast<size_t>(size.QuadPart) + 1);
  return readBounded(path, want, limit, [&](char* buf, size_t n) -> Result<size_t> {
    DWORD err = 0;
    int64_t got = readSome(h.get(), buf, n, &err);
    if (got < 0) return fail(wrapf(SystemError(err), "read %s", path.c_str()));
    return static_cast<size_t>(got);
  });
}

// Unlike Read, reaching limit is no error: reading just stops, and the result is the number of
// bytes delivered. The view passed to each is valid only during that call, because the buffer is
// used again.
Result<int64_t> ReadChunks(const std::string& path, int64_t limit, const std::function<void(std::string_view)>& each) {
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                         nullptr));
  if (!h.valid()) return fail(wrapf(LastError(), "open %s", path.c_str()));
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  while (total < limit) {
    // The last request is cut to what limit still allows: a limit of 100000 asks for 65536 and
    // then, if that came in full, for 34464.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    DWORD err = 0;
    int64_t n = readSome(h.get(), buf.data(), want, &err);
    if (n < 0) return fail(wrapf(SystemError(err), "read %s", path.c_str()));
    if (n == 0) break;
    each(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  return total;
}

Result<> MakeDirs(const std::string& dir, Access access) {
  // The message names the directory that failed, which may be a parent of dir.
  if (auto r = makeDirs(dir, access); !r) return fail(Error(strf("mkdir %s", r.error().dir.c_str()), r.error().cause));
  return {};
}

// True means made here, false means it was there before. Only the last component is created, so a
// missing parent is an error.
Result<bool> MakeDir(const std::string& dir, Access access) {
  Security sec(access, true);
  if (::CreateDirectoryW(Wide(dir).c_str(), sec.attributes())) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    // Only a real directory is accepted; a link placed here is refused.
    DWORD a = ::GetFileAttributesW(Wide(dir).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT))
      return false;
    // The name belongs to a file or a link, so the error says "not a directory" and not "already
    // exists".
    err = ERROR_DIRECTORY;
  }
  return fail(wrapf(SystemError(err), "mkdir %s", dir.c_str()));
}

// Creates what is missing as owner-only, then checks the result in every case. A directory that
// existed before is judged but never altered.
Result<> MakePrivateDir(const std::string& dir) {
  if (auto r = MakeDirs(dir, Access::OwnerOnly); !r) return r;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      ::GetNamedSecurityInfoW(Wide(dir).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(Error(strf("stat %s", dir.c_str()), SystemError(rc)));
  // owner and dacl point into sd, so it may be freed only after the last use of them, when the
  // function returns.
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } freeSd{sd};
  auto me = platform::win::CurrentUserSid();
  // The owner comes first because an owner can rewrite the access list at will, whatever it says
  // now. If the current user's SID is unknown, the directory is refused here as well.
  if (!owner || !sameSid(owner, me)) return fail(strf("%s is owned by another user", dir.c_str()));
  // No DACL at all grants everyone everything.
  if (!dacl)
    return fail(strf("%s is writable by other users (no access list): give it an owner-only access list", dir.c_str()));
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Deny entries only take rights away, and inherit-only entries apply to what is made inside
    // and not to the directory itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inline at the end of the entry; SidStart is just its first four bytes.
    PSID sid = &allowed->SidStart;
    if (sameSid(sid, me) || isAdministrative(sid)) continue;
    // One write bit is enough to refuse. Entries that merely let others read are accepted.
    if (allowed->Mask & kWriteRights) {
      LPWSTR text = nullptr;
      std::string who = ::ConvertSidToStringSidW(sid, &text) ? Narrow(text) : "another user";
      if (text) ::LocalFree(text);
      return fail(strf(
          "%s is writable by other users (%s): remove their write permission, for example icacls \"%s\" /remove:g *%s",
          dir.c_str(), who.c_str(), dir.c_str(), who.c_str()));
    }
  }
  return {};
}

// Entries come in the order the system gives them, unsorted. An error halfway discards those
// already collected.
Result<std::vector<Entry>> List(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  std::wstring pattern = Wide(dir) + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // An empty listing of an existing directory (no "." entry: a root).
    if (err == ERROR_FILE_NOT_FOUND && isDirectory(dir)) return std::vector<Entry>{};
    // A pattern that matches nothing in something that is no directory means the directory itself
    // is missing.
    if (err == ERROR_FILE_NOT_FOUND) err = ERROR_PATH_NOT_FOUND;
    return fail(wrapf(SystemError(err), "open %s", dir.c_str()));
  }
  std::vector<Entry> out;
  for (;;) {
    std::string name = Narrow(fd.cFileName);
    // dwReserved0 holds the reparse tag only when the reparse attribute is set, which is the one
    // case where kindOf looks at it.
    if (name != "." && name != "..") out.push_back(Entry{std::move(name), kindOf(fd.dwFileAttributes, fd.dwReserved0)});
    if (!::FindNextFileW(find, &fd)) {
      // Read before FindClose, which may change the last error.
      DWORD err = ::GetLastError();
      ::FindClose(find);
      if (err != ERROR_NO_MORE_FILES) return fail(wrapf(SystemError(err), "readdir %s", dir.c_str()));
      return out;
    }
  }
}

Result<Info> Stat(const std::string& path) {
  // Links are followed, so a link whose target is gone fails here.
  Handle h(openForQuery(path, true));
  if (!h.valid()) return fail(Error(strf("stat %s", path.c_str()), LastError()));
  auto info = infoOf(h.get());
  if (!info) return fail(Error(strf("stat %s", path.c_str()), info.error()));
  return info;
}

Result<Info> StatLink(const std::string& path) {
  // Opens the link itself, so a dangling one still succeeds and is reported as a symlink.
  Handle h(openForQuery(path, false));
  if (!h.valid()) return fail(Error(strf("lstat %s", path.c_str()), LastError()));
  auto info = infoOf(h.get());
  if (!info) return fail(Error(strf("lstat %s", path.c_str()), info.error()));
  return info;
}

// True means removed, false that there was nothing to remove. A real directory is an error, as
// only links to directories reach RemoveDirectoryW.
Result<bool> Remove(const std::string& path) {
  std::wstring w = Wide(path);
  if (::DeleteFileW(w.c_str())) return true;
  // Kept through the second attempt, so the message gives the cause of the first failure.
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  // A link to a directory is removed as a directory.
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) && (a & FILE_ATTRIBUTE_DIRECTORY) &&
      ::RemoveDirectoryW(w.c_str()))
    return true;
  return fail(Error(strf("remove %s", path.c_str()), SystemError(err)));
}

Result<> Rename(const std::string& from, const std::string& to) {
  // One attempt, without the waiting that Write does. As copying is not allowed, a move to another
  // volume fails.
  if (::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return fail(Error(strf("rename %s onto %s", from.c_str(), to.c_str()), LastError()));
}

// The name is checked as text and the kind on the opened handle, so the entry that was checked is
// the very one the caller reads from.
Result<OpenFile> OpenFile::OpenEntry(const std::string& dir, std::string_view name) {
  std::string path = dir + "\\" + std::string(name);
  // One component only: anything else would walk out of dir (":" names a
  // stream or a drive).
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(Error(strf("open %s", path.c_str()), SystemError(ERROR_INVALID_NAME)));
  // The link flag opens a link itself, so that infoOf can recognise it; the backup flag lets a
  // directory be opened too.
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(Error(strf("open %s", path.c_str()), LastError()));
  auto info = infoOf(h.get());
  if (!info) return fail(Error(strf("open %s", path.c_str()), info.error()));
  // A link is not followed: opening it fails, as O_NOFOLLOW does.
  if (info->kind == Kind::Symlink)
    return fail(Error(strf("open %s", path.c_str()), SystemError(ERROR_CANT_ACCESS_FILE)));
  // Ownership of the handle passes to the OpenFile, which keeps the path only for its messages.
  return OpenFile(reinterpret_cast<intptr_t>(h.release()), std::move(path));
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Without this test a self-move would close the handle the object is about to keep.
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<Info> OpenFile::Stat() const {
  auto info = infoOf(reinterpret_cast<HANDLE>(handle_));
  if (!info) return fail(Error(strf("stat %s", path_.c_str()), info.error()));
  return info;
}

// Reads on from the handle's current position, so a second call continues where the first stopped.
// A result shorter than n means the end was reached.
Result<std::string> OpenFile::ReadUpTo(size_t n) {
  std::string data;
  // Sets the length without zeroing n bytes first. They are undefined until read, so the final
  // resize cuts off what was never filled: n = 100 on a 3-byte file ends with 3.
  data.resize_and_overwrite(n, [](char*, size_t size) { return size; });
  size_t got = 0;
  while (got < n) {
    DWORD err = 0;
    int64_t r = readSome(reinterpret_cast<HANDLE>(handle_), data.data() + got, n - got, &err);
    if (r < 0) return fail(Error(strf("read %s", path_.c_str()), SystemError(err)));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  return data;
}

// Creates the lock file if it is missing and never touches its content. The file stays behind
// after unlocking.
Result<FileLock> FileLock::TryLock(const std::string& path, Access access) {
  Security sec(access, false);
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, sec.attributes(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(Error(strf("open %s", path.c_str()), LastError()));
  OVERLAPPED at{};
  // Offset 0 with the largest length covers the whole file, even an empty one. The lock belongs to
  // this handle, so a second handle in the same process is refused as well.
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
    DWORD err = ::GetLastError();
    // A lock held elsewhere becomes operation_would_block, so callers can tell "busy" from a real
    // failure without knowing Windows codes.
    Error cause = err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION
                      ? Error::of(std::errc::operation_would_block, SystemError(err).text())
                      : SystemError(err);
    return fail(Error(strf("lock %s", path.c_str()), cause));
  }
  return FileLock(reinterpret_cast<intptr_t>(h.release()));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// Closing the handle is what gives up the lock; there is no separate unlock call.
FileLock::~FileLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace ostrel::configfile
