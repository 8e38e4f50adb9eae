#pragma once
// The handle-level steps of the link-safe file operations, shared by the path-based ones
// (files.cpp) and by folders held open (folder.cpp).
#include "common/platform/windows/win_text.h"  // windows.h first

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/files.h"

namespace qc::platform::win {

inline int LastCode() { return static_cast<int>(::GetLastError()); }

// Checks, on the opened file itself, that it is a regular file with one name.
Status CheckOpened(HANDLE h, std::string_view path);
// The handle as a File once checked; closed when the check fails.
Result<File> Checked(std::string_view path, HANDLE h);

// The access and disposition that open a file for writing as `options` ask. A file is emptied
// only once it is known to be a regular file with one link: OPEN_ALWAYS, never CREATE_ALWAYS.
DWORD WriteAccess(const WriteOptions& options);
// Empties the opened file when `options` ask for it.
Status TruncateAsAsked(HANDLE h, std::string_view path, const WriteOptions& options);

struct ListedEntry {
  std::wstring name;
  DWORD attributes;
};
// The entries of an open folder without "." and "..", read through the handle (whose listing
// position it moves).
Result<std::vector<ListedEntry>> ListFolder(HANDLE folder, std::string_view path);

// Removes the entry `name` of the open folder and everything in it: each folder is held without
// delete sharing while it is emptied and each name opened inside the folder held, so a junction
// put anywhere is removed itself, never entered. Nothing there is no error.
Status RemoveEntry(HANDLE folder, const std::wstring& name, std::string_view path, int depth);

}  // namespace qc::platform::win
