/*
 * Reads the arguments left to right until the first one that isn't an option, and gathers the verb
 * or an early-exit result. Arguments after the stopping point are ignored without an error.
 * Nothing is printed and the process isn't ended here; the caller acts on the exit code and
 * message.
 */
#include "common/helpers/flags.h"

namespace qc::helpers {

namespace {
std::string Usage(const std::string& program, std::string_view description) {
  return "Usage of " + program + ":\n  -service string\n    \t" + std::string(description) + "\n";
}
}  // namespace

ServiceFlag ParseServiceFlag(const std::vector<std::string>& args, const std::string& program_name,
                             std::string_view description) {
  ServiceFlag result;
  // An earlier -service value stays in the result, so exit_code must be checked before service.
  auto fail = [&](const std::string& why) {
    result.exit_code = 2;
    result.message = why + "\n" + Usage(program_name, description);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      // Splits at the first '=': "-service=a=b" gives the value "a=b".
      name.resize(eq);
    }
    if (name == "service") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -service");
        // Takes the next argument whatever it looks like: "-service -h" sets the verb to "-h".
        value = args[++i];
      }
      result.service = *value;
      continue;
    }
    if (name == "h" || name == "help") {
      result.exit_code = 0;
      result.message = Usage(program_name, description);
      return result;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return result;
}

}  // namespace qc::helpers
