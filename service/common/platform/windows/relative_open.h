#pragma once
// Opening a name inside a folder held by handle. The name is a single name resolved inside that
// very folder (NtCreateFile with the folder as RootDirectory), so nothing on the way can be
// swapped for a junction or an object-manager link; a reparse point at the name itself is opened
// as what it is (FILE_OPEN_REPARSE_POINT) for the caller to refuse.
#include "common/platform/windows/win_text.h"  // windows.h first

#include <string>
#include <string_view>

namespace qc::platform::win {

struct RelativeOpen {
  ACCESS_MASK access = 0;
  ULONG disposition = 1;  // FILE_OPEN
  ULONG options = 0;      // FILE_DIRECTORY_FILE, ...: FILE_OPEN_REPARSE_POINT and synchronous I/O always
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  void* descriptor = nullptr;  // SECURITY_DESCRIPTOR of a new object
};

// The new handle, or nullptr with the Win32 error code set as the last error. An empty name
// opens the folder itself again: a handle of its own, with its own listing position.
HANDLE OpenRelative(HANDLE folder, std::wstring_view name, const RelativeOpen& how);

// Renames the open file or folder to `name` inside `folder`; false with the last error set.
bool RenameRelative(HANDLE h, HANDLE folder, std::wstring_view name, bool replace);

// Deletes the object behind an open handle: its name goes once the handle closes.
bool DeleteByHandle(HANDLE h);

// The NT options spelled out, since the MinGW headers declare only some of them.
inline constexpr ULONG FileCreate = 2, FileOpenIf = 3;
inline constexpr ULONG DirectoryFileOption = 0x1, NonDirectoryFileOption = 0x40, BackupIntentOption = 0x4000;
inline constexpr ULONG DeleteOnCloseOption = 0x1000;

}  // namespace qc::platform::win
