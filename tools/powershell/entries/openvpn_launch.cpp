// The OpenVPN launch: the stand-in turns into ./openvpn.exe, so standard input (the token) and
// output (the connection log) reach OpenVPN directly and a kill by name finds it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/constants/commands.h"
#include "common/platform/native_path.h"
#include "entries/entries.h"
#include "powershell_text.h"

namespace qc::standin {

namespace {

constexpr std::string_view Placeholder = "{}";

// The program and arguments of a launch command, or nullopt when the command does not have the
// shape of the shared format: the same words, with a bare word for the program and a quoted
// path wherever the format quotes a place.
std::optional<std::vector<std::string>> ParseLaunch(std::string_view command) {
  static const auto format = SplitWords(qc::commands::ConnectFormat);
  auto words = SplitWords(command);
  if (!format || !words || words->size() != format->size()) return std::nullopt;
  std::vector<std::string> argv;
  for (size_t i = 0; i < words->size(); ++i) {
    const Word& expected = (*format)[i];
    const Word& actual = (*words)[i];
    if (expected.quoted != actual.quoted) return std::nullopt;
    if (expected.text != Placeholder) {
      if (actual.text != expected.text) return std::nullopt;
      argv.push_back(actual.text);
    } else {
      argv.push_back(actual.quoted ? platform::NativePath(actual.text) : actual.text);
    }
  }
  if (argv.empty() || argv.front() != qc::commands::OpenVPNExe) return std::nullopt;
  return argv;
}

}  // namespace

bool IsOpenVPNLaunch(std::string_view command) { return ParseLaunch(command).has_value(); }

int ExecOpenVPN(std::string_view command) {
  auto argv = ParseLaunch(command);
  if (!argv) return 1;
  std::vector<char*> raw;
  for (auto& arg : *argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(raw.front(), raw.data());
  std::fprintf(stderr, "powershell.exe: cannot run %s: %s\n", raw.front(), std::strerror(errno));
  return 1;
}

}  // namespace qc::standin
