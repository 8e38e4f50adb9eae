// The DNS flush and interface metric commands on Linux.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/platform/process.h"
#include "entries/entries.h"

namespace qc::standin {

namespace {
// The services give the flush 5 seconds; stay well inside that.
constexpr auto FlushLimit = std::chrono::seconds(4);

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? std::string("no message") : line;
}
}  // namespace

int FlushResolverCache() {
  platform::ProcessOptions options;
  options.program = "resolvectl";
  options.args = {"flush-caches"};
  auto process = platform::Process::Start(options);
  if (!process) {
    std::fprintf(stderr, "powershell.exe: no resolver cache to flush on this machine (%s)\n",
                 process.error().text.c_str());
    return 0;
  }
  auto outcome = process->WaitUntil(platform::Process::Clock::now() + FlushLimit);
  std::string problem;
  if (!outcome) problem = outcome.error().text;
  else if (!outcome->has_value()) problem = "no answer within the time limit";
  else if (!(*outcome)->Success()) problem = (*outcome)->Text() + ": " + FirstLine(process->StandardError());
  if (!problem.empty()) {
    // A machine without a caching resolver is not an error for the services.
    std::fprintf(stderr, "powershell.exe: resolvectl flush-caches failed (%s); DNS cache left as it is\n",
                 problem.c_str());
    return 0;
  }
  std::printf("Successfully flushed the DNS Resolver Cache.\n");
  return 0;
}

int ReportNoInterfaceMetrics(std::string_view what) {
  std::fprintf(stderr, "powershell.exe: %.*s: Linux has no interface metric equivalent; nothing changed\n",
               static_cast<int>(what.size()), what.data());
  return 0;
}

}  // namespace qc::standin
