#include "common/platform/process_limits.h"

namespace qc::platform {

// Windows has no SIGPIPE (a send to a closed peer fails with an error), and sockets are not
// counted against a per-process descriptor limit.
void PrepareForManyConnections() {}

}  // namespace qc::platform
