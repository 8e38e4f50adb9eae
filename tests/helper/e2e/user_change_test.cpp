// A change of the logged-on user, end to end: the connection service's user watch asks the helper
// service to restart it, and the new process takes the new user as its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "connection/support/seat_file.h"
#include "helper/support/installed_services.h"
#include "support/http_client.h"

using namespace qc::testing;
using namespace std::chrono_literals;

namespace {

const std::string kConnect = "quelvar-connect-service";

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(UserChange, AliceToBobEndsInOneNewConnectionServiceThatStaysSilent) {
  TempDir seat;
  const std::string utmp = seat.str() + "/utmp";
  ASSERT_TRUE(WriteSeatUsers(utmp, {"alice"}));
  InstalledServices machine({{"QUELVAR_UTMP_FILE", utmp}});
  ASSERT_TRUE(machine.StartHelper()) << machine.helper().Log();
  ASSERT_TRUE(machine.ConnectVerb("install"));
  ASSERT_TRUE(machine.ConnectVerb("start"));
  ASSERT_TRUE(ConnectServiceAnswers()) << machine.UnitOutput(kConnect);
  auto first = machine.UnitPid(kConnect);
  ASSERT_TRUE(first);

  // The watch reads its reference user as the process starts; on a busy machine that read may come
  // after the port is open, and bob must not be what it reads.
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(WriteSeatUsers(utmp, {"bob"}));
  // One pass is 5 s plus two queries.
  std::optional<pid_t> second;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    second = machine.UnitPid(kConnect);
    if (second && *second != *first) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(second && *second != *first) << machine.helper().Log() << machine.UnitOutput(kConnect);
  ASSERT_TRUE(ConnectServiceAnswers()) << machine.UnitOutput(kConnect);

  // Two more passes of the new process's watch: bob is its user now, so nothing more happens.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(machine.UnitPid(kConnect), second);
  EXPECT_EQ(Count(machine.helper().Log(), "-*- 100001 -*- services restarted\n"), 1u) << machine.helper().Log();
  auto journal = machine.Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), machine.ConnectServiceFolder() + "\tstart " + kConnect), 2);
  // The helper was known to the service manager, so the connection service never installed it.
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                          [](const std::string& line) { return line.ends_with("start quelvar-helper-service"); }),
            0);
  EXPECT_NE(machine.UnitOutput(kConnect).find("Helper service is running"), std::string::npos);
}
