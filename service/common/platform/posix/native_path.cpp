/*
 * Maps paths with a drive letter or backslashes to POSIX paths below a configurable root folder.
 */
#include "common/platform/native_path.h"

#include <cctype>
#include <cstdlib>

namespace qc::platform {

std::string DriveRoot() {
  const char* root = std::getenv("QUELVAR_DRIVE_ROOT");
  std::string r = (root && *root) ? root : std::string(DefaultDriveRoot);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string NativePath(std::string_view path) {
  std::string p(path);
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  // With the root /mnt, both "C:\a" and "C:a" become /mnt/C/a; the letter keeps its case.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    std::string rest = p.substr(2);
    if (!rest.empty() && rest.front() != '/') rest.insert(rest.begin(), '/');
    return DriveRoot() + "/" + p[0] + rest;
  }
  return p;
}

}  // namespace qc::platform
