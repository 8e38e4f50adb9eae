#include "helper/modules/diagnostic/profile_redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/helpers/openvpn_profile.h"

namespace qch::modules {

namespace {

using qc::helpers::openvpn::Directive;

constexpr std::string_view Redacted = "[redacted]";

// Blocks whose content is a key or a password.
constexpr std::array<std::string_view, 9> SecretBlocks = {
    "key",    "tls-auth", "tls-crypt",      "tls-crypt-v2",         "secret",
    "pkcs12", "auth-user-pass", "http-proxy-user-pass", "auth-gen-token-secret"};

// Lines whose arguments from the given one on are a secret: session tokens, and proxy headers,
// which often carry a proxy's credentials.
struct SecretLine {
  std::string_view option;
  std::string_view firstWord;  // empty: any
  std::size_t keptArguments;
};
constexpr std::array<SecretLine, 3> SecretLines = {{{"auth-token", "", 0},
                                                    {"auth-token-user", "", 0},
                                                    {"http-proxy-option", "CUSTOM-HEADER", 2}}};

// A word as it stands when nothing in it is special to OpenVPN's reader, else in double quotes
// with its backslashes and double quotes escaped.
std::string AsOneWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_of(" \t\v\f\r\"'\\#;") == std::string_view::npos &&
                     std::ranges::none_of(word, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (plain) return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

bool IsSecretBlock(std::string_view tag) { return std::ranges::find(SecretBlocks, tag) != SecretBlocks.end(); }

const SecretLine* FindSecretLine(const Directive& directive) {
  for (const SecretLine& line : SecretLines) {
    const auto arguments = directive.Arguments();
    if (directive.Name() != line.option || arguments.size() <= line.keptArguments) continue;
    if (line.firstWord.empty() || arguments[0] == line.firstWord) return &line;
  }
  return nullptr;
}

struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

class Redactor {
 public:
  explicit Redactor(std::string_view profile) : profile_(profile) {}

  void Visit(const std::vector<Directive>& directives) {
    for (const Directive& directive : directives) {
      if (directive.block) {
        if (IsSecretBlock(directive.Name()) && directive.block->begin < directive.block->end) {
          replacements_.push_back({directive.block->begin, directive.block->end, std::string(Redacted) + "\n"});
        }
        Visit(directive.inner);
      } else if (const SecretLine* secret = FindSecretLine(directive)) {
        replacements_.push_back({directive.lineBegin, directive.lineEnd, LineWithout(directive, *secret)});
      }
    }
  }

  std::string Result() const {
    std::string out;
    std::size_t at = 0;
    for (const Replacement& replacement : replacements_) {  // in the order of the text
      out.append(profile_.substr(at, replacement.begin - at));
      out += replacement.text;
      at = replacement.end;
    }
    out.append(profile_.substr(at));
    return out;
  }

 private:
  // The line rebuilt from its words: the option and the arguments that are no secret, each
  // written so that it reads back as the same one word.
  std::string LineWithout(const Directive& directive, const SecretLine& secret) const {
    const std::string option = (directive.BehindSetenvOpt() ? "setenv opt " : "") + directive.Name();
    std::string line = option;
    for (std::size_t i = 0; i < secret.keptArguments; ++i) line += " " + AsOneWord(directive.Arguments()[i]);
    line += fmt::format(" {}", Redacted);
    // Quoting can lengthen the line past what a reader takes; then nothing but the option stays.
    if (line.size() + 1 > qc::helpers::openvpn::kMaxLineBytes) line = fmt::format("{} {}", option, Redacted);
    if (profile_.substr(directive.lineBegin, directive.lineEnd - directive.lineBegin).ends_with('\r')) line += '\r';
    return line;
  }

  std::string_view profile_;
  std::vector<Replacement> replacements_;
};

}  // namespace

qc::Result<std::string> RedactProfile(std::string_view profile) {
  auto directives = qc::helpers::openvpn::ReadProfile(profile);
  if (!directives) {
    return qc::Fail(fmt::format("line {}: {}", directives.error().line, directives.error().text));
  }
  Redactor redactor(profile);
  redactor.Visit(*directives);
  return redactor.Result();
}

}  // namespace qch::modules
