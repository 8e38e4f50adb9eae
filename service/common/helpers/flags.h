#pragma once
// Command-line parsing for the one option both programs take, `-service <verb>`, with the
// conventions of the standard flag package: "-service X", "-service=X", "--service X";
// "-h"/"-help" print the option list (exit 0); an unknown option prints an error and the list (exit 2).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::helpers {

struct ServiceFlag {
  std::string service;            // the verb, empty when absent
  std::optional<int> exit_code;   // set when the process must end right away
  std::string message;            // what to print on standard error before ending
};

// `description` is the option's line in the list, each program's own.
ServiceFlag ParseServiceFlag(const std::vector<std::string>& args /* without argv[0] */,
                             const std::string& program_name,
                             std::string_view description = "Control the system modules.");

}  // namespace qc::helpers
