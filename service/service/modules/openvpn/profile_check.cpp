/*
 * Reads a profile into directives and judges them in order, stopping at the first refusal; an
 * empty result means the profile is accepted. CheckProfile wraps each directive in a Judge, which
 * finds its rule in the option table and then follows the block or the line form. Directives
 * inside a block get a Judge of their own, so the same rules hold there. LogText and ToJson put a
 * refusal into words.
 */
#include "service/modules/openvpn/profile_check.h"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "common/helpers/openvpn_profile.h"
#include "service/modules/openvpn/option_table.h"

namespace qcs::modules {
namespace {

using qc::helpers::openvpn::Directive;
using qc::helpers::openvpn::Shown;

constexpr std::string_view kUnreadable = "cannot be read";
constexpr std::string_view kUnknown = "not known to OpenVPN 2.6";
constexpr std::string_view kNotInline = "cannot be an inline block";
constexpr std::string_view kInlineArgument = "[inline]";

using Verdict = std::optional<ProfileRefusal>;

class Judge {
 public:
  explicit Judge(const Directive& directive) : directive_(directive) {}

  Verdict operator()() const {
    const OptionRule* rule = FindOption(directive_.Name());
    // An unknown name is refused even behind "setenv opt"; the skippedIfUnknown mark only helps
    // retired options.
    if (rule == nullptr) return Refuse(kUnknown, "OpenVPN 2.6 has no option of this name; names are case-sensitive");
    return directive_.block ? Block(*rule) : Line(*rule);
  }

 private:
  Verdict Block(const OptionRule& rule) const {
    if (AlwaysRefused(rule.harm)) return Refuse(rule);
    // Retired options end here too, since none of them has the inline flag.
    if (!rule.inlineBlock) return Refuse(kNotInline, "OpenVPN takes this option only on a line of its own");
    for (const Directive& inner : directive_.inner) {
      // An "up" line inside <connection> is refused under its own name and line, not those of the
      // block.
      if (Verdict verdict = Judge(inner)()) return verdict;
    }
    return std::nullopt;
  }

  Verdict Line(const OptionRule& rule) const {
    const auto arguments = directive_.Arguments();
    switch (rule.harm) {
      case Harm::kRunsProgram:
      case Harm::kTakesOver:
        return Refuse(rule);
      case Harm::kRetired:
        if (directive_.skippedIfUnknown) return std::nullopt;
        return Refuse(rule, "; put it behind \"setenv opt\" or leave it out");
      case Harm::kNamesFile:
        // Without a file OpenVPN asks (credentials) or stops; "[inline]" names OpenVPN's own
        // folder, which only administrators can write, and is read only by the key options.
        if (arguments.empty() || (rule.inlineBlock && arguments[0] == kInlineArgument)) return std::nullopt;
        return Refuse(rule, rule.inlineBlock ? fmt::format("; only the inline block <{}> is accepted", rule.name)
                                             : std::string());
      case Harm::kNone:
        break;
    }
    // "setenv PATH x" gets this far because its row is harmless; Variable then returns the class
    // that refuses it.
    if (rule.arguments == nullptr) return std::nullopt;
    if (auto harm = rule.arguments(arguments)) return Refuse(HarmText(harm->harm), harm->reason);
    return std::nullopt;
  }

  Verdict Refuse(const OptionRule& rule, std::string_view more = {}) const {
    return Refuse(HarmText(rule.harm), fmt::format("{}{}", rule.reason, more));
  }

  Verdict Refuse(std::string_view harm, std::string reason) const {
    const std::string name = Shown(directive_.Name());
    return ProfileRefusal{directive_.line, directive_.BehindSetenvOpt() ? "setenv opt " + name : name,
                          std::string(harm), std::move(reason)};
  }

  // Not owned: the directive must outlive its Judge, which is used here only as a temporary.
  const Directive& directive_;
};

}  // namespace

std::string ProfileRefusal::LogText() const {
  // An empty directive marks a profile that could not be read. The log then leaves out the class,
  // while ToJson still gives it.
  if (directive.empty()) return fmt::format("line {}: {}", line, reason);
  return fmt::format("line {}: \"{}\" {}: {}", line, directive, harm, reason);
}

qc::helpers::Json ProfileRefusal::ToJson() const {
  // Keys in ascending order, as every map of an answer.
  return {{"class", harm}, {"directive", directive}, {"line", line}, {"reason", reason}};
}

std::optional<ProfileRefusal> CheckProfile(std::string_view profile) {
  auto directives = qc::helpers::openvpn::ReadProfile(profile);
  if (!directives) {
    return ProfileRefusal{directives.error().line, "", std::string(kUnreadable), directives.error().text};
  }
  for (const Directive& directive : *directives) {
    if (Verdict verdict = Judge(directive)()) return verdict;
  }
  return std::nullopt;
}

}  // namespace qcs::modules
