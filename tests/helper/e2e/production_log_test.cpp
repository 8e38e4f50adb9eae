// The production build of the helper service writes its entries to "helper.log" in the logged-on
// user's roaming folder, in every role.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "helper/support/installed_services.h"
#include "support/http_client.h"

using namespace qc::testing;
namespace fs = std::filesystem;

namespace {

// QUELVAR_PRODUCTION_RUNTIME names the folder when it is set and not empty. An empty value counts
// as unset, so the path then falls back to the build-production folder of the source tree.
std::string ProductionHelper() {
  if (const char* dir = std::getenv("QUELVAR_PRODUCTION_RUNTIME"); dir && *dir)
    return std::string(dir) + "/quelvar-helper-service";
  return std::string(QUELVAR_SOURCE_DIR) + "/build-production/runtime/quelvar-helper-service";
}

// helper.log under the drive root, for whichever user the console-user query named.
std::optional<std::string> FindHelperLog(const std::string& root) {
  std::error_code ec;
  // With an error_code a missing Users folder ends the loop instead of throwing, and the caller
  // gets nullopt. The first profile holding a log wins.
  for (fs::directory_iterator it(fs::path(root) / "drives/C/Users", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path log = it->path() / "AppData/Roaming/Quelvar Connect/helper.log";
    if (fs::exists(log)) return log.string();
  }
  return std::nullopt;
}

}  // namespace

TEST(HelperProductionLog, EntriesGoToHelperLogInEveryRole) {
  const std::string executable = ProductionHelper();
  if (::access(executable.c_str(), X_OK) != 0) GTEST_SKIP() << "no production build at " << executable;
  InstalledServices machine;
  MakeConsoleUserProfile(machine.root());

  // The verb run is waited for, so its entries are written before the file is read. It ends with 0
  // although the action is unknown; only the log tells of the failure.
  ServiceProcess verb({.executable = executable, .args = {"-service", "bogus"}, .env = machine.env(),
                       .working_dir = machine.root()});
  ASSERT_TRUE(verb.Start());
  EXPECT_EQ(verb.WaitExit(), 0);
  // "-*-" parts the fields of an entry, so none of it here means that no entry went to standard
  // error.
  EXPECT_EQ(verb.Log().find("-*-"), std::string::npos) << "entries on standard error: " << verb.Log();

  ServiceProcess served({.executable = executable, .env = machine.env(), .working_dir = machine.root()});
  ASSERT_TRUE(served.Start());
  ASSERT_TRUE(served.WaitForPort(kHelperPort));
  auto welcome = Request("GET", "127.0.0.1", kHelperPort, "/");
  ASSERT_TRUE(welcome) << welcome.error().text;
  EXPECT_EQ(welcome->status, 200);  // the test runs as root, whom the caller check lets in
  // Stopped before the file is read, so that what the service writes up to its end can be in it.
  served.Signal(SIGTERM);
  EXPECT_EQ(served.WaitExit(), 0);

  auto log = FindHelperLog(machine.root());
  ASSERT_TRUE(log) << "no helper.log under " << machine.root();
  const std::string text = ReadFile(*log);
  // Each text is searched from the start, so the order of entries is not checked. The "bogus" one
  // stems from the verb run, since only that run was given the word.
  for (std::string entry : {"-*- [INFO] -*- %code% -*- Running on production mode\n",
                            "-*- [INFO] -*- %code% -*- Update URL: ",
                            "-*- [ERROR] -*- %code% -*- Failed to bogus quelvar-helper-service: Unknown action bogus\n",
                            "-*- [INFO] -*- 100000 -*- Welcome to Helper Service(4.0.0)\n"}) {
    EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << text;
  }
}
