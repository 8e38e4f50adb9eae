// The installer run: the stand-in turns into the installer at the mapped path and hands it the
// three arguments as PowerShell would: "/S", "/D=<folder>" (the quotes gone) and "--updated".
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

namespace qc::standin {

namespace {

struct InstallerRun {
  std::string program;  // the Windows path
  std::string folder;
};

// The two values where the shared format has "{}", or nullopt when the rest differs or a value
// holds a quote (PowerShell would read that differently).
std::optional<InstallerRun> ParseInstallerRun(std::string_view command) {
  const std::string_view format = qc::commands::InstallerFormat;
  const size_t first = format.find("{}"), second = format.find("{}", first + 2);
  const std::string_view head = format.substr(0, first), middle = format.substr(first + 2, second - first - 2),
                         tail = format.substr(second + 2);
  if (!command.starts_with(head) || !command.ends_with(tail) || command.size() < head.size() + tail.size())
    return std::nullopt;
  const std::string_view inner = command.substr(head.size(), command.size() - head.size() - tail.size());
  const size_t cut = inner.find(middle);
  if (cut == std::string_view::npos) return std::nullopt;
  InstallerRun run{std::string(inner.substr(0, cut)), std::string(inner.substr(cut + middle.size()))};
  if (run.program.empty() || run.program.find('"') != std::string::npos || run.folder.find('"') != std::string::npos)
    return std::nullopt;
  return run;
}

}  // namespace

bool IsInstallerRun(std::string_view command) { return ParseInstallerRun(command).has_value(); }

int ExecInstaller(std::string_view command) {
  auto run = ParseInstallerRun(command);
  if (!run) return 1;
  std::string program = platform::NativePath(run->program);
  std::string silent = "/S", folder = "/D=" + run->folder, updated = "--updated";
  char* argv[] = {program.data(), silent.data(), folder.data(), updated.data(), nullptr};
  std::fflush(nullptr);
  ::execv(argv[0], argv);
  std::fprintf(stderr, "powershell.exe: cannot run %s: %s\n", run->program.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace qc::standin
