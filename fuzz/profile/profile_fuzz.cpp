// A posted OpenVPN profile, read as OpenVPN reads it, judged by the check in front of the
// privileged OpenVPN, and redacted for the diagnostic bundle. Two properties hold for every input:
// nothing the check accepts runs a program, loads a plug-in or names a file other than as an
// inline block; and nothing of a secret block the reader saw is left after redaction. Both are
// judged against lists of this file, not the option table the check itself uses.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/helpers/openvpn_profile.h"
#include "harness.h"
#include "helper/modules/diagnostic/profile_redaction.h"
#include "service/modules/openvpn/profile_check.h"

namespace {

using qc::fuzz::Violated;
using qc::helpers::openvpn::Directive;

// Options that run a program or load code, whatever their arguments.
const std::set<std::string, std::less<>> kRunsOrLoads = {
    "up", "down", "route-up", "route-pre-down", "ipchange", "client-connect", "client-disconnect",
    "client-crresponse", "learn-address", "auth-user-pass-verify", "tls-verify", "tls-crypt-v2-verify",
    "plugin", "iproute", "engine", "providers", "pkcs11-providers", "show-pkcs11-ids", "win-sys"};

// Options whose argument names a file, folder or store; passing only as an inline block, as
// "[inline]", or without a file where OpenVPN then asks.
const std::set<std::string, std::less<>> kNamesFile = {
    "ca", "cert", "key", "dh", "tls-auth", "tls-crypt", "tls-crypt-v2", "secret", "pkcs12", "crl-verify",
    "extra-certs", "auth-user-pass", "http-proxy-user-pass", "auth-gen-token-secret", "askpass", "capath",
    "cd", "chroot", "config", "log", "log-append", "status", "writepid", "tmp-dir", "replay-persist",
    "ifconfig-pool-persist", "client-config-dir", "dev-node", "memstats", "genkey", "tls-export-cert",
    "cryptoapicert"};

// Blocks whose content the bundle must never hold.
const std::set<std::string, std::less<>> kSecretBlocks = {
    "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "secret", "pkcs12", "auth-user-pass", "http-proxy-user-pass",
    "auth-gen-token-secret"};

void CheckAccepted(const std::vector<Directive>& directives) {
  for (const Directive& d : directives) {
    const std::string& name = d.Name();
    if (kRunsOrLoads.contains(name)) Violated("the check accepted an option that runs a program: " + name);
    if (kNamesFile.contains(name) && !d.block) {
      const auto arguments = d.Arguments();
      if (!arguments.empty() && arguments[0] != "[inline]")
        Violated("the check accepted an option naming a file on a line: " + name);
    }
    CheckAccepted(d.inner);
  }
}

void CollectSecrets(std::string_view profile, const std::vector<Directive>& directives,
                    std::vector<std::string_view>& secrets, std::vector<std::pair<size_t, size_t>>& spans) {
  for (const Directive& d : directives) {
    if (d.block && kSecretBlocks.contains(d.Name())) {
      secrets.push_back(profile.substr(d.block->begin, d.block->end - d.block->begin));
      spans.emplace_back(d.block->begin, d.block->end);
    }
    CollectSecrets(profile, d.inner, secrets, spans);
  }
}

bool InsideSpans(size_t at, size_t length, const std::vector<std::pair<size_t, size_t>>& spans) {
  for (auto [begin, end] : spans)
    if (at >= begin && at + length <= end) return true;
  return false;
}

// Each line of a secret block long enough to mean something, that the profile holds nowhere but
// in secret blocks, must be gone from the redacted text.
void CheckRedacted(std::string_view profile, const std::vector<Directive>& directives, std::string_view redacted) {
  std::vector<std::string_view> secrets;
  std::vector<std::pair<size_t, size_t>> spans;
  CollectSecrets(profile, directives, secrets, spans);
  for (std::string_view secret : secrets) {
    size_t start = 0;
    while (start < secret.size()) {
      size_t end = secret.find('\n', start);
      if (end == std::string_view::npos) end = secret.size();
      std::string_view line = secret.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      start = end + 1;
      if (line.size() < 8 || std::string_view("[redacted]").find(line) != std::string_view::npos) continue;
      bool elsewhere = false;
      for (size_t at = profile.find(line); at != std::string_view::npos; at = profile.find(line, at + 1)) {
        if (!InsideSpans(at, line.size(), spans)) {
          elsewhere = true;
          break;
        }
      }
      if (!elsewhere && redacted.find(line) != std::string_view::npos)
        Violated("a line of a secret block is left after redaction: " + std::string(line));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view profile(reinterpret_cast<const char*>(data), size);
  auto directives = qc::helpers::openvpn::ReadProfile(profile);
  auto refusal = qcs::modules::CheckProfile(profile);
  if (!directives) {
    if (!refusal) Violated("the check accepted a profile the reader cannot read");
  } else if (!refusal) {
    CheckAccepted(*directives);
  } else {
    (void)refusal->LogText();
    (void)refusal->ToJson().dump();
  }

  auto redacted = qch::modules::RedactProfile(profile);
  if (redacted.has_value() != directives.has_value()) Violated("redaction and the reader disagree on readability");
  if (redacted) {
    CheckRedacted(profile, *directives, *redacted);
    // What the bundle holds must read as a profile again.
    auto again = qc::helpers::openvpn::ReadProfile(*redacted);
    if (!again) Violated("the redacted profile cannot be read: " + again.error().text);
  }
  return 0;
}
