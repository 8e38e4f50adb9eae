#pragma once
// A utmp file of the test's own for the stand-in to read ($QUELVAR_UTMP_FILE): who sits at the
// machine's local seat.
#include <string>
#include <vector>

#include "common/base/error.h"

namespace qc::testing {

// Writes one login record per user, on the local lines tty7, tty8, ..., held by this test's
// process so they count as live; an empty list means nobody is logged on. The file is replaced
// at once (written beside it, then renamed), so a reader never sees half of it.
Status WriteSeatUsers(const std::string& path, const std::vector<std::string>& users);

}  // namespace qc::testing
