// Folders held open by handle: each folder from the anchor on is opened as the name itself (a
// junction or link is opened as what it is and refused) and stays open without delete sharing,
// so none of them can be renamed, removed or swapped while the object lives. The operations
// inside then go by path, through the link-safe path operations.
#include "common/platform/files.h"

#include "common/platform/windows/win_text.h"  // windows.h before the headers that need it

#include <algorithm>

#include "common/platform/internal/files_internal.h"
#include "common/platform/native_path.h"
#include "common/platform/os_error.h"

namespace qc::platform {

namespace {

// Opens the folder at `path`; `followLink` only for the anchor.
Result<std::intptr_t> HoldFolder(std::string_view path, bool followLink) {
  HANDLE h = ::CreateFileW(win::Widen(NativePath(path)).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, static_cast<int>(::GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const int code = static_cast<int>(::GetLastError());
    ::CloseHandle(h);
    return Fail(PathError("open", path, code));
  }
  const DWORD attributes = info.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(PathError("open", path, detail::LinkNotFolder));
    return Fail(PathError("open", path, ERROR_DIRECTORY));
  }
  return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

void Folder::Close() {
  for (std::intptr_t handle : handles_) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  handles_.clear();
}

Result<Folder> Folder::Open(std::string_view anchor, std::string_view relative) {
  auto first = HoldFolder(anchor, true);
  if (!first) return Fail(first.error());
  // Owns what it holds from here on, so a failure below closes everything held so far.
  Folder folder(std::string(anchor), {*first});
  for (std::string_view name : FolderNames(relative)) {
    if (auto checked = detail::CheckEntryName(folder.path_, name); !checked) return Fail(checked.error());
    std::string path = JoinName(folder.path_, name);
    auto next = HoldFolder(path, false);
    if (!next) return Fail(next.error());
    folder.handles_.push_back(*next);
    folder.path_ = std::move(path);
  }
  return folder;
}

std::string Folder::HeldPath() const { return NativePath(path_); }

Result<Folder> Folder::Sub(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  auto held = HoldFolder(path, false);
  if (!held) return Fail(held.error());
  // The folders above stay held by this object, which the caller keeps while using the sub.
  return Folder(path, {*held});
}

Result<Folder> Folder::MakeSub(std::string_view name, unsigned) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  // CreateDirectoryW never follows a link at the name: whatever stands there is "already exists",
  // and holding it below tells a folder from a link or a file.
  if (!::CreateDirectoryW(win::Widen(NativePath(path)).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return Fail(PathError("mkdir", path, static_cast<int>(::GetLastError())));
  auto held = HoldFolder(path, false);
  if (!held) return Fail(held.error());
  return Folder(path, {*held});
}

Result<std::vector<FolderEntry>> Folder::List() const {
  // The names go by path: the folders held from the anchor on keep it the folder that was opened.
  const std::wstring pattern = win::Widen(NativePath(JoinName(path_, "*")));
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  std::vector<FolderEntry> entries;
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();  // a drive's root has no "." and can be empty
    if (code == ERROR_FILE_NOT_FOUND) return entries;
    return Fail(PathError("open", path_, static_cast<int>(code)));
  }
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    const std::wstring_view name = found.cFileName;
    // Any reparse point is a link here: junctions and mount points lead elsewhere just the same.
    const DWORD attributes = found.dwFileAttributes;
    const EntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::kLink
                           : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::kFolder
                                                                       : EntryKind::kFile;
    if (name != L"." && name != L"..") entries.push_back({win::Narrow(name), kind});
    if (!::FindNextFileW(search, &found)) {
      code = ::GetLastError();
      break;
    }
  }
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return Fail(PathError("read", path_, static_cast<int>(code)));
  // Sorted after narrowing: UTF-16 order differs from UTF-8 byte order above the surrogates.
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

Result<FileIdentity> Folder::Identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handles_.back()), &info))
    return Fail(PathError("stat", path_, static_cast<int>(::GetLastError())));
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<File> Folder::OpenForReading(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::OpenForReading(JoinName(path_, name));
}

Result<File> Folder::OpenForWriting(std::string_view name, WriteOptions options) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::OpenForWriting(JoinName(path_, name), options);
}

Status Folder::RemoveFile(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::RemoveFile(JoinName(path_, name));
}

Status Folder::RemoveTree(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::RemoveTree(JoinName(path_, name));
}

}  // namespace qc::platform
