#pragma once
// The pipes between a service and its children. Our end is overlapped (so waits can have a
// deadline), which anonymous pipes cannot be; a named pipe then must not be one another account
// can reach: its name is unguessable, its only instance is ours, and its access list admits our
// own account alone (the system account when we run as a service).
#include "common/platform/windows/win_text.h"

#include <string>

#include "common/base/error.h"

namespace qc::platform::win {

struct PipePair {
  HANDLE ours = nullptr;   // overlapped, not inheritable
  HANDLE child = nullptr;  // inheritable, synchronous
  std::wstring name;
};

// "\\.\pipe\quelvar-" and 32 hex digits from the system's random generator.
Result<std::wstring> RandomPipeName();

// Full access for `sid` (as text) and no one else; inheritance from the parent refused.
std::wstring OwnerOnlyPipeSddl(std::wstring_view sid);

// This process's user as text ("S-1-5-18" for the system account).
Result<std::wstring> CurrentUserSid();

// `childWrites`: the child's end writes (its output), else it reads (its input).
Result<PipePair> MakeChildPipe(bool childWrites);

}  // namespace qc::platform::win
