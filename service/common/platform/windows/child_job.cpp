/*
 * Creates an unnamed job object, sets its limit and only then assigns the process, closing the job
 * on a failure after its creation; on success the caller owns the handle.
 */
#include "common/platform/windows/child_job.h"

namespace qc::platform::win {

Result<HANDLE> PutInNewJob(HANDLE process, bool killOnClose) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return Fail("CreateJobObject: " + SystemErrorText(::GetLastError()));
  auto failed = [job](const char* what) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    ::CloseHandle(job);
    return Fail(std::string(what) + ": " + SystemErrorText(error));
  };
  if (killOnClose) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return failed("SetInformationJobObject");
  }
  if (!::AssignProcessToJobObject(job, process)) return failed("AssignProcessToJobObject");
  return job;
}

}  // namespace qc::platform::win
