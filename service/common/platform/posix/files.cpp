#include "common/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform/internal/files_internal.h"
#include "common/platform/native_path.h"
#include "common/platform/os_error.h"
#include "common/platform/posix/file_ops.h"

namespace qc::platform {

namespace posix {

// Callers read errno after a negative result, so the last failure must stay in it; when the
// retries run out that is EINTR. O_NONBLOCK is there for the opening alone, and CheckOpened takes
// it off again for files that are kept.
int OpenAtNoFollow(int folder, const char* name, int flags, unsigned mode) {
  for (int i = 0; i < MaxInterruptions; ++i) {
    int fd = ::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
  return -1;
}

namespace {

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// The kind readdir gives, or nullopt where the file system does not say.
std::optional<EntryKind> KindOf(unsigned char type) {
  switch (type) {
    case DT_UNKNOWN: return std::nullopt;
    case DT_REG: return EntryKind::kFile;
    case DT_DIR: return EntryKind::kFolder;
    case DT_LNK: return EntryKind::kLink;
    default: return EntryKind::kOther;
  }
}

}  // namespace

Result<std::vector<FolderEntry>> ReadEntries(int folder, std::string_view path) {
  // The folder opened anew, not dup()ed: a copy would share its listing position with every
  // other listing of the same folder, one on another thread included. closedir closes this one.
  int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Fail(PathError("open", path, errno));
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int code = errno;
    ::close(own);
    return Fail(PathError("open", path, code));
  }
  std::vector<FolderEntry> entries;
  int code = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      code = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::optional<EntryKind> kind = KindOf(entry->d_type);
    if (!kind) {
      struct stat st {};
      if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was read: not there any more
        code = errno;
        break;
      }
      kind = KindOf(st.st_mode);
    }
    entries.push_back({std::string(name), *kind});
  }
  ::closedir(dir);
  if (code != 0) return Fail(PathError("read", path, code));
  return entries;
}

// There is no O_TRUNC here: the callers empty the file with ftruncate once CheckOpened has
// accepted it, so a file that gets refused keeps its content. Without truncate, writes go to the
// end: default access with both other options off gives O_WRONLY | O_CREAT | O_APPEND.
int WriteFlags(const WriteOptions& options) {
  // O_EXCL with O_CREAT fails on any name already there, a link (even a dangling one) included.
  return (options.alsoRead ? O_RDWR : O_WRONLY) | O_CREAT | (options.truncate ? 0 : O_APPEND) |
         (options.exclusive ? O_EXCL : 0);
}

// Looks at the open descriptor, not the path, so the answer holds for the very file that will be
// read or written. It does not close fd on failure; that is left to the owner.
Status CheckOpened(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("open", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));  // as reading it would fail
  if (!S_ISREG(st.st_mode)) return Fail(PathError("open", path, detail::NotRegular));
  // None at all is fine: the file was replaced or removed after it was opened.
  if (st.st_nlink > 1) return Fail(PathError("open", path, detail::SeveralLinks));
  // The file is known to be regular by now, so blocking mode can come back; the other status
  // flags, such as O_APPEND, are kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(PathError("open", path, errno));
  return {};
}

// Hands fd to a File before checking it, so callers must not close it themselves, whether this
// succeeds or fails.
Result<File> Checked(std::string_view path, int fd) {
  File file(std::string(path), fd);
  if (auto checked = CheckOpened(fd, path); !checked) return Fail(checked.error());
  return file;
}

}  // namespace posix

namespace {

using namespace detail;
using namespace posix;

// The native path split into its folder and its last name.
struct Place {
  std::string folder;
  std::string name;
};

// Trailing slashes go first, or the name would come out empty: "/a/b/" gives "/a" and "b", "/b"
// gives "/" and "b", and a bare "b" gives "." and "b". The root alone gives "/" and an empty name.
Place Split(const std::string& native) {
  std::string p = native;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t cut = p.rfind('/');
  if (cut == std::string::npos) return {".", p};
  return {cut == 0 ? "/" : p.substr(0, cut), p.substr(cut + 1)};
}

// Without following a link at the last step, and without blocking on a FIFO someone put there.
int OpenNoFollow(const std::string& native, int flags, unsigned mode) {
  return OpenAtNoFollow(AT_FDCWD, native.c_str(), flags, mode);
}

Status RemoveEntries(int folder, std::string_view path, int depth);

// Removes the entry `name` of the open folder: a folder is emptied first through its own
// descriptor, anything else (a link included) is unlinked itself.
Status RemoveEntry(int folder, const std::string& name, std::string_view path, int depth) {
  // Opening as a folder is also the test of what the entry is: ENOTDIR or ELOOP means a file, link
  // or other non-folder, which is then unlinked. Asking first and opening later would leave time
  // for the entry to be swapped.
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // An entry that is already gone counts as removed, here and at both unlinkat calls, so removal
    // can run alongside another process deleting the same tree.
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return Fail(PathError("open", path, errno));
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
    return {};
  }
  Fd sub(fd);
  // One descriptor stays open per level while its content is removed, so the depth limit also
  // bounds open descriptors and the recursion.
  if (auto emptied = RemoveEntries(sub.get(), path, depth + 1); !emptied) return emptied;
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(PathError("remove", path, errno));
  return {};
}

