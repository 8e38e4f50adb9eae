#include "common/platform/files.h"

#include "common/platform/windows/win_text.h"  // windows.h before the headers that need it

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/platform/internal/files_internal.h"
#include "common/platform/native_path.h"
#include "common/platform/os_error.h"
#include "common/platform/windows/file_handles.h"
#include "common/platform/windows/relative_open.h"

namespace qc::platform {

using win::LastCode;

namespace {

using namespace detail;

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The path as the file functions take it; a path that is no valid text names nothing.
Result<std::wstring> System(std::string_view path) { return win::SystemPath(NativePath(path)); }

// Opens the name itself: a symbolic link or junction is opened as what it is, never followed.
// Reading attributes is always asked for, so the opened file can be checked.
HANDLE OpenNoFollow(const std::wstring& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The last name of a path: C:\a\b\ -> b.
std::string_view LastName(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::expected<File, std::pair<int, Error>> detail::OpenRead(std::string_view path) {
  auto native = System(path);
  if (!native) return std::unexpected(std::pair{0, native.error()});
  HANDLE h = OpenNoFollow(*native, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const int code = LastCode();
    return std::unexpected(std::pair{code, PathError("open", path, code)});
  }
  auto file = win::Checked(path, h);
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

Result<std::string> detail::ReadWhole(const File& file) {
  std::string content;
  char buffer[65536];
  while (content.size() <= MaxWholeFileSize) {
    OVERLAPPED at{};  // each read at its offset
    ULARGE_INTEGER offset;
    offset.QuadPart = content.size();
    at.Offset = offset.LowPart;
    at.OffsetHigh = offset.HighPart;
    DWORD n = 0;
    if (!::ReadFile(AsHandle(file.Handle()), buffer, sizeof buffer, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return content;
      return Fail(PathError("read", file.Path(), LastCode()));
    }
    if (n == 0) return content;
    content.append(buffer, n);
  }
  return Fail(PathError("read", file.Path(), ERROR_FILE_TOO_LARGE));
}

Result<std::string> File::ReadAll() const {
  // Through a handle of its own: a handle shares its position with every copy of it (a child's
  // output handle is one), and even a read at an offset moves that position. A second open of
  // the file has a position nobody else writes at.
  HANDLE own = ::ReOpenFile(AsHandle(handle_), FILE_READ_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (own == INVALID_HANDLE_VALUE) return Fail(PathError("read", path_, LastCode()));
  return detail::ReadWhole(File(path_, reinterpret_cast<std::intptr_t>(own)));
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

Result<unsigned> File::Mode() const { return 0u; }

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
  auto folder = System(detail::ParentFolder(file.Path()));
  if (!folder) return Fail(folder.error());
  if (!::GetDiskFreeSpaceExW(folder->c_str(), &available, nullptr, nullptr))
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
  auto native = System(path);
  if (!native) return Fail(native.error());
  HANDLE h = OpenNoFollow(*native, GENERIC_WRITE, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastCode()));
  return win::Checked(path, h);
}

Result<File> OpenForWriting(std::string_view path, WriteOptions options) {
  auto native = System(path);
  if (!native) return Fail(native.error());
  // CREATE_NEW fails on any name already there, a link included.
  HANDLE h = OpenNoFollow(*native, win::WriteAccess(options), options.exclusive ? CREATE_NEW : OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastCode()));
  auto file = win::Checked(path, h);
  if (!file) return file;
  if (auto emptied = win::TruncateAsAsked(h, path, options); !emptied) return Fail(emptied.error());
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
    auto native = System(detail::TemporarySibling(path));
    if (!native) return Fail(native.error());
    temp = std::move(*native);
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
  auto native = System(path);
  if (!native) return discard(native.error());
  const std::wstring& target = *native;
  const bool replaced = ReplaceByHandle(h, target);
  if (auto closed = file.Close(); !closed) return replaced ? Fail(closed.error()) : discard(closed.error());
  if (replaced) return {};
  if (!ReplaceByName(temp, target)) return discard(PathError("rename", path, LastCode()));
  return {};
}

Status RemoveFile(std::string_view path) {
  auto native = System(path);
  if (!native) return Fail(native.error());
  if (::DeleteFileW(native->c_str())) return {};
  int code = LastCode();
  if (::RemoveDirectoryW(native->c_str())) return {};  // a folder or a junction itself
  if (code == ERROR_ACCESS_DENIED || code == ERROR_DIRECTORY) code = LastCode();
  return Fail(PathError("remove", path, code));
}

Status RemoveTree(std::string_view path) {
  // The folder holding it is taken as it stands; from there on each name is opened inside the
  // folder held before it.
  std::string parentPath = detail::ParentFolder(path);
  if (parentPath.empty()) parentPath = ".";
  auto parentNative = System(parentPath);
  if (!parentNative) return Fail(parentNative.error());
  auto nameNative = win::TryWiden(LastName(path));
  if (!nameNative) return Fail(Error(std::string(path) + ": not valid UTF-8"));
  HANDLE parent = ::CreateFileW(parentNative->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent == INVALID_HANDLE_VALUE) {
    const int code = LastCode();
    return detail::IsMissing(code) ? Status{} : Fail(PathError("remove", path, code));
  }
  Status removed = win::RemoveEntry(parent, *nameNative, path, 0);
  ::CloseHandle(parent);
  return removed;
}

bool Exists(std::string_view path) {
  auto native = System(path);
  return native && ::GetFileAttributesW(native->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status MakeFolders(std::string_view path, unsigned) {
  std::vector<std::pair<std::string, std::wstring>> missing;
  for (std::string at(path); !at.empty() && missing.size() < 256; at = detail::ParentFolder(at)) {
    auto native = System(at);
    if (!native) return Fail(native.error());
    DWORD attributes = ::GetFileAttributesW(native->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(PathError("mkdir", at, ERROR_DIRECTORY));
      break;
    }
    missing.emplace_back(at, std::move(*native));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(it->second.c_str(), nullptr)) continue;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;  // made by someone else meanwhile
    return Fail(PathError("mkdir", it->first, LastCode()));
  }
  return {};
}

}  // namespace qc::platform
