#pragma once
// The link-safe file operations' own limits, texts and steps, shared by platform/files.cpp and
// the posix/ and windows/ implementations.
// Private to platform/ (and the tests of these steps): nothing else includes it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qc::platform::detail {

// Entries created while a folder is emptied are tried again this often.
inline constexpr int MaxEmptyingPasses = 4;
// Temporary names that happen to be taken are drawn again this often.
inline constexpr int MaxTemporaryNames = 16;

inline constexpr std::string_view NotRegular = "not a regular file";
inline constexpr std::string_view SeveralLinks = "file has more than one link";
inline constexpr std::string_view LinkNotFolder = "a link stands where the folder belongs";
// Files are read whole only when small; a file that grows without end must not hold a reader.
inline constexpr std::size_t MaxWholeFileSize = std::size_t{256} << 20;
// The name a file is written under before it takes its own (same folder).
std::string TemporarySibling(std::string_view path);
// The folder holding `path`, in Windows terms: C:\a\b -> C:\a, and C:\a -> C:\ (empty at the top).
std::string ParentFolder(std::string_view path);
// Opens for reading; the OS error code (0 when the opened file was refused) tells a missing file
// from other failures, as IsMissing says.
std::expected<File, std::pair<int, Error>> OpenRead(std::string_view path);
bool IsMissing(int code);
// The whole content of a file opened for this read alone, MaxWholeFileSize at most. Windows: the
// reads move the handle's position, which File::ReadAll keeps for the handle it was given.
Result<std::string> ReadWhole(const File& file);
// IsSingleName, as an error naming the folder.
Status CheckEntryName(std::string_view folder, std::string_view name);

}  // namespace qc::platform::detail