Status RemoveEntries(int folder, std::string_view path, int depth) {
  if (depth > MaxTreeDepth) return Fail(PathError("remove", path, "folder tree too deep"));
  // Entries can be added while the folder is being emptied, so it is read again until a pass finds
  // nothing. A folder with content thus takes at least two reads, and the number of passes is
  // capped so that a busy writer cannot hold the loop forever.
  for (int pass = 0; pass < MaxEmptyingPasses; ++pass) {
    auto entries = ReadEntries(folder, path);
    if (!entries) return Fail(entries.error());
    if (entries->empty()) return {};
    for (const FolderEntry& entry : *entries) {
      const std::string child = JoinName(path, entry.name);
      if (auto removed = RemoveEntry(folder, entry.name, child, depth); !removed) return removed;
    }
  }
  return {};  // whatever keeps appearing makes the final rmdir fail with its own error
}

}  // namespace

Status posix::RemoveTreeEntry(int folder, const std::string& name, std::string_view path) {
  return RemoveEntry(folder, name, path, 0);
}

// The number beside the error is the errno of a failed open, for IsMissing to judge. It is 0 when
// the file did open but was refused, so a refusal is never taken for a missing file.
std::expected<File, std::pair<int, Error>> detail::OpenRead(std::string_view path) {
  int fd = OpenNoFollow(NativePath(path), O_RDONLY, 0);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(std::pair{code, PathError("open", path, code)});
  }
  auto file = Checked(path, fd);
  if (!file) return std::unexpected(std::pair{0, file.error()});
  return std::move(*file);
}

Result<std::string> detail::ReadWhole(const File& file) { return file.ReadAll(); }

bool detail::IsMissing(int code) { return code == ENOENT; }

// write may take only part: if 6 of 10 bytes go out, the next call offers the remaining 4.
// Interruptions are counted over the whole call, and on failure the bytes written before it stay
// in the file.
Status File::WriteAll(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  size_t done = 0;
  int interruptions = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR && ++interruptions < MaxInterruptions) continue;
    if (n < 0) return Fail(PathError("write", path_, errno));
    // Zero for a non-empty request would make no progress, so it ends as an I/O error instead of
    // looping.
    if (n == 0) return Fail(PathError("write", path_, EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Uses pread from offset 0, so it returns the whole file wherever the position stands and leaves
// that position alone for Read.
Result<std::string> File::ReadAll() const {
  const int fd = static_cast<int>(handle_);
  std::string content;
  char buffer[65536];
  int interruptions = 0;
  // The test is <= so that a file of exactly the maximum size gets one more read, which returns 0
  // and ends it well. One byte more makes the content exceed the limit and gives EFBIG.
  while (content.size() <= detail::MaxWholeFileSize) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (n < 0 && errno == EINTR && ++interruptions < MaxInterruptions) continue;
    if (n < 0) return Fail(PathError("read", path_, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
  return Fail(PathError("read", path_, EFBIG));
}

// Moves the file position and may return fewer bytes than the buffer holds; 0 for a non-empty
// buffer means the end of the file.
Result<std::size_t> File::Read(std::span<char> buffer) {
  for (int interruptions = 0;; ++interruptions) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR || interruptions >= MaxInterruptions) return Fail(PathError("read", path_, errno));
  }
}

Result<std::uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<unsigned> File::Mode() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<unsigned>(st.st_mode & 07777);
}

// Unlike the mode given at creation, this one is not reduced by the umask.
Status File::SetMode(unsigned mode) {
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)) != 0)
    return Fail(PathError("chmod", path_, errno));
  return {};
}

Status File::Close() {
  if (handle_ < 0) return {};
  // The handle is cleared before close, even if close then fails: Linux has freed the number by
  // that time, and a second close could hit a descriptor opened since by another thread.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return {};
}

