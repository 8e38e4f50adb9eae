// Folders held open by handle: each folder from the anchor on is opened as the name itself (a
// junction or link is opened as what it is and refused) and stays open without delete sharing,
// so none of them can be renamed, removed or swapped while the object lives. The operations
// inside then go by path, through the link-safe path operations.
#include "common/platform/files.h"

#include "common/platform/windows/win_text.h"  // windows.h before the headers that need it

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
  for (std::string_view name : detail::FolderNames(relative)) {
    if (auto checked = detail::CheckEntryName(folder.path_, name); !checked) return Fail(checked.error());
    std::string path = detail::JoinName(folder.path_, name);
    auto next = HoldFolder(path, false);
    if (!next) return Fail(next.error());
    folder.handles_.push_back(*next);
    folder.path_ = std::move(path);
  }
  return folder;
}

Result<Folder> Folder::Sub(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = detail::JoinName(path_, name);
  auto held = HoldFolder(path, false);
  if (!held) return Fail(held.error());
  // The folders above stay held by this object, which the caller keeps while using the sub.
  return Folder(path, {*held});
}

Result<File> Folder::OpenForReading(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::OpenForReading(detail::JoinName(path_, name));
}

Result<File> Folder::OpenForWriting(std::string_view name, WriteOptions options) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::OpenForWriting(detail::JoinName(path_, name), options);
}

Status Folder::RemoveFile(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::RemoveFile(detail::JoinName(path_, name));
}

Status Folder::RemoveTree(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return platform::RemoveTree(detail::JoinName(path_, name));
}

}  // namespace qc::platform
