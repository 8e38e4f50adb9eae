#pragma once
// Windows paths stay Windows paths until a file is touched; NativePath converts at that moment.
// On Windows it is the identity. On POSIX backslashes become slashes and a drive "X:\" maps to
// the folder X under the drive root ($QUELVAR_DRIVE_ROOT, default /var/lib/quelvar-connect/drives);
// relative paths stay relative, so they resolve against the working folder as on Windows.
#include <string>
#include <string_view>

namespace qc::platform {

inline constexpr std::string_view DefaultDriveRoot = "/var/lib/quelvar-connect/drives";

std::string DriveRoot();
std::string NativePath(std::string_view path);

}  // namespace qc::platform
