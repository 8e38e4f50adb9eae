// Development only: makes the logged-on user's roaming product folder under the drive root, as
// the desktop UI does on a real machine before its first connect. The user is whoever the
// powershell.exe stand-in names for the service's own query, so ./run and the service agree.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/constants/commands.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/native_path.h"
#include "common/platform/process.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <powershell.exe stand-in>\n", argv[0]);
    return 2;
  }
  auto query = qc::platform::Process::Start(
      {.program = argv[1], .args = {"/c", std::string(qc::commands::ConsoleUserProfile)}});
  if (!query) {
    std::fprintf(stderr, "first run: %s\n", query.error().text.c_str());
    return 1;
  }
  auto ended = query->WaitUntil(qc::platform::Process::Clock::now() + std::chrono::seconds(10));
  std::string profile = query->StandardOutput();
  while (!profile.empty() && (profile.back() == '\n' || profile.back() == '\r')) profile.pop_back();
  if (!ended || !*ended || !(*ended)->Success() || profile.find('\\') == std::string::npos) {
    std::fprintf(stderr, "first run: the stand-in named no logged-on user\n");
    return 1;
  }
  const std::string name = profile.substr(profile.rfind('\\') + 1);
  const fs::path home = qc::platform::NativePath(profile);
  const fs::path roaming = qc::platform::NativePath(qc::helpers::RoamingFolder(profile));
  std::error_code failed;
  fs::create_directories(roaming, failed);
  if (failed) {
    std::fprintf(stderr, "first run: %s: %s\n", roaming.c_str(), failed.message().c_str());
    return 1;
  }
  // The user's own folders are the user's: the services reach them with the user's rights.
  if (const passwd* account = ::getpwnam(name.c_str()); account && account->pw_uid != ::geteuid()) {
    for (fs::path at = roaming;; at = at.parent_path()) {
      if (::lchown(at.c_str(), account->pw_uid, account->pw_gid) != 0) std::perror(at.c_str());
      if (at == home || at == at.parent_path()) break;
    }
  }
  std::printf("%s\n", qc::helpers::RoamingFolder(profile).c_str());
  return 0;
}
