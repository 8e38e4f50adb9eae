// Folders held open by descriptor: every step below the anchor goes through openat() from the
// folder before it, so a link put anywhere on the way is met, never followed.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/platform/files.h"
#include "common/platform/internal/files_internal.h"
#include "common/platform/native_path.h"
#include "common/platform/os_error.h"
#include "common/platform/posix/file_ops.h"

namespace qc::platform {

namespace {

using posix::Fd;

// Rounds of moving aside and making afresh before someone who keeps planting wins.
constexpr int MaxPlantedRounds = 4;

// The folder `name` inside the open folder, refused when a link or anything else stands there.
Result<int> OpenSubFolder(int folder, std::string_view name, std::string_view path) {
  // openat needs a terminated string, which a string_view does not promise.
  const std::string entry(name);
  int fd = posix::OpenAtNoFollow(folder, entry.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd >= 0) return fd;
  // Kept before fstatat, which may change errno. That second look only picks the clearer message
  // for a link and never turns the failure into success.
  const int code = errno;
  struct stat st {};
  if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Fail(PathError("open", path, detail::LinkNotFolder));
  return Fail(PathError("open", path, code));
}

}  // namespace

// Clearing the list makes a second call harmless. The other methods take handles_.front(), so none
// of them may be used after this.
void Folder::Close() {
  for (std::intptr_t handle : handles_) ::close(static_cast<int>(handle));
  handles_.clear();
}

Result<Folder> Folder::Open(std::string_view anchor, std::string_view relative) {
  Fd at(::open(NativePath(anchor).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return Fail(PathError("open", anchor, errno));
  std::string path(anchor);
  for (std::string_view name : FolderNames(relative)) {
    if (auto checked = detail::CheckEntryName(path, name); !checked) return Fail(checked.error());
    path = JoinName(path, name);
    auto next = OpenSubFolder(at.get(), name, path);
    if (!next) return Fail(next.error());
    at.reset(*next);
  }
  return Folder(path, {at.release()});
}

Result<Folder> Folder::Sub(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  auto fd = OpenSubFolder(static_cast<int>(handles_.front()), name, path);
  if (!fd) return Fail(fd.error());
  return Folder(path, {*fd});
}

Result<Folder> Folder::MakeSub(std::string_view name, unsigned mode) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  const int folder = static_cast<int>(handles_.front());
  // mkdirat never follows a link at the name: whatever stands there is EEXIST, and the opening
  // below tells a folder from a link or a file.
  if (::mkdirat(folder, std::string(name).c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return Fail(PathError("mkdir", path, errno));
  auto fd = OpenSubFolder(folder, name, path);
  if (!fd) return Fail(fd.error());
  return Folder(path, {*fd});
}

Result<Folder> Folder::MakeProtectedSub(std::string_view name, ProtectedReaders readers) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  const int folder = static_cast<int>(handles_.front());
  const std::string entry(name);
  const mode_t mode = readers == ProtectedReaders::kUsers ? 0755 : 0700;
  for (int round = 0; round < MaxPlantedRounds; ++round) {
    // Made without any access for others (no umask can widen it), then given its mode.
    if (::mkdirat(folder, entry.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
    Fd held(posix::OpenAtNoFollow(folder, entry.c_str(), O_RDONLY | O_DIRECTORY, 0));
    struct stat st {};
    // Ours: the process user's, granting others nothing beyond the readers' rights; it is given
    // exactly its mode then.
    if (held.get() >= 0 && ::fstat(held.get(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 077 & ~mode) == 0) {
      if ((st.st_mode & 07777) != mode && ::fchmod(held.get(), mode) != 0) return Fail(PathError("chmod", path, errno));
      return Folder(path, {held.release()});
    }
    // Someone else's, or open to others, a link or a file: out of the way, never followed.
    const std::string aside = entry + ".moved-" + detail::TemporarySibling("").substr(1, 12);
    if (::renameat(folder, entry.c_str(), folder, aside.c_str()) != 0) return Fail(PathError("move aside", path, errno));
  }
  return Fail(PathError("mkdir", path, "something keeps being put in its place"));
}

Status Folder::WriteAtomically(std::string_view name, std::string_view content, unsigned mode) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  const int folder = static_cast<int>(handles_.front());
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < detail::MaxTemporaryNames && fd < 0; ++attempt) {
    temp = detail::TemporarySibling(name);
    fd = posix::OpenAtNoFollow(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  // The temporary name is ours alone: errors name the file the caller asked for.
  if (fd < 0) return Fail(PathError("open", path, errno));
  File file(path, fd);
  auto discard = [&](Error error) {
    (void)file.Close();
    ::unlinkat(folder, temp.c_str(), 0);
    return Fail(std::move(error));
  };
  if (auto written = file.WriteAll(content); !written) return discard(written.error());
  if (::fsync(fd) != 0) return discard(PathError("sync", path, errno));
  if (auto closed = file.Close(); !closed) return discard(closed.error());
  if (::renameat(folder, temp.c_str(), folder, std::string(name).c_str()) != 0)
    return discard(PathError("rename", path, errno));
  return {};
}

Result<std::vector<FolderEntry>> Folder::List() const {
  auto entries = posix::ReadEntries(static_cast<int>(handles_.front()), path_);
  if (!entries) return entries;
  // std::string compares as unsigned bytes: UTF-8 names in code point order.
  std::ranges::sort(*entries, {}, &FolderEntry::name);
  return entries;
}

// Inode numbers are unique only within one device, so both parts must be compared. Two folders
// held open with equal pairs are the same folder, whatever paths led to them.
Result<FileIdentity> Folder::Identity() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handles_.front()), &st) != 0) return Fail(PathError("stat", path_, errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<File> Folder::OpenForReading(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  int fd = posix::OpenAtNoFollow(static_cast<int>(handles_.front()), std::string(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return posix::Checked(path, fd);
}

Result<File> Folder::OpenForWriting(std::string_view name, WriteOptions options) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const std::string path = JoinName(path_, name);
  int fd = posix::OpenAtNoFollow(static_cast<int>(handles_.front()), std::string(name).c_str(),
                                 posix::WriteFlags(options), options.mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto file = posix::Checked(path, fd);
  if (file && options.truncate && ::ftruncate(fd, 0) != 0) return Fail(PathError("truncate", path, errno));
  return file;
}

Status Folder::Rename(std::string_view from, std::string_view to) const {
  if (auto checked = detail::CheckEntryName(path_, from); !checked) return Fail(checked.error());
  if (auto checked = detail::CheckEntryName(path_, to); !checked) return Fail(checked.error());
  const int folder = static_cast<int>(handles_.front());
  // Never replaces: whatever has the target name, someone else's file or link included, stays.
  if (::renameat2(folder, std::string(from).c_str(), folder, std::string(to).c_str(), RENAME_NOREPLACE) == 0) return {};
  return Fail(PathError("rename", JoinName(path_, from) + " " + JoinName(path_, to), errno));
}

Status Folder::RemoveFile(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  const int folder = static_cast<int>(handles_.front());
  const std::string entry(name);
  if (::unlinkat(folder, entry.c_str(), 0) == 0) return {};
  int code = errno;
  if (::unlinkat(folder, entry.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTDIR) code = errno;  // the error that names the real cause
  return Fail(PathError("remove", JoinName(path_, name), code));
}

Status Folder::RemoveTree(std::string_view name) const {
  if (auto checked = detail::CheckEntryName(path_, name); !checked) return Fail(checked.error());
  return posix::RemoveTreeEntry(static_cast<int>(handles_.front()), std::string(name), JoinName(path_, name));
}

}  // namespace qc::platform
