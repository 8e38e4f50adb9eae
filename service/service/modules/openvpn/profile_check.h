#pragma once
// CheckProfile: the gate in front of OpenVPN for a posted profile. OpenVPN runs with the highest
// rights, and its config language can run programs, load code, read or write any file and hand
// its control to others; a profile passes unless one of its directives does such a thing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/json.h"

namespace qcs::modules {

struct ProfileRefusal {
  std::size_t line = 0;   // 1-based; 0 when the refusal is about the whole text
  std::string directive;  // as OpenVPN names it ("setenv opt up"); empty when the text cannot be read
  std::string harm;       // the class in words: "runs a program or loads code", ...
  std::string reason;     // why, in one line

  // `line 7: "up" runs a program or loads code: runs a script when the tunnel comes up`
  std::string LogText() const;
  // {"class", "directive", "line", "reason"} for the answer to the desktop UI.
  qc::helpers::Json ToJson() const;
};

// Reads `profile` as OpenVPN does and judges every directive and inline block by what it can do
// to the machine; nullopt when the profile may run.
std::optional<ProfileRefusal> CheckProfile(std::string_view profile);

}  // namespace qcs::modules
