#pragma once
// The corpus of client profiles in tests/openvpn_profiles/, written in the styles of VPN
// providers and of OpenVPN's sample configuration: what the profile check must accept and what
// the bundle's redaction must clean.
#include <filesystem>
#include <string>
#include <vector>

namespace qc::testing {

struct CorpusProfile {
  std::string name;  // the file's name
  std::string text;
};

std::filesystem::path OpenvpnCorpusFolder();
// The .ovpn files, in name order; a file that cannot be read comes with an empty text.
std::vector<CorpusProfile> OpenvpnCorpus();

// The secret lines of a profile by a deliberately loose second reading: any line that mentions
// "<tag>" of a secret block opens it, whatever surrounds the tag, so it finds more than OpenVPN
// would, never fewer. Armour ("-----BEGIN ...") and comment lines inside tell where a secret was,
// but are none: they come only `withArmour`.
std::vector<std::string> LooseSecretLines(const std::string& profile, bool withArmour = false);
// The lines of a text, each without surrounding white space.
std::vector<std::string> TrimmedLines(const std::string& text);

}  // namespace qc::testing
