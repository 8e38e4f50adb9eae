#pragma once
// What each option of OpenVPN 2.6 can do to the machine when OpenVPN runs with the highest
// rights, as data: the profile check judges every directive by it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qcs::modules {

enum class Harm {
  kNone,         // accepted
  kRunsProgram,  // runs a program or loads code: refused
  kNamesFile,    // names a file, folder, device or store: accepted only as an inline block
  kTakesOver,    // takes over the process or its control: refused
  kRetired,      // OpenVPN 2.6 no longer knows it: accepted only where OpenVPN skips it
};

// The harm in words, for the log and the answer: "runs a program or loads code", ...
std::string_view HarmText(Harm harm);
// Refused in every form, whatever the arguments.
inline bool AlwaysRefused(Harm harm) { return harm == Harm::kRunsProgram || harm == Harm::kTakesOver; }

struct ArgumentHarm {
  Harm harm = Harm::kNone;
  std::string reason;
};
using ArgumentCheck = std::optional<ArgumentHarm> (*)(std::span<const std::string> arguments);

struct OptionRule {
  std::string_view name;
  Harm harm = Harm::kNone;
  std::string_view reason;  // what the option does that earns its class
  bool inlineBlock = false;  // OpenVPN takes it as an inline block <name>...</name>
  // For an option harmless as such: the argument forms that are not.
  ArgumentCheck arguments = nullptr;
};

// The rule of an option OpenVPN 2.6 knows (on Windows or elsewhere), or nullptr.
const OptionRule* FindOption(std::string_view name);
std::span<const OptionRule> AllOptions();

}  // namespace qcs::modules
