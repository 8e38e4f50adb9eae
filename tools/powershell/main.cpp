// powershell.exe for Linux: runs `powershell.exe /c "<command>"` for exactly the command texts
// the services send, doing the Linux equivalent of each.
#include <cstdio>
#include <string>
#include <string_view>

#include "command_table.h"

namespace {

bool IsCommandSwitch(std::string_view arg) {
  std::string lower;
  for (char c : arg) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "/c" || lower == "-c" || lower == "-command" || lower == "/command";
}

// Diagnostics stay on one line whatever the command holds.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !IsCommandSwitch(argv[1])) {
    std::fprintf(stderr, "powershell.exe: usage: powershell.exe /c \"<command>\"\n");
    return 1;
  }
  // Like PowerShell, the words after the switch form the command, joined by spaces.
  std::string command = argv[2];
  for (int i = 3; i < argc; ++i) command.append(" ").append(argv[i]);

  auto table = qc::standin::BuildCommandTable();
  if (const auto* entry = qc::standin::FindCommand(table, command)) return entry->run(command);
  std::fprintf(stderr, "powershell.exe: this stand-in does not know the command: %s\n", OneLine(command).c_str());
  return 1;
}
