/*
 * Paths count as native already: no drive root, nothing rewritten.
 */
#include "common/platform/native_path.h"

namespace qc::platform {

std::string DriveRoot() { return {}; }
std::string NativePath(std::string_view path) { return std::string(path); }

}  // namespace qc::platform
