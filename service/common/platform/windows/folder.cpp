// Folders held open by handle: the anchor is opened by its path, and every name below it inside
// the folder held before it (NtCreateFile with that folder as the root), so a junction or an
// object-manager link put anywhere on the way is met as what it is and refused, never followed.
// Each folder held stays open without delete sharing, so none of them can be renamed or removed
// while the object lives, and the native path of the folder keeps naming it.
#include "common/platform/files.h"

#include "common/platform/windows/win_text.h"  // windows.h before the headers that need it

#include <algorithm>

#include "common/platform/internal/files_internal.h"
#include "common/platform/native_path.h"
#include "common/platform/os_error.h"
#include "common/platform/windows/file_handles.h"
#include "common/platform/windows/protection.h"
#include "common/platform/windows/relative_open.h"

namespace qc::platform {

namespace {

using win::LastCode;

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr ACCESS_MASK HoldAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL;
constexpr ULONG HoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The opened entry must be a folder itself, not a reparse point of any kind; closed otherwise.
Result<std::intptr_t> CheckFolder(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const int code = LastCode();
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

Result<std::wstring> WideName(std::string_view folder, std::string_view name) {
  if (auto checked = detail::CheckEntryName(folder, name); !checked) return Fail(checked.error());
  auto wide = win::TryWiden(name);
  if (!wide) return Fail(Error(JoinName(folder, name) + ": not valid UTF-8"));
  return *wide;
}

// The sub-folder `name` of the open folder, held.
Result<std::intptr_t> HoldSub(HANDLE folder, const std::wstring& name, std::string_view path) {
  HANDLE h = win::OpenRelative(folder, name, {.access = HoldAccess, .share = HoldShare});
  if (!h) return Fail(PathError("open", path, LastCode()));
  return CheckFolder(h, path);
}

// Copies of the handles held, for a sub that holds the folders above it too.
Result<std::vector<std::intptr_t>> Copies(const std::vector<std::intptr_t>& handles, std::string_view path) {
  std::vector<std::intptr_t> copies;
  for (std::intptr_t handle : handles) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), AsHandle(handle), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      const int code = LastCode();
      for (std::intptr_t made : copies) ::CloseHandle(AsHandle(made));
      return Fail(PathError("open", path, code));
    }
    copies.push_back(reinterpret_cast<std::intptr_t>(copy));
  }
  return copies;
}

// The held chain `handles` with `held` added at its end, as a folder of its own; `held` is
// closed when the chain cannot be copied.
Result<std::vector<std::intptr_t>> ChainTo(const std::vector<std::intptr_t>& handles, std::intptr_t held,
                                           std::string_view path) {
  auto chain = Copies(handles, path);
  if (!chain) {
    ::CloseHandle(AsHandle(held));
    return Fail(chain.error());
  }
  chain->push_back(held);
  return chain;
}

// What a fresh protected folder with `protection` reads back as in `folder`: made there under a
// name of its own and gone again at once. A folder found under the protected name counts as ours
// only when it reads back the same, which also holds where the file system makes up what it shows
// (Wine derives it from the Unix mode).
Result<std::string> FreshProtectedText(HANDLE folder, std::string_view path, win::Protection& protection) {
  for (int attempt = 0; attempt < detail::MaxTemporaryNames; ++attempt) {
    auto name = win::TryWiden(detail::TemporarySibling("protection"));
    HANDLE h = win::OpenRelative(folder, *name,
                                 {.access = READ_CONTROL | DELETE,
                                  .disposition = win::FileCreate,
                                  .options = win::DirectoryFileOption | win::DeleteOnCloseOption,
                                  .descriptor = protection.Descriptor()});
    if (!h && ::GetLastError() == ERROR_ALREADY_EXISTS) continue;
    if (!h) return Fail(PathError("mkdir", path, LastCode()));
    auto text = win::OwnerAndAccessText(h);
    ::CloseHandle(h);
    return text;
  }
  return Fail(PathError("mkdir", path, ERROR_ALREADY_EXISTS));
}

// Rounds of moving aside and making afresh before someone who keeps planting wins.
constexpr int MaxPlantedRounds = 4;

}  // namespace

void Folder::Close() {
  for (std::intptr_t handle : handles_) ::CloseHandle(AsHandle(handle));
  handles_.clear();
}

