// The production build of the connection service: its entries go to the rotating file in the
// logged-on user's roaming folder (none to standard error), and it works from its own folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connection/support/running_service.h"
#include "connection/support/service_process.h"
#include "support/temp_dir.h"

using namespace qc::testing;
namespace fs = std::filesystem;

namespace {

// ./test builds it beside the other build folders; QUELVAR_PRODUCTION_RUNTIME points elsewhere.
std::string ProductionExecutable() {
  if (const char* dir = std::getenv("QUELVAR_PRODUCTION_RUNTIME"); dir && *dir)
    return std::string(dir) + "/quelvar-connect-service";
  return std::string(QUELVAR_SOURCE_DIR) + "/build-production/runtime/quelvar-connect-service";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

unsigned Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class ProductionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(executable_.c_str(), X_OK) != 0)
      GTEST_SKIP() << "no production build at " << executable_
                   << " (./test builds it; QUELVAR_PRODUCTION_RUNTIME names another runtime folder)";
    env_ = ServiceTestEnv(root_.str());
    MakeConsoleUserProfile(root_.str());
    fs::create_directories(root_.path() / "units");
    env_["QUELVAR_SYSTEMD_UNIT_DIR"] = (root_.path() / "units").string();
  }

  ServiceProcess::Options Options(std::vector<std::string> args = {}) {
    // Started from a folder of its own: production must move to the executable's folder.
    return {.executable = executable_, .args = std::move(args), .env = env_, .working_dir = root_.str()};
  }

  // The service.log the service made under the drive root; the user is whoever the console-user
  // query named, so it is read back from the path.
  struct LogFile {
    std::string native;
    std::string windows;
  };
  std::optional<LogFile> FindLog() const {
    std::error_code ec;
    for (fs::directory_iterator it(root_.path() / "drives/C/Users", ec), end; !ec && it != end; it.increment(ec)) {
      fs::path log = it->path() / "AppData/Roaming/Quelvar Connect/service.log";
      if (fs::exists(log)) {
        std::string user = it->path().filename().string();
        return LogFile{log.string(), "C:\\Users\\" + user + "\\AppData\\Roaming\\Quelvar Connect\\service.log"};
      }
    }
    return std::nullopt;
  }

  // Entries a running service wrote may wait a moment in memory before they reach the file.
  bool WaitForEntry(const std::string& path, const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      if (ReadFile(path).find(text) != std::string::npos) return true;
      usleep(20'000);
    }
    return false;
  }

  const std::string executable_ = ProductionExecutable();
  TempDir root_;
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(ProductionLog, ServingLogsIntoTheUsersFileFromTheExecutablesFolder) {
  ServiceProcess p(Options());
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.WaitForPort(kServicePort)) << p.Output() << p.Log();

  fs::path cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", p.pid()));
  EXPECT_EQ(cwd, fs::canonical(fs::path(executable_).parent_path()));

  auto log = FindLog();
  ASSERT_TRUE(log) << p.Output();
  ASSERT_TRUE(WaitForEntry(log->native, "Server is starting at 127.0.0.1:49203\n")) << ReadFile(log->native);
  const std::string content = ReadFile(log->native);
  const std::string location = " -*- [INFO] -*- %code% -*- Log file location : " + log->windows + "\n";
  const std::string mode = " -*- [WARNING] -*- ----- -*- Running on production mode\n";
  ASSERT_NE(content.find(location), std::string::npos) << content;
  EXPECT_EQ(content.find(location), 19u) << "the location is the first entry";
  EXPECT_GT(content.find(mode), content.find(location)) << content;

  // The roaming folder did not exist yet: it was made below the profile, before the first entry.
  EXPECT_EQ(p.Output().find("Error opening file"), std::string::npos) << p.Output();

  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitExit(std::chrono::seconds(15)), 0);
  // Read at once: what the last moments logged must not have stayed in memory.
  EXPECT_NE(ReadFile(log->native).find(" -*- [WARNING] -*- ----- -*- I'm Stopping!\n"), std::string::npos)
      << ReadFile(log->native);
  EXPECT_EQ(p.Log().find(" -*- "), std::string::npos) << "log lines on standard error:\n" << p.Log();
}

TEST_F(ProductionLog, ControlVerbsWriteTheirEntriesIntoTheFile) {
  env_["QUELVAR_SYSTEMCTL"] = "/bin/false";
  ServiceProcess bogus(Options({"-service", "bogus"}));
  ASSERT_TRUE(bogus.Start());
  ASSERT_EQ(bogus.WaitExit(std::chrono::seconds(20)), 0);
  auto log = FindLog();
  ASSERT_TRUE(log) << bogus.Output();
  std::string content = ReadFile(log->native);
  EXPECT_NE(content.find(" -*- [INFO] -*- %code% -*- Log file location : " + log->windows + "\n"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find(" -*- [WARNING] -*- ----- -*- Running on production mode\n"), std::string::npos);
  EXPECT_TRUE(content.ends_with(" -*- [ERROR] -*- 99003 -*- service control errorFailed to bogus "
                                "quelvar-connect-service: Unknown action bogus\n"))
      << content;
  EXPECT_EQ(bogus.Log().find(" -*- "), std::string::npos) << bogus.Log();

  // A verb that succeeds logs no error, so nothing forces its entries out before the process
  // ends; they are in the file all the same, after the first run's.
  env_["QUELVAR_SYSTEMCTL"] = "/bin/true";
  ServiceProcess install(Options({"-service", "install"}));
  ASSERT_TRUE(install.Start());
  ASSERT_EQ(install.WaitExit(std::chrono::seconds(20)), 0);
  std::string after = ReadFile(log->native);
  ASSERT_TRUE(after.starts_with(content)) << after;
  const std::string added = after.substr(content.size());
  EXPECT_EQ(Count(added, "Log file location : " + log->windows + "\n"), 1u) << added;
  EXPECT_EQ(Count(added, "[WARNING] -*- ----- -*- Running on production mode\n"), 1u) << added;
  EXPECT_EQ(added.find("[ERROR]"), std::string::npos) << added;
  EXPECT_EQ(install.Output().find("Error opening file"), std::string::npos) << install.Output();
  // The file existed this time, so the set-up opened it to everyone.
  EXPECT_EQ(Mode(log->native), 0666u);
  EXPECT_EQ(install.Log().find(" -*- "), std::string::npos) << install.Log();
}
