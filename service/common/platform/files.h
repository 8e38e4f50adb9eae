#pragma once
// Files in folders that other users can write. The services run with the highest rights and
// create, truncate, read and delete files in the logged-on user's folders, where that user may
// have put a link, a junction or a second hard link to turn the operation onto a file of the
// system. So the last step of a path is never a link that gets followed, only regular files with
// a single link are opened, and folder trees are removed without descending into links.
//
// Paths are Windows paths as the services speak them; each is converted by NativePath() when it
// is touched. Errors carry the given path: "open C:\Users\alice\x: no such file or directory".
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace qc::platform {

// How a file opened for writing comes about.
struct WriteOptions {
  unsigned mode = 0644;   // permission bits of a new file (POSIX; the umask applies)
  bool truncate = true;   // empty an existing file; false: keep it and write at its end
  bool alsoRead = false;  // the file can be read back too (File::ReadAll)
  bool exclusive = false; // fail when anything, a link included, has the name already
};

// What an entry of a folder is by itself: a link is a link, whatever it points at.
enum class EntryKind {
  kFile,    // a regular file
  kFolder,  // a folder, not a link to one
  kLink,    // a symbolic link; Windows: any reparse point (junctions, mount points)
  kOther,   // FIFO, socket, device
};

struct FolderEntry {
  std::string name;
  EntryKind kind;
};

// The same folder or file on disk, whatever path reached it.
struct FileIdentity {
  std::uint64_t volume = 0;  // device (POSIX) or volume serial number (Windows)
  std::uint64_t index = 0;   // inode (POSIX) or file index (Windows)
  bool operator==(const FileIdentity&) const = default;
};

// An open regular file; closed with the object.
class File {
 public:
  File() = default;
  File(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A file descriptor (POSIX) or a HANDLE (Windows); -1 once closed.
  std::intptr_t Handle() const { return handle_; }
  const std::string& Path() const { return path_; }

  Status WriteAll(std::string_view bytes);
  // The whole content from its start, wherever writes stand.
  Result<std::string> ReadAll() const;
  // The next bytes from where the last read ended, as many as fit; 0 at the end.
  Result<std::size_t> Read(std::span<char> buffer);
  // Bytes in the file now.
  Result<std::uint64_t> Size() const;
  // POSIX permission bits, set through the open file; nothing on Windows (the folder's ACL rules).
  Status SetMode(unsigned mode);
  // The permission bits the open file has (POSIX); 0 on Windows, which has none.
  Result<unsigned> Mode() const;
  Status Close();
  // Gives up the handle without closing it.
  std::intptr_t Release() { return std::exchange(handle_, -1); }

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
};

// Bytes that may still be written on the open file's volume by the process's account.
Result<std::uint64_t> FreeSpace(const File& file);

// Hands the open file over to C's stdio with `mode` ("ab", "rb", ...); the FILE owns it from
// then on. nullptr when that fails, and the file is closed then.
std::FILE* ReleaseToStdio(File& file, const char* mode);
// Hands it over to the C runtime as a descriptor (POSIX: the descriptor itself), e.g. for a
// library that takes one; -1 when that fails, and the file is closed then.
int ReleaseToDescriptor(File& file);
// Closes such a descriptor when the library did not take it.
void CloseDescriptor(int fd);

// A new file; fails when anything, a link included, already has the name.
Result<File> CreateExclusive(std::string_view path, unsigned mode);
// Creates the file or opens the existing one.
Result<File> OpenForWriting(std::string_view path, WriteOptions options = {});
Result<File> OpenForReading(std::string_view path);

Result<std::string> ReadFile(std::string_view path);
// nullopt when nothing has the name.
Result<std::optional<std::string>> ReadFileIfExists(std::string_view path);
// Creates or truncates the file and writes `content`.
Status WriteFile(std::string_view path, std::string_view content, unsigned mode);
// Readers see the old content or the new, never a part: the content goes to a new file beside
// it that then takes the name. A link standing at the name is replaced, not followed.
Status WriteFileAtomically(std::string_view path, std::string_view content, unsigned mode);

// Removes a file, a link itself or an empty folder.
Status RemoveFile(std::string_view path);
// Removes a folder and everything in it, or a single file; links inside are removed themselves,
// never entered. Nothing there is no error.
Status RemoveTree(std::string_view path);

// Something has the name (links followed).
bool Exists(std::string_view path);
// Creates the folder and its missing parents with `mode` (POSIX).
Status MakeFolders(std::string_view path, unsigned mode);

// Who may read a protected folder besides the service's account.
enum class ProtectedReaders {
  kNone,   // POSIX: mode 0700
  kUsers,  // Windows: read & execute for BUILTIN\Users; POSIX: mode 0755
};

// A name that stays inside the folder it is joined to: not empty, no separator or drive colon,
// not "." or "..". "setup.exe" is one; "..\x", "C:\x" and "\\host\x" are not.
bool IsSingleName(std::string_view name);

// A folder reached from a trusted one without following a link or junction on the way, and held
// open while the caller works in it, so nobody can swap a folder on the way for a link meanwhile.
// Made for the folders below a user's profile: the user can change everything inside the profile
// but cannot rename the profile itself. Names given to the operations are single names, without
// a separator; the last one is never followed either (see the functions above).
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // `anchor` is taken as it stands; each name of `relative` ("AppData\Local\x") must be a folder,
  // not a link to one. Windows: the folders on the way stay open without delete sharing until
  // the object goes, so none of them can be renamed or removed meanwhile, ours included.
  static Result<Folder> Open(std::string_view anchor, std::string_view relative);

  // The folder's path: "<anchor>\<relative>".
  const std::string& Path() const { return path_; }

  // Windows: each name is opened inside the held folder itself (never by a path from the
  // anchor), and the sub holds the folders above it as well.
  Result<Folder> Sub(std::string_view name) const;
  // The same, but made first (with `mode`, POSIX) when nothing has the name; a link or a file
  // standing there is refused, never followed.
  Result<Folder> MakeSub(std::string_view name, unsigned mode) const;
  // The folder for the service's own files, made with its owner and rights from the start
  // (Windows: owner Administrators, a protected ACL for SYSTEM and Administrators and, with
  // kUsers, read & execute for Users; POSIX: the process user's, with the readers' mode). What
  // already has the name with another owner or other rights, a link or a file included, was made
  // by someone else, who may still hold it open: it is renamed aside ("<name>.moved-<hex>";
  // Windows: ownership taken first where its ACL keeps the service out) and the folder made anew.
  Result<Folder> MakeProtectedSub(std::string_view name, ProtectedReaders readers) const;
  // The entries, without "." and "..", in byte-wise ascending name order, each as what it is
  // itself (links not followed). An entry may change before it is opened: opening stays checked.
  Result<std::vector<FolderEntry>> List() const;
  // Which folder on disk this is, to tell whether a walk has come back to a folder it knows.
  Result<FileIdentity> Identity() const;
  Result<File> OpenForReading(std::string_view name) const;
  Result<File> OpenForWriting(std::string_view name, WriteOptions options = {}) const;
  // WriteFileAtomically inside this folder: a new file beside the name that then takes it.
  Status WriteAtomically(std::string_view name, std::string_view content, unsigned mode) const;
  // Gives the entry `from` the name `to`, both in this folder: the entry itself moves, a link
  // included, never what it points at. Fails when anything, a link included, has the name `to`.
  Status Rename(std::string_view from, std::string_view to) const;
  // A file, a link itself or an empty folder.
  Status RemoveFile(std::string_view name) const;
  // An entry and everything in it, never descending into links; nothing there is no error.
  // Windows: not while a Sub() of the same entry is open.
  Status RemoveTree(std::string_view name) const;

 private:
  Folder(std::string path, std::vector<std::intptr_t> handles) : path_(std::move(path)), handles_(std::move(handles)) {}
  void Close();

  std::string path_;
  // POSIX: the folder's descriptor. Windows: the handles of the folders from the anchor on.
  std::vector<std::intptr_t> handles_;
};

// Deeper trees than this are not ours: the walk stops instead of exhausting handles.
inline constexpr int MaxTreeDepth = 128;
// "<folder>\<name>", one backslash between them.
std::string JoinName(std::string_view folder, std::string_view name);
// The names of a relative Windows path, in order; empty ones (doubled backslashes) left out.
std::vector<std::string_view> FolderNames(std::string_view relative);

}  // namespace qc::platform
