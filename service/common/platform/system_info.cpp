/*
 * Routes host-name queries to a replacement function when one is set, else to the system.
 */
#include "common/platform/system_info.h"
#include "common/platform/internal/system_info_internal.h"

#include <atomic>

namespace qc::platform {

namespace {
std::atomic<HostNameLookup> hostNameOverride{nullptr};
}  // namespace

void SetHostNameLookupForTesting(HostNameLookup lookup) { hostNameOverride.store(lookup); }

Result<std::string> HostName() {
  // One load serves both the test and the call, so a concurrent reset cannot yield a null call.
  if (HostNameLookup lookup = hostNameOverride.load()) return lookup();
  return detail::SystemHostName();
}

}  // namespace qc::platform
