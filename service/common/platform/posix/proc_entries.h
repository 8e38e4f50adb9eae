#pragma once
// Reading /proc by its names, shared by the lookups of a connection's peer and of a port's
// listener. Linux only.
#include <optional>
#include <string>

namespace qc::platform::posix {

// A name in /proc or /proc/<pid>/fd that is a number: a pid or a descriptor.
std::optional<int> NumberOf(const char* name);

// The target of the link `name` in folder `folder`; nothing when it cannot be read or is cut at
// PATH_MAX.
std::optional<std::string> ReadLink(int folder, const char* name);

}  // namespace qc::platform::posix
