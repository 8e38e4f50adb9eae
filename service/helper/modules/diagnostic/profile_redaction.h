#pragma once
// The OpenVPN profile in a diagnostic bundle, without its secrets. The profile is read the way
// OpenVPN reads it, so every spelling that opens a key block for OpenVPN ("<key> # comment",
// "\"<key>\"", "--<key>") is found here too; a profile that cannot be read that way is not
// copied at all. The rest (servers, ciphers, certificates) is what support needs.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qch::modules {

inline constexpr std::string_view RedactedProfileName = "connect.ovpn";

// The profile with the contents of every secret block (private keys, static keys, credentials)
// replaced by one line "[redacted]", and the values of session tokens and custom proxy headers
// by "[redacted]"; an error when OpenVPN's reading rules cannot be applied to it.
qc::Result<std::string> RedactProfile(std::string_view profile);

}  // namespace qch::modules
