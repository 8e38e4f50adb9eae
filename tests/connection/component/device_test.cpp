// The device description against the scripted powershell.exe and a machine id of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/system_info.h"
#include "service/modules/device/device.h"
#include "service/modules/network/network.h"
#include "support/fake_powershell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace qc::testing;
namespace cmd = qc::commands;

namespace {

using Entry = LogEntry;

// Binary mode keeps line breaks as they are. A file that cannot be opened gives an empty string.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the fallback should find, read from sysfs rather than through the code under test: the
// first interface by index that is up and has a non-zero hardware address.
std::string FirstUpHardwareAddress() {
  std::vector<std::pair<int, std::filesystem::path>> links;
  for (const auto& dir : std::filesystem::directory_iterator("/sys/class/net"))
    links.emplace_back(std::atoi(ReadText(dir.path() / "ifindex").c_str()), dir.path());
  // Pairs compare by their first member, so this orders the interfaces by index, as numbers: 2
  // comes before 10.
  std::sort(links.begin(), links.end());
  for (const auto& [index, dir] : links) {
    // The flags file holds a hexadecimal number with a 0x prefix, which base 16 accepts. Bit 0
    // means the interface is up: 0x1003 has it set, 0x1002 does not.
    unsigned long flags = std::strtoul(ReadText(dir / "flags").c_str(), nullptr, 16);
    std::string address = ReadText(dir / "address");
    // Drops the trailing line feed. If nothing else is in the text, the search returns npos, npos
    // + 1 wraps to 0 and the whole string is erased.
    address.erase(address.find_last_not_of("\n") + 1);
    // An address made up of zeros and colons alone, such as 00:00:00:00:00:00 on the loopback
    // interface, counts as no address.
    if ((flags & 1) && !address.empty() && address.find_first_not_of("0:") != std::string::npos) return address;
  }
  // A machine without a usable interface, as some containers are, gives an empty string, and the
  // tests allow for that.
  return "";
}

qc::Result<std::string> FailingHostName() { return qc::Fail("gethostname: host name unavailable"); }

// Fixture in which the description succeeds by default: a valid machine id file and a good reply
// to each of the three queries. A test then spoils one source and checks what becomes of the rest.
class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it. The id has 32 digits without dashes; the description shows it grouped
    // 8-4-4-4-12.
    std::ofstream(machineId_) << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    ::setenv("QUELVAR_MACHINE_ID_FILE", machineId_.c_str(), 1);
    fake_.On(cmd::WindowsVersion, FakeReply{.stdoutText = "10.0.19045\r\n"});
    // The reply has the shape of a printed table with blank lines around it. Once trimmed, the
    // text after its last CR LF is "Latitude 5420".
    fake_.On(cmd::DeviceModel, FakeReply{.stdoutText = "\r\nModel\r\n-----\r\nLatitude 5420\r\n\r\n"});
    fake_.On(cmd::MacAddress, FakeReply{.stdoutText = "00-15-5D-01-02-03\r\n"});
  }
  void TearDown() override {
    // The lookup and the environment variable belong to the whole process, so both are undone here
    // or later tests would inherit them.
    qc::platform::SetHostNameLookupForTesting(nullptr);
    ::unsetenv("QUELVAR_MACHINE_ID_FILE");
  }

  TempDir dir_;
  std::string machineId_ = (dir_.path() / "machine-id").string();
  FakePowershell fake_;
  LogCapture log_;
};

}  // namespace

