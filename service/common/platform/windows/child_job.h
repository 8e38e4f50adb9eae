#pragma once
// Each child runs in a job of its own, so that it and everything it starts can be ended at once,
// and, unless it must outlive us, ends when our last handle of the job closes: a crash of the
// service leaves no OpenVPN running as the system account behind it.
#include "common/platform/windows/win_text.h"

#include "common/base/error.h"

namespace qc::platform::win {

// Makes the job and puts the (suspended) `process` in it; the job's handle, or why not. The
// caller ends the process when this fails.
Result<HANDLE> PutInNewJob(HANDLE process, bool killOnClose);

}  // namespace qc::platform::win
