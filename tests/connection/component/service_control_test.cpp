// The -service verbs against a recording fake systemctl and a temporary unit folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "connection/support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

using namespace qc::testing;

namespace {

// Fixture that runs the executable in a child process, with environment variables pointing it at a
// fake systemctl and a unit folder under dir_. The tests then check the traces it leaves: the
// journal of systemctl calls, the unit file and the log of the latest run.
class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "units");
    std::ofstream fake(systemctl_);
    // The arguments are journaled before the failure check, so a call made to fail is recorded
    // too. is-active exits 3, systemctl's code for a unit that is not active, so a wait for the
    // stop can end at its first poll.
    fake << "#!/bin/sh\necho \"$*\" >> '" << journal_ << "'\n"
         << "if [ -n \"$FAIL_ON\" ] && [ \"$1\" = \"$FAIL_ON\" ]; then echo \"Failed to $1: boom\" >&2; exit 1; fi\n"
         << "if [ \"$1\" = is-active ]; then exit 3; fi\nexit 0\n";
    // Closing flushes the script and gives up the write handle; Linux refuses to execute a file
    // that is still open for writing.
    fake.close();
    ::chmod(systemctl_.c_str(), 0755);
  }

  // Runs the executable with one verb; returns its exit code and keeps its log.
  int RunVerb(const std::string& verb, const std::string& fail_on = "") {
    auto env = ServiceTestEnv(dir_.str());
    env["QUELVAR_SYSTEMCTL"] = systemctl_;
    env["QUELVAR_SYSTEMD_UNIT_DIR"] = (dir_.path() / "units").string();
    if (!fail_on.empty()) env["FAIL_ON"] = fail_on;
    ServiceProcess p({.args = {"-service", verb}, .env = env});
    EXPECT_TRUE(p.Start());
    auto code = p.WaitExit(std::chrono::seconds(20));
    log_ = p.Log();
    // A run that outlasts the 20 seconds has no exit code and becomes -1, which fails the checks
    // for 0.
    return code.value_or(-1);
  }

  std::string Journal() const { return ReadFile(journal_); }
  std::string UnitFile() const { return ReadFile((dir_.path() / "units/quelvar-connect-service.service").string()); }

  // Must stay ahead of systemctl_ and journal_: members are initialized in declaration order, and
  // both paths are built from dir_.
  TempDir dir_;
  std::string systemctl_ = (dir_.path() / "systemctl").string();
  std::string journal_ = (dir_.path() / "journal").string();
  std::string log_;
};

}  // namespace

TEST_F(ServiceControl, InstallWritesANotifyUnitAndEnablesIt) {
  EXPECT_EQ(RunVerb("install"), 0);
  EXPECT_EQ(log_.find("99003"), std::string::npos) << log_;
  std::string unit = UnitFile();
  EXPECT_NE(unit.find("Description=Quelvar Connect Interactive Service\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=always\nRestartSec=0\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=" + ServiceExecutable() + "\n"), std::string::npos);
  // Comparing the whole journal fixes the order, reload before enable, and rules out further
  // calls.
  EXPECT_EQ(Journal(), "daemon-reload\nenable quelvar-connect-service\n");
}

TEST_F(ServiceControl, VerbFailuresAreLoggedWithTheirTextsAndExitZero) {
  struct Case {
    std::string verb;
    bool installed_before;
    std::string fail_on;
    std::string message;
  };
  const std::string prefix = "[ERROR] -*- 99003 -*- service control errorFailed to ";
  for (const Case& c : std::vector<Case>{
           {"bogus", false, "", "bogus quelvar-connect-service: Unknown action bogus\n"},
           {"install", true, "", "install quelvar-connect-service: service quelvar-connect-service already exists\n"},
           {"uninstall", false, "", "uninstall quelvar-connect-service: service quelvar-connect-service is not installed\n"},
           {"start", false, "start", "start quelvar-connect-service: exit status 1: Failed to start: boom\n"},
           {"stop", false, "stop", "stop quelvar-connect-service: exit status 1: Failed to stop: boom\n"},
       }) {
    // The cases share one fixture, so a unit left by the case before is cleared first; remove
    // accepts a missing file.
    std::filesystem::remove(dir_.path() / "units/quelvar-connect-service.service");
    if (c.installed_before) std::ofstream(dir_.path() / "units/quelvar-connect-service.service") << "[Unit]\n";
    std::string unit_before = UnitFile();
    // A failed verb exits 0 as well, so the log is where the failure has to show.
    EXPECT_EQ(RunVerb(c.verb, c.fail_on), 0) << c.verb;
    EXPECT_NE(log_.find(prefix + c.message), std::string::npos) << c.verb << "\n" << log_;
    EXPECT_EQ(UnitFile(), unit_before) << c.verb << ": a failed verb changes nothing";
    EXPECT_EQ(log_.find("Server is starting"), std::string::npos) << "a verb never serves";
  }
}

// The journal appends across the three runs, so the expected text is their calls in sequence. The
// fake reports the unit inactive at once, hence the single is-active between stop and start.
TEST_F(ServiceControl, UninstallRemovesTheUnitAndRestartStopsThenStarts) {
  ASSERT_EQ(RunVerb("install"), 0);
  ASSERT_EQ(RunVerb("restart"), 0);
  ASSERT_EQ(RunVerb("uninstall"), 0);
  EXPECT_EQ(log_.find("99003"), std::string::npos) << log_;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "units/quelvar-connect-service.service"));
  EXPECT_EQ(Journal(),
            "daemon-reload\nenable quelvar-connect-service\n"
            "stop quelvar-connect-service\nis-active --quiet quelvar-connect-service\nstart quelvar-connect-service\n"
            "disable quelvar-connect-service\ndaemon-reload\n");
}

TEST_F(ServiceControl, FailedEnableLeavesNothingInstalled) {
  // enable is the second of install's two systemctl calls, so the failure comes late and the unit
  // file must be gone again afterwards.
  EXPECT_EQ(RunVerb("install", "enable"), 0);
  EXPECT_NE(log_.find("99003 -*- service control errorFailed to install quelvar-connect-service: exit status 1"),
            std::string::npos)
      << log_;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "units/quelvar-connect-service.service"));
}
