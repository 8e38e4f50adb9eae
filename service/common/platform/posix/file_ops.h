#pragma once
// The descriptor-level steps of the link-safe file operations, shared by the path-based ones
// and by folders held open (platform/files.h).
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/platform/files.h"

namespace qc::platform::posix {

// A signal may interrupt a call now and then; one that keeps failing is an error.
inline constexpr int MaxInterruptions = 100;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// openat() without following a link at `name`, and without blocking on a FIFO someone put there.
int OpenAtNoFollow(int folder, const char* name, int flags, unsigned mode);
// Checks, on the opened file itself, that it is a regular file with one name; then makes its
// reads and writes blocking again. `path` names it in errors.
Status CheckOpened(int fd, std::string_view path);
// The descriptor as a File once checked; closed when the check fails.
Result<File> Checked(std::string_view path, int fd);
// The entries of the open folder without "." and "..", in the order the system gives them, each
// as what it is itself. Read through a descriptor of its own, so the folder stays held and
// listings on other threads do not disturb it; an entry gone before its kind could be looked up
// is left out.
Result<std::vector<FolderEntry>> ReadEntries(int folder, std::string_view path);
// The flags that open `name` for writing as `options` ask. Never O_TRUNC: a file is emptied only
// once it is known to be a regular file with one link.
int WriteFlags(const WriteOptions& options);
// Removes the entry `name` of the open folder: a folder is emptied first through its own
// descriptor, anything else (a link included) is unlinked itself. Nothing there is no error.
Status RemoveTreeEntry(int folder, const std::string& name, std::string_view path);

}  // namespace qc::platform::posix
