/*
 * Checks, empties, lists and deletes through handles already open, so a check and the act after it
 * concern the same object even if its path changes meanwhile. RemoveEntry and RemoveChildren call
 * each other: one opens a name inside its parent's handle and deletes it, the other lists a folder
 * and hands its entries back one level deeper. The first failure ends the walk, and what was
 * deleted before it stays deleted.
 */
#include "common/platform/windows/file_handles.h"

#include "common/platform/internal/files_internal.h"
#include "common/platform/os_error.h"
#include "common/platform/windows/relative_open.h"

namespace qc::platform::win {

using namespace detail;

Status CheckOpened(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Fail(PathError("open", path, LastCode()));
  // Tested before the directory bit: a junction carries both and is to be reported as not regular.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(PathError("open", path, NotRegular));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(PathError("read", path, ERROR_ACCESS_DENIED));
  if (::GetFileType(h) != FILE_TYPE_DISK) return Fail(PathError("open", path, NotRegular));
  if (info.nNumberOfLinks > 1) return Fail(PathError("open", path, SeveralLinks));
  return {};
}

Result<File> Checked(std::string_view path, HANDLE h) {
  // The File owns the handle before the check runs, so the early return closes it.
  File file(std::string(path), reinterpret_cast<std::intptr_t>(h));
  if (auto checked = CheckOpened(h, path); !checked) return Fail(checked.error());
  return file;
}

DWORD WriteAccess(const WriteOptions& options) {
  // Append access without FILE_WRITE_DATA puts each write at the end of the file; truncating needs
  // the wider GENERIC_WRITE to move that end.
  const DWORD write = options.truncate ? GENERIC_WRITE : FILE_APPEND_DATA | SYNCHRONIZE;
  return write | (options.alsoRead ? GENERIC_READ : 0);
}

Status TruncateAsAsked(HANDLE h, std::string_view path, const WriteOptions& options) {
  if (!options.truncate) return {};
  // Zero-initialised, so the new end of file is offset 0.
  FILE_END_OF_FILE_INFO end{};
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end))
    return Fail(PathError("truncate", path, LastCode()));
  return {};
}

Result<std::vector<ListedEntry>> ListFolder(HANDLE folder, std::string_view path) {
  std::vector<ListedEntry> entries;
  std::vector<ULONGLONG> buffer(8 * 1024);  // 64 KiB, aligned for the entries
  const auto* bytes = reinterpret_cast<const char*>(buffer.data());
  // The restart class makes the first round begin at the first entry even if this handle was
  // listed before, as RemoveChildren does on each pass; later rounds continue.
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(folder, kind, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG)))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES || code == ERROR_FILE_NOT_FOUND) return entries;  // a drive's root can be empty
      return Fail(PathError("read", path, static_cast<int>(code)));
    }
    for (size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + offset);
      // The length is in bytes and the name has no terminating zero: 10 bytes are five characters.
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back({std::wstring(name), entry->FileAttributes});
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

namespace {

Status RemoveChildren(HANDLE folder, std::string_view path, int depth) {
  if (depth > MaxTreeDepth) return Fail(PathError("remove", path, "folder tree too deep"));
  for (int pass = 0; pass < MaxEmptyingPasses; ++pass) {
    auto entries = ListFolder(folder, path);
    if (!entries) return Fail(entries.error());
    if (entries->empty()) return {};
    for (const auto& entry : *entries) {
      // A name that is not valid text is still removed; it is named by what can be said of it.
      const std::string child = std::string(path) + "\\" + TryNarrow(entry.name).value_or("?");
      if (auto removed = RemoveEntry(folder, entry.name, child, depth + 1); !removed) return removed;
    }
  }
  // The last pass may have emptied the folder with no further listing to confirm it, so
  // RemoveEntry's deletion of the folder gives the verdict.
  return {};
}

}  // namespace

Status RemoveEntry(HANDLE folder, const std::wstring& name, std::string_view path, int depth) {
  // The name itself, not what a link or junction points to; deletion not shared while we walk.
  HANDLE h = OpenRelative(folder, name, {.access = DELETE | FILE_LIST_DIRECTORY, .share = FILE_SHARE_READ | FILE_SHARE_WRITE});
  if (!h) {
    const int code = LastCode();
    return IsMissing(code) ? Status{} : Fail(PathError("remove", path, code));
  }
  Status done;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) done = Fail(PathError("remove", path, LastCode()));
  const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (done && isFolder) done = RemoveChildren(h, path, depth);
  // Children go first, as Windows refuses to delete a folder that still has entries; `done`
  // carries the first failure past CloseHandle.
  if (done && !DeleteByHandle(h)) done = Fail(PathError("remove", path, LastCode()));
  ::CloseHandle(h);
  return done;
}

}  // namespace qc::platform::win
