/*
 * Holds the parts of file and folder access that need no system call of their own: ownership of
 * handles, splitting and joining of paths, and whole-file reads and writes built on the detail
 * functions. File and Folder close what they own on destruction and before taking over another's
 * handles. Low-level opens fail with a pair, a code for deciding and an Error for the caller; the
 * public functions pass on only the Error.
 */
#include "common/platform/files.h"
#include "common/platform/internal/files_internal.h"
#include "common/platform/os_error.h"

#include <random>
#include <utility>

namespace qc::platform {

namespace {
bool IsSeparator(char ch) { return ch == '\\' || ch == '/'; }
}  // namespace

// The source is left with -1, so the handle has one owner and is not closed a second time by the
// source's destructor.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { (void)Close(); }

// Appends a dot, 12 random hex digits and ".tmp" to the full path, so the result lies in the same
// folder. The disk is not consulted about whether the name is free.
std::string detail::TemporarySibling(std::string_view path) {
  static constexpr std::string_view hex = "0123456789abcdef";
  // One engine per thread, so no lock is needed.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::string name = std::string(path) + ".";
  for (int i = 0; i < 12; ++i) name += hex[engine() % hex.size()];
  return name + ".tmp";
}

// Trailing separators are skipped first: "C:\data\x.txt" gives "C:\data", and "C:\data\" gives
// "C:\".
std::string detail::ParentFolder(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  // No parent to name: start is 0 for a bare name and 1 for an entry directly under a leading
  // separator, such as "/etc".
  if (start <= 1) return {};
  std::string parent(path.substr(0, start - 1));
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';  // "C:" alone is not the drive's root
  return parent;
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handles_(std::move(other.handles_)) {
  other.handles_.clear();
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // Must come before the handles are replaced, or the old ones would be lost while still open.
    Close();
    path_ = std::move(other.path_);
    handles_ = std::move(other.handles_);
    other.handles_.clear();
  }
  return *this;
}

Folder::~Folder() { Close(); }

std::string JoinName(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + std::string(name);
}

bool IsSingleName(std::string_view name) {
  // Refusing separators and the colon keeps a name from leading into another folder, drive or NTFS
  // stream; an embedded NUL would cut the name short in calls that take C strings.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Empty pieces are dropped, so "\logs\\app\" gives "logs" and "app", and empty text gives no
// names. Names such as ".." are kept for the caller to judge. The views point into `relative`,
// which must outlive them.
std::vector<std::string_view> FolderNames(std::string_view relative) {
  std::vector<std::string_view> names;
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('\\', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) names.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

Status detail::CheckEntryName(std::string_view folder, std::string_view name) {
  if (!IsSingleName(name)) return Fail(Error{std::string(folder) + ": not a single name: \"" + std::string(name) + "\""});
  return {};
}

Result<File> OpenForReading(std::string_view path) {
  auto file = detail::OpenRead(path);
  if (!file) return Fail(file.error().second);
  return std::move(*file);
}

// A file opened here has nobody else's position to keep.
Result<std::string> ReadFile(std::string_view path) {
  auto file = OpenForReading(path);
  if (!file) return Fail(file.error());
  return detail::ReadWhole(*file);
}

Result<std::optional<std::string>> ReadFileIfExists(std::string_view path) {
  auto file = detail::OpenRead(path);
  // Only a missing file counts as absent; other failures, such as denied access, are still
  // reported as errors.
  if (!file && detail::IsMissing(file.error().first)) return std::nullopt;
  if (!file) return Fail(file.error().second);
  return detail::ReadWhole(*file);
}

Status WriteFile(std::string_view path, std::string_view content, unsigned mode) {
  auto file = OpenForWriting(path, {.mode = mode});
  if (!file) return Fail(file.error());
  if (auto written = file->WriteAll(content); !written) return written;
  // Closed here rather than by the destructor, which would discard an error that shows up only on
  // closing.
  return file->Close();
}

}  // namespace qc::platform
