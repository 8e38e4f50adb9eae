#pragma once
// Debian's Chromium run headless as another account on one page, for tests that show what a web
// page can and cannot make the services do. Its profile and home lie in a fresh folder that
// account owns; the browser and every process it starts are ended with the object.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "support/temp_dir.h"

namespace qc::testing {

// Where Debian installs the browser's folder (the program and the files it loads beside it).
inline constexpr const char* kChromiumFolder = "/usr/lib/chromium";

// The browser's program in kChromiumFolder, or nullopt when it is not installed.
std::optional<std::string> InstalledChromium();

// Puts the browser's folder into `folder` (created), hard-linked file by file where the file
// system allows it and copied otherwise, so that the program runs under a path inside `folder`.
// Returns the program's path there.
Result<std::string> PlaceChromiumIn(const std::string& folder);

class HeadlessBrowser {
 public:
  // Starts `program` as `uid`/`gid` on `url`, with every name under ".test" resolved to 127.0.0.1.
  static Result<std::unique_ptr<HeadlessBrowser>> Start(const std::string& program, uid_t uid, gid_t gid,
                                                        const std::string& url);
  ~HeadlessBrowser();  // SIGKILL to its process group, then reaped
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  pid_t pid() const { return pid_; }
  // What the browser wrote to its standard streams, for a failing test's message.
  std::string Output() const;

 private:
  HeadlessBrowser() = default;
  TempDir home_;
  pid_t pid_ = -1;
};

}  // namespace qc::testing
