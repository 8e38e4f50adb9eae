#pragma once
// The commands the stand-in accepts: each entry recognises one command text of
// constants/commands.h and does the Linux equivalent.
#include <functional>
#include <string_view>
#include <vector>

namespace qc::standin {

struct CommandEntry {
  std::string_view name;                                // shown in messages
  std::function<bool(std::string_view command)> matches;
  std::function<int(std::string_view command)> run;     // returns the exit status
};

std::vector<CommandEntry> BuildCommandTable();
const CommandEntry* FindCommand(const std::vector<CommandEntry>& table, std::string_view command);

}  // namespace qc::standin
