#include "common/platform/files.h"

#include "common/platform/windows/win_text.h"  // windows.h before the headers that need it

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "common/platform/internal/files_internal.h"
#include "common/platform/native_path.h"
#include "common/platform/os_error.h"

namespace qc::platform {

using win::Widen;

namespace {

using namespace detail;

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

int LastCode() { return static_cast<int>(::GetLastError()); }

// Opens the name itself: a symbolic link or junction is opened as what it is, never followed.
// Reading attributes is always asked for, so the opened file can be checked.
HANDLE OpenNoFollow(const std::wstring& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Checks, on the opened file itself, that it is a regular file with one name.
Status CheckOpened(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Fail(PathError("open", path, LastCode()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(PathError("open", path, NotRegular));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(PathError("read", path, ERROR_ACCESS_DENIED));
  if (::GetFileType(h) != FILE_TYPE_DISK) return Fail(PathError("open", path, NotRegular));
  if (info.nNumberOfLinks > 1) return Fail(PathError("open", path, SeveralLinks));
  return {};
}

Result<File> Checked(std::string_view path, HANDLE h) {
  File file(std::string(path), reinterpret_cast<std::intptr_t>(h));
  if (auto checked = CheckOpened(h, path); !checked) return Fail(checked.error());
  return file;
}

// Deletes the object behind an open handle: its name goes once the handle closes.
bool DeleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

Status RemoveTreeAt(const std::wstring& native, std::string_view path, int depth);

// The names in an open folder, read through its handle: a second open of the folder by name would
// clash with the deletion right the walk holds, and could reach a folder swapped in meanwhile.
Result<std::vector<std::wstring>> ListFolder(HANDLE folder, std::string_view path) {
  std::vector<std::wstring> names;
  std::vector<ULONGLONG> buffer(8 * 1024);  // 64 KiB, aligned for the entries
  const auto* bytes = reinterpret_cast<const char*>(buffer.data());
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(folder, kind, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG)))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return names;
      return Fail(PathError("open", path, LastCode()));
    }
    for (size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + offset);
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.emplace_back(name);
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

// Empties an open folder. While the walk holds the folder without sharing deletion, nobody can
// rename it or swap a junction in its place, so the names below resolve inside it.
Status RemoveChildren(HANDLE folder, const std::wstring& native, std::string_view path, int depth) {
  if (depth > MaxTreeDepth) return Fail(PathError("remove", path, "folder tree too deep"));
  for (int pass = 0; pass < MaxEmptyingPasses; ++pass) {
    auto names = ListFolder(folder, path);
    if (!names) return Fail(names.error());
    if (names->empty()) return {};
    for (const auto& name : *names) {
      const std::string child = std::string(path) + "\\" + win::Narrow(name);
      if (auto removed = RemoveTreeAt(native + L"\\" + name, child, depth + 1); !removed) return removed;
    }
  }
  return {};
}

Status RemoveTreeAt(const std::wstring& native, std::string_view path, int depth) {
  // The name itself, not what a link or junction points to; deletion not shared while we walk.
  Handle h(::CreateFileW(native.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const int code = LastCode();
    return detail::IsMissing(code) ? Status{} : Fail(PathError("remove", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return Fail(PathError("remove", path, LastCode()));
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (folder) {
    if (auto emptied = RemoveChildren(h.get(), native, path, depth); !emptied) return emptied;
  }
  if (!DeleteByHandle(h.get())) return Fail(PathError("remove", path, LastCode()));
  return {};
}

// What a protected folder grants: full control to SYSTEM and Administrators, and with `readers`
// read & execute (0x1200a9) to BUILTIN\Users as well; each entry inherited by everything made
// inside, nothing inherited from above. Owner Administrators, group SYSTEM.
class Protection {
 public:
  // ERROR_SUCCESS, or why the access list could not be built.
  DWORD Build(bool readers) {
    if (!Sid(WinLocalSystemSid, system_) || !Sid(WinBuiltinAdministratorsSid, admins_) ||
        (readers && !Sid(WinBuiltinUsersSid, users_)))
      return ::GetLastError();
    std::vector<std::pair<PSID, DWORD>> grants{{system_.data(), FILE_ALL_ACCESS}, {admins_.data(), FILE_ALL_ACCESS}};
    if (readers) grants.emplace_back(users_.data(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
    DWORD size = sizeof(ACL);
    for (const auto& grant : grants) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(grant.first);
    acl_.assign((size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    if (!::InitializeAcl(Acl(), static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION)) return ::GetLastError();
    for (const auto& [sid, access] : grants)
      if (!::AddAccessAllowedAceEx(Acl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, access, sid))
        return ::GetLastError();
    // The same as a security descriptor, for a folder made with it.
    constexpr SECURITY_DESCRIPTOR_CONTROL flags = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, Owner(), FALSE) ||
        !::SetSecurityDescriptorGroup(&descriptor_, system_.data(), FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, Acl(), FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, flags, flags))
      return ::GetLastError();
    return ERROR_SUCCESS;
  }

  PSID Owner() { return admins_.data(); }
  PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_DESCRIPTOR* Descriptor() { return &descriptor_; }

 private:
  using SidBytes = std::array<unsigned char, SECURITY_MAX_SID_SIZE>;
  static bool Sid(WELL_KNOWN_SID_TYPE type, SidBytes& sid) {
    DWORD size = static_cast<DWORD>(sid.size());
    return ::CreateWellKnownSid(type, nullptr, sid.data(), &size) != 0;
  }

  SidBytes system_{}, admins_{}, users_{};
  std::vector<DWORD> acl_;  // an ACL must be DWORD-aligned
  SECURITY_DESCRIPTOR descriptor_{};
};

// Gives the open folder the protected owner and ACL.
Status Protect(HANDLE h, std::string_view path, bool readers) {
  Protection protection;
  if (DWORD built = protection.Build(readers); built != ERROR_SUCCESS)
    return Fail(PathError("chmod", path, static_cast<int>(built)));
  DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               protection.Owner(), nullptr, protection.Acl(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(PathError("chmod", path, static_cast<int>(rc)));
  return {};
}

// Opens a folder to take it over: the name itself, a junction or link never followed. Without
// delete sharing, so nobody renames it or puts something else in its place while it is held.
HANDLE OpenToTakeOver(const std::wstring& native) {
  return ::CreateFileW(native.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

enum class Found { Folder, Link, NotFolder, Unknown };

// What the open name is, looked at through the handle; Unknown leaves the system's error.
Found WhatIsOpen(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Found::Unknown;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Found::Link;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Found::NotFolder;
  return Found::Folder;
}

}  // namespace

std::expected<File, std::pair<int, Error>> detail::OpenRead(std::string_view path) {
  HANDLE h = OpenNoFollow(Widen(NativePath(path)), GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const int code = LastCode();
    return std::unexpected(std::pair{code, PathError("open", path, code)});
  }
  auto file = Checked(path, h);
  if (!file) return std::unexpected(std::pair{0, file.error()});
  return std::move(*file);
}

bool detail::IsMissing(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Status File::WriteAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), bytes.data() + done, chunk, &written, nullptr))
      return Fail(PathError("write", path_, LastCode()));
    if (written == 0) return Fail(PathError("write", path_, ERROR_WRITE_FAULT));
    done += written;
  }
  return {};
}

Result<std::string> File::ReadAll() const {
  std::string content;
  char buffer[65536];
  while (content.size() <= detail::MaxWholeFileSize) {
    OVERLAPPED at{};  // a position of its own: the file's pointer stays where writes put it
    ULARGE_INTEGER offset;
    offset.QuadPart = content.size();
    at.Offset = offset.LowPart;
    at.OffsetHigh = offset.HighPart;
    DWORD n = 0;
    if (!::ReadFile(AsHandle(handle_), buffer, sizeof buffer, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return content;
      return Fail(PathError("read", path_, LastCode()));
    }
    if (n == 0) return content;
    content.append(buffer, n);
  }
  return Fail(PathError("read", path_, ERROR_FILE_TOO_LARGE));
}

Result<std::size_t> File::Read(std::span<char> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(AsHandle(handle_), buffer.data(), want, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return Fail(PathError("read", path_, LastCode()));
  }
  return std::size_t{n};
}

Result<std::uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(AsHandle(handle_), &size)) return Fail(PathError("stat", path_, LastCode()));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::SetMode(unsigned) { return {}; }

Status File::Close() {
  if (handle_ == -1) return {};
  HANDLE h = AsHandle(std::exchange(handle_, -1));
  if (!::CloseHandle(h)) return Fail(PathError("close", path_, LastCode()));
  return {};
}

int ReleaseToDescriptor(File& file) {
  int fd = ::_open_osfhandle(file.Handle(), _O_BINARY);
  if (fd == -1) {
    (void)file.Close();
    return -1;
  }
  file.Release();  // the descriptor owns the handle now
  return fd;
}

void CloseDescriptor(int fd) { ::_close(fd); }

Result<std::uint64_t> FreeSpace(const File& file) {
  ULARGE_INTEGER available{};
  const std::wstring folder = Widen(NativePath(detail::ParentFolder(file.Path())));
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
    return Fail(PathError("free space", file.Path(), LastCode()));
  return static_cast<std::uint64_t>(available.QuadPart);
}

std::FILE* ReleaseToStdio(File& file, const char* mode) {
  int fd = ReleaseToDescriptor(file);
  if (fd == -1) return nullptr;
  std::FILE* stream = ::_fdopen(fd, mode);
  if (!stream) ::_close(fd);
  return stream;
}

Result<File> CreateExclusive(std::string_view path, unsigned) {
  HANDLE h = OpenNoFollow(Widen(NativePath(path)), GENERIC_WRITE, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastCode()));
  return Checked(path, h);
}

Result<File> OpenForWriting(std::string_view path, WriteOptions options) {
  const DWORD access = options.truncate ? GENERIC_WRITE : FILE_APPEND_DATA | SYNCHRONIZE;
  // OPEN_ALWAYS, not CREATE_ALWAYS: a file is emptied only once it is known to be a regular
  // file with one link. CREATE_NEW fails on any name already there, a link included.
  const DWORD disposition = options.exclusive ? CREATE_NEW : OPEN_ALWAYS;
  HANDLE h = OpenNoFollow(Widen(NativePath(path)), access | (options.alsoRead ? GENERIC_READ : 0), disposition);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastCode()));
  auto file = Checked(path, h);
  if (file && options.truncate) {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end))
      return Fail(PathError("truncate", path, LastCode()));
  }
  return file;
}

namespace {

// Gives the open file the name `target`, replacing what has it, with POSIX semantics: readers
// that have the old file open keep reading it. Windows 10 1809 and later on NTFS; false where
// the system or the volume cannot. The headers declare this form of FILE_RENAME_INFO only for
// newer targets than ours, so it is spelled out here as documented.
bool ReplaceByHandle(HANDLE h, const std::wstring& target) {
  struct RenameInfoEx {
    DWORD flags;
    HANDLE root;
    DWORD nameBytes;
    WCHAR name[1];
  };
  constexpr auto FileRenameInfoExClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD ReplaceIfExists = 0x1, PosixSemantics = 0x2;
  std::vector<unsigned char> buffer(sizeof(RenameInfoEx) + target.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<RenameInfoEx*>(buffer.data());
  rename->flags = ReplaceIfExists | PosixSemantics;
  rename->root = nullptr;
  rename->nameBytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->name, target.c_str(), target.size() * sizeof(wchar_t));
  return ::SetFileInformationByHandle(h, FileRenameInfoExClass, rename, static_cast<DWORD>(buffer.size())) != 0;
}

// Elsewhere a file cannot take the name of one that a reader has open; readers hold it only
// for a moment, so the move is tried again for a bounded time. A folder at the name is final.
constexpr DWORD ReplaceRetryMs = 2000;

bool ReplaceByName(const std::wstring& temp, const std::wstring& target) {
  const ULONGLONG deadline = ::GetTickCount64() + ReplaceRetryMs;
  for (;;) {
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (::GetTickCount64() >= deadline) {
      ::SetLastError(code);
      return false;
    }
    ::Sleep(1);
  }
}

}  // namespace

Status WriteFileAtomically(std::string_view path, std::string_view content, unsigned) {
  std::wstring temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < MaxTemporaryNames && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = Widen(NativePath(detail::TemporarySibling(path)));
    h = OpenNoFollow(temp, GENERIC_WRITE | DELETE, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastCode()));
  File file(std::string(path), reinterpret_cast<std::intptr_t>(h));
  auto discard = [&](Error error) {
    (void)file.Close();
    ::DeleteFileW(temp.c_str());
    return Fail(std::move(error));
  };
  if (auto written = file.WriteAll(content); !written) return discard(written.error());
  if (!::FlushFileBuffers(h)) return discard(PathError("sync", path, LastCode()));
  // Either way a link at the name is replaced rather than written through.
  const std::wstring target = Widen(NativePath(path));
  const bool replaced = ReplaceByHandle(h, target);
  if (auto closed = file.Close(); !closed) return replaced ? Fail(closed.error()) : discard(closed.error());
  if (replaced) return {};
  if (!ReplaceByName(temp, target)) return discard(PathError("rename", path, LastCode()));
  return {};
}

Status RemoveFile(std::string_view path) {
  const std::wstring native = Widen(NativePath(path));
  if (::DeleteFileW(native.c_str())) return {};
  int code = LastCode();
  if (::RemoveDirectoryW(native.c_str())) return {};  // a folder or a junction itself
  if (code == ERROR_ACCESS_DENIED || code == ERROR_DIRECTORY) code = LastCode();
  return Fail(PathError("remove", path, code));
}

Status RemoveTree(std::string_view path) { return RemoveTreeAt(Widen(NativePath(path)), path, 0); }

bool Exists(std::string_view path) {
  return ::GetFileAttributesW(Widen(NativePath(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status MakeFolders(std::string_view path, unsigned) {
  std::vector<std::string> missing;
  for (std::string at(path); !at.empty() && missing.size() < 256; at = detail::ParentFolder(at)) {
    DWORD attributes = ::GetFileAttributesW(Widen(NativePath(at)).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(PathError("mkdir", at, ERROR_DIRECTORY));
      break;
    }
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(Widen(NativePath(*it)).c_str(), nullptr)) continue;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;  // made by someone else meanwhile
    return Fail(PathError("mkdir", *it, LastCode()));
  }
  return {};
}

Status MakeProtectedFolder(std::string_view path) {
  // The parent first: whoever controls it could move the folder away and put another in its
  // place. It stays open, and so in place, until the folder is done.
  std::string parentPath = detail::ParentFolder(path);
  if (parentPath.empty()) parentPath = ".";
  Handle parent(OpenToTakeOver(Widen(NativePath(parentPath))));
  if (!parent.valid()) {
    const int code = LastCode();  // a missing parent is a missing folder on the way
    return Fail(PathError("mkdir", path, code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code));
  }
  switch (WhatIsOpen(parent.get())) {
    case Found::Folder: break;
    case Found::Link: return Fail(PathError("open", parentPath, LinkNotFolder));
    case Found::NotFolder: return Fail(PathError("mkdir", path, ERROR_DIRECTORY));
    case Found::Unknown: return Fail(PathError("open", parentPath, LastCode()));
  }
  if (auto owned = Protect(parent.get(), parentPath, true); !owned) return owned;

  const std::wstring native = Widen(NativePath(path));
  Protection protection;
  if (DWORD built = protection.Build(false); built != ERROR_SUCCESS)
    return Fail(PathError("mkdir", path, static_cast<int>(built)));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, protection.Descriptor(), FALSE};
  if (::CreateDirectoryW(native.c_str(), &attributes)) return {};
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return Fail(PathError("mkdir", path, LastCode()));

  // Found there: checked and taken over through a handle to the name itself.
  Handle folder(OpenToTakeOver(native));
  if (!folder.valid()) return Fail(PathError("open", path, LastCode()));
  switch (WhatIsOpen(folder.get())) {
    case Found::Folder: break;
    case Found::Link: return Fail(PathError("open", path, LinkNotFolder));
    case Found::NotFolder: return Fail(PathError("open", path, ERROR_DIRECTORY));
    case Found::Unknown: return Fail(PathError("open", path, LastCode()));
  }
  return Protect(folder.get(), path, false);
}

}  // namespace qc::platform
