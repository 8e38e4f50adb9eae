#pragma once
// CheckProfile: the gate in front of OpenVPN for a posted profile. OpenVPN runs with the highest
// rights, and its config language can run programs, load code, read or write any file and open
// ports; a profile therefore passes only if every directive in it is on a list of client
// directives that do none of that.
#include <string_view>

#include "common/base/error.h"

namespace qcs::modules {

// Reads `profile` as OpenVPN reads a config file (lines, comments, quoting, backslash escapes,
// a leading "--", inline blocks, <connection> blocks) and succeeds only when every directive,
// argument and block is allowed. The error names the first refused directive (or the fault in
// the text) and its line, e.g. `directive "up" is not allowed (line 7)`.
qc::Status CheckProfile(std::string_view profile);

}  // namespace qcs::modules