Result<std::uint64_t> FreeSpace(const File& file) {
  struct statvfs st {};
  if (::fstatvfs(static_cast<int>(file.Handle()), &st) != 0) return Fail(PathError("statvfs", file.Path(), errno));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes make 4096000. The cast comes first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The file gives up its descriptor either way: to the stream on success, or by being closed when
// fdopen fails, which leaves the descriptor open. After a null result the caller has nothing left
// to close.
std::FILE* ReleaseToStdio(File& file, const char* mode) {
  std::FILE* stream = ::fdopen(static_cast<int>(file.Handle()), mode);
  if (stream) file.Release();
  else (void)file.Close();
  return stream;
}

int ReleaseToDescriptor(File& file) { return static_cast<int>(file.Release()); }

void CloseDescriptor(int fd) { ::close(fd); }

Result<File> CreateExclusive(std::string_view path, unsigned mode) {
  int fd = OpenNoFollow(NativePath(path), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return Checked(path, fd);
}

Result<File> OpenForWriting(std::string_view path, WriteOptions options) {
  int fd = OpenNoFollow(NativePath(path), WriteFlags(options), options.mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto file = Checked(path, fd);
  // Runs only after Checked has accepted the file, as WriteFlags relies on. The File still owns fd
  // here.
  if (file && options.truncate && ::ftruncate(fd, 0) != 0) return Fail(PathError("truncate", path, errno));
  return file;
}

// Writes a new file beside the target and renames it over the target, so a reader finds the old
// content or the new, not a part. The rename replaces a link standing at the path, not the file it
// points to.
Status WriteFileAtomically(std::string_view path, std::string_view content, unsigned mode) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < MaxTemporaryNames && fd < 0; ++attempt) {
    temp = NativePath(detail::TemporarySibling(path));
    fd = OpenNoFollow(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    // Only a name already taken is worth another try; any other error would come back with the
    // next name too.
    if (fd < 0 && errno != EEXIST) break;
  }
  // The temporary name is ours alone: errors name the file the caller asked for.
  if (fd < 0) return Fail(PathError("open", path, errno));
  File file(std::string(path), fd);
  // Takes an error already built from errno, since closing and unlinking may change it. After a
  // successful Close, closing again does nothing.
  auto discard = [&](Error error) {
    (void)file.Close();
    ::unlink(temp.c_str());
    return Fail(std::move(error));
  };
  if (auto written = file.WriteAll(content); !written) return discard(written.error());
  // Synced before the rename, or a crash could leave the final name on content that never reached
  // the disk.
  if (::fsync(fd) != 0) return discard(PathError("sync", path, errno));
  if (auto closed = file.Close(); !closed) return discard(closed.error());
  if (::rename(temp.c_str(), NativePath(path).c_str()) != 0) return discard(PathError("rename", path, errno));
  return {};
}

// Removes a file, a link itself or an empty folder. For a full folder, unlink fails first and
// rmdir's ENOTEMPTY is reported; for a file that cannot be unlinked, rmdir says ENOTDIR and
// unlink's error is kept. A missing path is an error, unlike in RemoveTree.
Status RemoveFile(std::string_view path) {
  const std::string native = NativePath(path);
  if (::unlink(native.c_str()) == 0) return {};
  int code = errno;
  if (::rmdir(native.c_str()) == 0) return {};
  if (errno != ENOTDIR) code = errno;  // the error that names the real cause
  return Fail(PathError("remove", path, code));
}

Status RemoveTree(std::string_view path) {
  const Place place = Split(NativePath(path));
  // Links on the way to the parent are followed; only the last name is handled without following.
  int parent = ::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return errno == ENOENT ? Status{} : Fail(PathError("remove", path, errno));
  Fd folder(parent);
  return RemoveEntry(folder.get(), place.name, path, 0);
}

// Follows links, so a dangling one does not exist; a path that cannot be examined gives false as
// well.
bool Exists(std::string_view path) {
  struct stat st {};
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

Status MakeFolders(std::string_view path, unsigned mode) {
  // Parents first; the depth of a Windows path bounds the walk.
  std::vector<std::string> missing;
  // Walks up to the nearest folder that exists. For a/b/c with only a present it collects a/b/c
  // and a/b, and the loop below makes them in reverse. A stat that fails for another reason also
  // counts as missing, and mkdir then reports the cause.
  for (std::string at(path); !at.empty() && missing.size() < 256; at = detail::ParentFolder(at)) {
    struct stat st {};
    if (::stat(NativePath(at).c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", at, ENOTDIR));
      break;
    }
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string native = NativePath(*it);
    if (::mkdir(native.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int code = errno;
    struct stat st {};
    if (::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made by someone else meanwhile
    return Fail(PathError("mkdir", *it, code));
  }
  return {};
}

}  // namespace qc::platform