Result<Folder> Folder::Open(std::string_view anchor, std::string_view relative) {
  auto native = win::SystemPath(NativePath(anchor));
  if (!native) return Fail(native.error());
  HANDLE h = ::CreateFileW(native->c_str(), HoldAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE, HoldShare, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", anchor, LastCode()));
  // The anchor is taken as it stands (followed, a mount point or a linked profile included).
  auto first = CheckFolder(h, anchor);
  if (!first) return Fail(first.error());
  // Owns what it holds from here on, so a failure below closes everything held so far.
  Folder folder(std::string(anchor), {*first});
  for (std::string_view name : FolderNames(relative)) {
    auto next = folder.Sub(name);
    if (!next) return Fail(next.error());
    folder = std::move(*next);
  }
  return folder;
}

Result<Folder> Folder::Sub(std::string_view name) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  const std::string path = JoinName(path_, name);
  auto held = HoldSub(AsHandle(handles_.back()), *wide, path);
  if (!held) return Fail(held.error());
  auto chain = ChainTo(handles_, *held, path);
  if (!chain) return Fail(chain.error());
  return Folder(path, std::move(*chain));
}

Result<Folder> Folder::MakeSub(std::string_view name, unsigned) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  const std::string path = JoinName(path_, name);
  // Never follows a link at the name: whatever stands there is opened itself, and the check
  // tells a folder from a link or a file.
  HANDLE h = win::OpenRelative(AsHandle(handles_.back()), *wide,
                               {.access = HoldAccess, .disposition = win::FileOpenIf, .options = win::DirectoryFileOption,
                                .share = HoldShare});
  // A file or a file link there is no folder; it is left as it is.
  if (!h) return Fail(PathError(::GetLastError() == ERROR_DIRECTORY ? "open" : "mkdir", path, LastCode()));
  auto held = CheckFolder(h, path);
  if (!held) return Fail(held.error());
  auto chain = ChainTo(handles_, *held, path);
  if (!chain) return Fail(chain.error());
  return Folder(path, std::move(*chain));
}

Result<Folder> Folder::MakeProtectedSub(std::string_view name, ProtectedReaders readers) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  const std::string path = JoinName(path_, name);
  HANDLE parent = AsHandle(handles_.back());
  win::Protection protection;
  if (DWORD built = protection.Build(readers == ProtectedReaders::kUsers); built != ERROR_SUCCESS)
    return Fail(PathError("mkdir", path, static_cast<int>(built)));
  std::optional<std::string> ours;  // what a folder of ours reads back as, once needed
  for (int round = 0; round < MaxPlantedRounds; ++round) {
    // Made with its descriptor: nobody else ever holds a handle to it with other rights.
    HANDLE h = win::OpenRelative(parent, *wide,
                                 {.access = HoldAccess, .disposition = win::FileCreate, .options = win::DirectoryFileOption,
                                  .share = HoldShare, .descriptor = protection.Descriptor()});
    if (!h && ::GetLastError() != ERROR_ALREADY_EXISTS) return Fail(PathError("mkdir", path, LastCode()));
    if (!h) {
      h = win::OpenRelative(parent, *wide, {.access = HoldAccess, .share = HoldShare});
      if (h) {
        BY_HANDLE_FILE_INFORMATION info{};
        const bool folder = ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                            !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (folder && !ours) {
          auto fresh = FreshProtectedText(parent, path, protection);
          if (!fresh) {
            ::CloseHandle(h);
            return Fail(fresh.error());
          }
          ours = *fresh;
        }
        auto found = folder ? win::OwnerAndAccessText(h) : Result<std::string>(Fail(Error("")));
        if (!found || *found != *ours) {
          ::CloseHandle(h);
          h = nullptr;
        }
      } else if (detail::IsMissing(LastCode())) {
        continue;  // gone meanwhile: made afresh in the next round
      } else if (::GetLastError() != ERROR_ACCESS_DENIED && ::GetLastError() != ERROR_SHARING_VIOLATION) {
        return Fail(PathError("open", path, LastCode()));
      }
    }
    if (h) {
      auto chain = ChainTo(handles_, reinterpret_cast<std::intptr_t>(h), path);
      if (!chain) return Fail(chain.error());
      return Folder(path, std::move(*chain));
    }
    // Not ours: someone else made it, and may hold it open with rights of their own.
    auto aside = win::TryWiden(std::string(name) + ".moved-" + detail::TemporarySibling("").substr(1, 12));
    if (!win::MoveAside(parent, *wide, *aside)) return Fail(PathError("move aside", path, LastCode()));
  }
  return Fail(PathError("mkdir", path, "something keeps being put in its place"));
}

Result<std::vector<FolderEntry>> Folder::List() const {
  // A handle of its own: a listing moves the handle's position, which another listing of the
  // same object would share.
  HANDLE own = win::OpenRelative(AsHandle(handles_.back()), L"",
                                 {.access = FILE_LIST_DIRECTORY, .options = win::DirectoryFileOption});
  if (!own) return Fail(PathError("open", path_, LastCode()));
  auto listed = win::ListFolder(own, path_);
  ::CloseHandle(own);
  if (!listed) return Fail(listed.error());
  std::vector<FolderEntry> entries;
  for (const auto& entry : *listed) {
    auto name = win::EntryName(entry.name, path_);
    if (!name) return Fail(name.error());
    // Any reparse point is a link here: junctions and mount points lead elsewhere just the same.
    const EntryKind kind = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::kLink
                           : (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::kFolder
                                                                             : EntryKind::kFile;
    entries.push_back({std::move(*name), kind});
  }
  // Sorted after narrowing: UTF-16 order differs from UTF-8 byte order above the surrogates.
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

Result<FileIdentity> Folder::Identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(AsHandle(handles_.back()), &info))
    return Fail(PathError("stat", path_, LastCode()));
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<File> Folder::OpenForReading(std::string_view name) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  const std::string path = JoinName(path_, name);
  HANDLE h = win::OpenRelative(AsHandle(handles_.back()), *wide, {.access = GENERIC_READ});
  if (!h) return Fail(PathError("open", path, LastCode()));
  return win::Checked(path, h);
}

