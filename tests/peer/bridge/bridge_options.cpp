/*
 * Turns the command line into a BridgeOptions by walking the arguments as pairs of flag and value.
 * Flags with text values are matched first; the rest go through one range-checked number parser
 * before their name is matched. The first problem ends the parse with an error.
 */
#include "bridge_options.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace qc::peer {
namespace {

Result<long> parseNumber(std::string_view flag, std::string_view text, long low, long high) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x". An
  // empty text fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return Fail(fmt::format("{} wants a number from {} to {}, got \"{}\"", flag, low, high, text));
  }
  return value;
}

}  // namespace

Result<BridgeOptions> ParseBridgeOptions(int argc, char** argv) {
  BridgeOptions options;
  bool have_proto = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Fail(fmt::format("{} needs a value", flag));
    std::string_view value = argv[++i];
    if (flag == "--proto") {
      if (value != "udp" && value != "tcp") return Fail("--proto is udp or tcp");
      options.tcp = value == "tcp";
      have_proto = true;
    } else if (flag == "--server-pidfile") {
      options.server_pidfile = std::string(value);
    } else {
      // Ports stop at 65535, so the uint16_t casts below lose nothing, and --owner also admits 0,
      // its value for no owner.
      long low = flag == "--owner" ? 0 : 1;
      long high = flag == "--owner" ? 0x3fffffff : flag == "--max-seconds" ? 86400 : 65535;
      auto number = parseNumber(flag, value, low, high);
      if (!number) return Fail(number.error());
      if (flag == "--listen-port") {
        options.listen_port = static_cast<uint16_t>(*number);
      } else if (flag == "--inner-port") {
        options.inner_port = static_cast<uint16_t>(*number);
      } else if (flag == "--owner") {
        options.owner = static_cast<pid_t>(*number);
      } else if (flag == "--max-seconds") {
        options.max_seconds = static_cast<int>(*number);
      } else {
        return Fail(fmt::format("unknown option {}", flag));
      }
    }
  }
  // The parser refuses port 0, so 0 here means the flag was absent. The tcp field has no such
  // spare value, hence have_proto.
  if (!have_proto || options.listen_port == 0) return Fail("--proto and --listen-port are required");
  return options;
}

}  // namespace qc::peer