TEST_F(Device, DescribesTheMachineFromItsQueries) {
  auto info = qcs::modules::GetDeviceInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text;
  // The mac reply "00-15-5D-01-02-03" comes out with colons and its letter case unchanged, and the
  // version without its line break.
  EXPECT_EQ(*info, (qcs::modules::DeviceInfo{{"device_model", "Latitude 5420"},
                                             {"mac", "00:15:5D:01:02:03"},
                                             {"os_architecture", "amd64"},
                                             {"os_name", "Linux"},
                                             {"os_type", "Linux"},
                                             {"os_version", "10.0.19045"},
                                             {"uuid", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"}}));
  // The queries run silently, in the process's own working folder, version first.
  EXPECT_EQ(fake_.Commands(), (std::vector<std::string>{std::string(cmd::WindowsVersion), std::string(cmd::DeviceModel),
                                                        std::string(cmd::MacAddress)}));
  for (const auto& call : fake_.Calls()) EXPECT_EQ(call.cwd, std::filesystem::current_path().string());
  EXPECT_EQ(log_.Entries(), (std::vector<Entry>{{"INFO", "%code%", "Device info is successfully created."}}));
}

TEST_F(Device, ModelIsWhatFollowsTheLastLineBreak) {
  // The break that counts is CR LF. Text with bare line feeds has none, so the whole of it becomes
  // the model. In the last case trimming leaves "Model\r\n-----", and what follows the break is
  // the dashes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Model\r\n-----\r\nLatitude 5420", "Latitude 5420"},
      {"Latitude 5420", "Latitude 5420"},
      {"Model\n-----\nOnly line feeds", "Model\n-----\nOnly line feeds"},
      {"Model\r\n-----\r\n", "-----"},  // the runner trims the empty last line away first
  };
  for (const auto& [output, model] : cases) {
    // The new reply replaces the one for the same command, so a single test can run through all
    // the cases.
    fake_.On(cmd::DeviceModel, FakeReply{.stdoutText = output});
    auto info = qcs::modules::GetDeviceInfo();
    ASSERT_TRUE(info.has_value()) << info.error().text;
    EXPECT_EQ(info->at("device_model"), model) << ::testing::PrintToString(output);
  }
}

TEST_F(Device, MacCleaning) {
  // An address is six pairs and five separators, 6 * 2 + 5 = 17 characters, and longer input is
  // cut to that: eight pairs make 23 and lose the last six. In the carriage return case the inner
  // "\r" stays, making 18 characters, so the final 3 is cut.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00-15-5D-01-02-03", "00:15:5D:01:02:03"},
      {"aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff"},
      {" \t00-15-5D-01-02-03\r\n", "00:15:5D:01:02:03"},
      {"00-15-5D-01-02-03-04-05", "00:15:5D:01:02:03"},
      {"00-15\n-5D-01-02-03", "00:15:5D:01:02:03"},
      {"00-15\r-5D-01-02-03", "00:15\r:5D:01:02:0"},  // only line feeds go; 17 bytes are kept
      {"", ""},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(qcs::modules::cleanMac(raw), clean) << ::testing::PrintToString(raw);
}

TEST_F(Device, MacFallsBackToTheInterfaceList) {
  const std::string expected = FirstUpHardwareAddress();
  const Entry fallback{"INFO", "31005", "Mac Address not found, using getMacAddr() to get Mac Address"};
  // The exit status in this text comes from the failing reply below, which exits with 1.
  const std::string failed = "Cmd execution error : Command " + std::string(cmd::MacAddress) + " - Error: exit status 1";
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<Entry> error;
  };
  // The failing query still prints a well-formed address. It must not be used, because a non-zero
  // exit discards the output.
  const std::vector<Case> cases = {
      {"query prints nothing", FakeReply{.stdoutText = "\r\n"}, std::nullopt},
      {"query fails", FakeReply{.stdoutText = "00-15-5D-01-02-03", .exitCode = 1},
       Entry{"ERROR", "31004", "GetMacAddress Error" + failed}},
  };
  for (const Case& c : cases) {
    fake_.On(cmd::MacAddress, c.reply);
    // The log keeps growing across the cases, so the count before the call marks where this case's
    // entries begin.
    size_t logged = log_.Entries().size();
    EXPECT_EQ(qcs::modules::GetMacAddress(), expected) << c.name;
    auto entries = log_.Entries();
    std::vector<Entry> got(entries.begin() + static_cast<std::ptrdiff_t>(logged), entries.end());
    std::vector<Entry> want;
    // A failed query logs its error ahead of the fallback note, whereas an empty answer logs the
    // note alone.
    if (c.error) want.push_back(*c.error);
    want.push_back(fallback);
    EXPECT_EQ(got, want) << c.name;
  }
  // Without a usable interface there is no address whose form could be checked.
  if (!expected.empty()) {
    EXPECT_EQ(expected, qcs::modules::getMacAddr()) << "lower-case hex with ':'";
    EXPECT_EQ(expected.size(), 17u);
  }
}

TEST_F(Device, UnreadableMachineIdLeavesUuidEmpty) {
  // The three ways to have no id: no file at all, 16 digits instead of 32, and the right length
  // with "zz" at the end.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"missing file", std::nullopt},
      {"too short", "3d1219c7c4c5404a\n"},
      {"not hexadecimal", "3d1219c7c4c5404aaa1f6d2a48adfdzz\n"},
  };
  for (const auto& [name, content] : cases) {
    std::filesystem::remove(machineId_);
    // With no content the file stays removed, which is the missing file case.
    if (content) std::ofstream(machineId_) << *content;
    auto info = qcs::modules::GetDeviceInfo();
    ASSERT_TRUE(info.has_value()) << name << ": " << info.error().text;
    EXPECT_EQ(info->at("uuid"), "") << name;
    EXPECT_EQ(info->at("device_model"), "Latitude 5420") << name;
    // A description that succeeds ends with its own info entry, so the machine id error is the
    // entry before the last.
    auto entries = log_.Entries();
    ASSERT_GE(entries.size(), 2u);
    const Entry& logged = entries[entries.size() - 2];
    EXPECT_EQ(logged.level, "ERROR") << name;
    EXPECT_EQ(logged.code, "62011") << name;
    // The message names the file that was read, which also shows that the environment variable was
    // followed.
    EXPECT_NE(logged.msg.find(machineId_), std::string::npos) << name << ": " << logged.msg;
  }
  // The log was not cleared between the cases, so the entry from the first one can still be found
  // and compared in full.
  const auto entries = log_.Entries();
  EXPECT_NE(std::ranges::find(entries, Entry{"ERROR", "62011", "open " + machineId_ + ": no such file or directory"}),
            entries.end());
}

TEST_F(Device, FailedVersionQueryLeavesTheVersionEmpty) {
  // The reply prints a plausible version but exits with 1, so the text is dropped. Unlike a failed
  // model query, this neither fails the description nor adds a log entry.
  fake_.On(cmd::WindowsVersion, FakeReply{.stdoutText = "10.0.19045", .exitCode = 1});
  auto info = qcs::modules::GetDeviceInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text;
  EXPECT_EQ(info->at("os_version"), "");
  EXPECT_EQ(log_.Entries(), (std::vector<Entry>{{"INFO", "%code%", "Device info is successfully created."}}));
}

TEST_F(Device, HostNameOrModelFailureFailsTheDescription) {
  qc::platform::SetHostNameLookupForTesting(FailingHostName);
  auto noHost = qcs::modules::GetDeviceInfo();
  ASSERT_FALSE(noHost.has_value());
  EXPECT_EQ(noHost.error().text, "gethostname: host name unavailable");
  // The error is logged twice, first where the system information is gathered and then by the
  // caller that gives up, and the same text reaches the result.
  EXPECT_EQ(log_.Entries(),
            (std::vector<Entry>{
                {"ERROR", "70013", "system info could not be retrieved gethostname: host name unavailable"},
                {"ERROR", "61002", "GetSystemInfo Errorgethostname: host name unavailable"},
            }));
  EXPECT_TRUE(fake_.Commands().empty()) << "nothing is queried without a host name";

  // The lookup override has to go first, or the description would stop at the host name again and
  // never reach the model query.
  qc::platform::SetHostNameLookupForTesting(nullptr);
  fake_.On(cmd::DeviceModel, FakeReply{.stdoutText = "Model", .exitCode = 1});
  auto noModel = qcs::modules::GetDeviceInfo();
  ASSERT_FALSE(noModel.has_value());
  const std::string failed = "Cmd execution error : Command " + std::string(cmd::DeviceModel) + " - Error: exit status 1";
  EXPECT_EQ(noModel.error().text, failed);
  // The log still holds the entries of the first half, so only the last one is compared.
  EXPECT_EQ(log_.Entries().back(), (Entry{"ERROR", "81004", "Get DeviceModel Error" + failed}));
  EXPECT_EQ(fake_.Commands().back(), cmd::DeviceModel) << "the MAC address is not queried after a failed model";
}