Result<File> Folder::OpenForWriting(std::string_view name, WriteOptions options) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  const std::string path = JoinName(path_, name);
  HANDLE h = win::OpenRelative(AsHandle(handles_.back()), *wide,
                               {.access = win::WriteAccess(options),
                                .disposition = options.exclusive ? win::FileCreate : win::FileOpenIf});
  if (!h) {
    // Worded as when the file is opened by its path.
    const int code = LastCode() == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : LastCode();
    return Fail(PathError("open", path, code));
  }
  auto file = win::Checked(path, h);
  if (!file) return file;
  if (auto emptied = win::TruncateAsAsked(h, path, options); !emptied) return Fail(emptied.error());
  return file;
}

Status Folder::WriteAtomically(std::string_view name, std::string_view content, unsigned) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  const std::string path = JoinName(path_, name);
  HANDLE folder = AsHandle(handles_.back());
  HANDLE h = nullptr;
  for (int attempt = 0; attempt < detail::MaxTemporaryNames && !h; ++attempt) {
    auto temp = win::TryWiden(detail::TemporarySibling(name));
    h = win::OpenRelative(folder, *temp,
                          {.access = GENERIC_WRITE | DELETE, .disposition = win::FileCreate,
                           .options = win::NonDirectoryFileOption});
    if (!h && ::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  // The temporary name is ours alone: errors name the file the caller asked for.
  if (!h) return Fail(PathError("open", path, LastCode()));
  File file(path, reinterpret_cast<std::intptr_t>(h));
  auto discard = [&](Error error) {
    win::DeleteByHandle(h);
    (void)file.Close();
    return Fail(std::move(error));
  };
  if (auto written = file.WriteAll(content); !written) return discard(written.error());
  if (!::FlushFileBuffers(h)) return discard(PathError("sync", path, LastCode()));
  // A link at the name is replaced, not written through. A reader holding the old file for a
  // moment keeps it in place, so the rename is tried again for a bounded time.
  const ULONGLONG deadline = ::GetTickCount64() + 2000;
  while (!win::RenameRelative(h, folder, *wide, true)) {
    const DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || ::GetTickCount64() >= deadline)
      return discard(PathError("rename", path, static_cast<int>(code)));
    ::Sleep(1);
  }
  return file.Close();
}

Status Folder::Rename(std::string_view from, std::string_view to) const {
  auto wide_from = WideName(path_, from);
  if (!wide_from) return Fail(wide_from.error());
  auto wide_to = WideName(path_, to);
  if (!wide_to) return Fail(wide_to.error());
  const std::string paths = JoinName(path_, from) + " " + JoinName(path_, to);
  HANDLE folder = AsHandle(handles_.back());
  // The name itself: a link or junction is opened, and moved, as what it is.
  HANDLE h = win::OpenRelative(folder, *wide_from, {.access = DELETE});
  if (!h) return Fail(PathError("rename", paths, LastCode()));
  // Never replaces: whatever has the target name, someone else's file or link included, stays.
  const bool renamed = win::RenameRelative(h, folder, *wide_to, false);
  // Worded as when a file is created where one exists.
  const int code = LastCode() == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : LastCode();
  ::CloseHandle(h);
  if (!renamed) return Fail(PathError("rename", paths, code));
  return {};
}

Status Folder::RemoveFile(std::string_view name) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  const std::string path = JoinName(path_, name);
  // The name itself: a file, a link or junction (never what it names), or an empty folder.
  HANDLE h = win::OpenRelative(AsHandle(handles_.back()), *wide, {.access = DELETE});
  if (!h) return Fail(PathError("remove", path, LastCode()));
  const bool deleted = win::DeleteByHandle(h);
  const int code = LastCode();
  ::CloseHandle(h);
  if (!deleted) return Fail(PathError("remove", path, code));
  return {};
}

Status Folder::RemoveTree(std::string_view name) const {
  auto wide = WideName(path_, name);
  if (!wide) return Fail(wide.error());
  return win::RemoveEntry(AsHandle(handles_.back()), *wide, JoinName(path_, name), 0);
}

}  // namespace qc::platform
