// POST /log/collect with the caller's rights, end to end: the console user (the account daemon,
// seated by the test) asks through a program of the install folder under the test's drive root.
// The bundle lands only where that account could write itself, is made by it and for it alone,
// and holds only what it could read; the real helper service runs as root throughout.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "connection/support/seat_file.h"
#include "helper/support/installed_services.h"
#include "helper/support/run_as_user.h"
#include "support/shell.h"
#include "support/temp_dir.h"

using namespace qc::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSeatUser = "daemon";   // seated at the console by the test
constexpr const char* kOtherUser = "nobody";  // any other local account
const std::string kStaging = "Quelvar_Connect_Diagnostic_Logs";
const std::string kDone =
    R"({"status":true,"message":{"code":"90003","description":"Folder zipped and contents removed."},"results":null})";
const std::string kFailedPrefix =
    R"({"status":false,"message":{"code":"90002","description":"Error while zipping and cleaning folder: )";
const std::string kFailedSuffix = R"("},"results":null})";

std::string ProbeBuild() { return std::string(QUELVAR_BINARY_DIR) + "/tests/caller-probe/caller_probe"; }

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Account> AccountNamed(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (!entry) return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

struct Answer {
  std::string status;
  std::string body;
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// As text inside a JSON string.
std::string Escaped(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// Every entry under `top` as "<kind> <uid>:<gid> <mode> <size or link target>", links not
// followed: two of them differ when anything was made, removed, changed or handed over.
std::map<std::string, std::string> Tree(const fs::path& top) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      entries[it->path().lexically_relative(top).string()] = "gone";
      continue;
    }
    const std::string detail = S_ISLNK(st.st_mode)  ? "link " + fs::read_symlink(it->path()).string()
                               : S_ISDIR(st.st_mode) ? std::string("folder")
                                                     : "file " + std::to_string(st.st_size);
    entries[it->path().lexically_relative(top).string()] =
        fmt::format("{} {}:{} {:o}", detail, st.st_uid, st.st_gid, st.st_mode & 07777);
  }
  return entries;
}

class CollectRights : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the test makes files for other accounts and runs its client as one";
    auto seat = AccountNamed(kSeatUser);
    auto other = AccountNamed(kOtherUser);
    ASSERT_TRUE(seat && other) << "the accounts the test uses";
    seat_ = *seat;
    other_ = *other;
    ASSERT_EQ(::access(ProbeBuild().c_str(), X_OK), 0) << ProbeBuild() << ": build the caller_probe target";

    fs::permissions(root_.path(), fs::perms(0755));  // the seat user must reach its folders
    for (const char* folder : {"drives", "drives/C", "drives/C/Program Files", "drives/C/Program Files/Quelvar Connect",
                               "drives/C/Users", "drives/C/System"})
      Folder(folder, kRoot, 0755);
    Folder("drives/C/Private", kRoot, 0700);
    Folder("drives/C/Users/nobody", other_, 0755);
    Folder("drives/C/Users/nobody/Desktop", other_, 0700);
    for (const char* folder : {"drives/C/Users/daemon", "drives/C/Users/daemon/Planted", "drives/C/Users/daemon/AppData",
                               "drives/C/Users/daemon/AppData/Roaming"})
      Folder(folder, seat_, 0755);
    Folder("drives/C/Users/daemon/Desktop", seat_, 0700);
    Folder(kRoaming, seat_, 0700);
    Folder(std::string(kRoaming) + "/logs", seat_, 0700);
    Folder(std::string(kRoaming) + "/private", kRoot, 0700);
    File(std::string(kRoaming) + "/service.log", seat_, "the seat user's service log\n");
    File(std::string(kRoaming) + "/logs/ui.log", seat_, "the seat user's desktop UI log\n");
    File(std::string(kRoaming) + "/root-secret.txt", kRoot, "ROOT-SECRET\n");
    File(std::string(kRoaming) + "/nobody-secret.txt", other_, "NOBODY-SECRET\n");
    File(std::string(kRoaming) + "/private/inner.txt", kRoot, "ROOT-FOLDER-SECRET\n");
    // Links the seat user planted in a folder of its own.
    Link("drives/C/Users/daemon/Planted/to-system", "drives/C/System");
    Link("drives/C/Users/daemon/Planted/to-desktop", "drives/C/Users/daemon/Desktop");
    Link("drives/C/Users/daemon/Planted/" + kStaging, "drives/C/System");

    const fs::path probe = root_.path() / "drives/C/Program Files/Quelvar Connect/caller_probe";
    fs::copy_file(ProbeBuild(), probe);
    fs::permissions(probe, fs::perms(0755));
    probe_ = probe.string();

    ASSERT_TRUE(WriteSeatUsers(root_.str() + "/utmp", {kSeatUser}));
    helper_ = std::make_unique<ServiceProcess>(SeatedHelperOptions(root_.str()));
    ASSERT_TRUE(helper_->Start() && helper_->WaitForPort(kHelperPort)) << helper_->Log();
  }

  static constexpr Account kRoot{0, 0};
  static constexpr const char* kRoaming = "drives/C/Users/daemon/AppData/Roaming/Quelvar Connect";

  fs::path At(const std::string& relative) const { return root_.path() / relative; }

  void Folder(const std::string& relative, Account owner, unsigned mode) {
    fs::create_directory(At(relative));
    ASSERT_EQ(::chown(At(relative).c_str(), owner.uid, owner.gid), 0) << relative;
    fs::permissions(At(relative), fs::perms(mode));
  }
  void File(const std::string& relative, Account owner, const std::string& content) {
    std::ofstream(At(relative), std::ios::binary) << content;
    ASSERT_EQ(::chown(At(relative).c_str(), owner.uid, owner.gid), 0) << relative;
    fs::permissions(At(relative), fs::perms(0600));
  }
  void Link(const std::string& relative, const std::string& target) {
    fs::create_directory_symlink(At(target), At(relative));
    ASSERT_EQ(::lchown(At(relative).c_str(), seat_.uid, seat_.gid), 0) << relative;
  }

  // POST /log/collect as the seat user, through the probe in the install folder.
  Answer Collect(const std::string& picked) {
    const std::string body = nlohmann::json{{"path", picked}}.dump();
    auto printed = RunAsUser(kSeatUser, probe_, {std::to_string(kHelperPort), "/log/collect", "post", body}, 90s);
    if (!printed) {
      ADD_FAILURE() << "the probe got no answer for " << picked << "\n" << helper_->Log();
      return {};
    }
    Answer answer;
    std::istringstream lines(*printed);
    std::getline(lines, answer.status);
    std::getline(lines, answer.body);
    return answer;
  }

  // The bundles in the seat user's Desktop.
  std::vector<fs::path> Bundles() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(At("drives/C/Users/daemon/Desktop") / kStaging, ec))
      if (std::regex_match(e.path().filename().string(), std::regex(kStaging + "_[0-9]{14}\\.zip")))
        found.push_back(e.path());
    return found;
  }

  // Bytes of disk the tree under `top` takes (files' allocated blocks, not their sizes).
  static std::uintmax_t DiskUse(const fs::path& top) {
    std::uintmax_t bytes = 0;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
    return bytes;
  }

  static std::vector<std::string> EntryNames(const fs::path& bundle) {
    auto listed = RunShell("unzip -Z1 " + Quoted(bundle.string()));
    EXPECT_EQ(listed.code, 0) << listed.output;
    std::vector<std::string> names;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }

  TempDir root_;
  Account seat_;
  Account other_;
  std::string probe_;
  std::unique_ptr<ServiceProcess> helper_;
};

// Every way to a folder the seat user may not write, and every step the route does not take
// (a "..", a link, even one back into the user's own folder), fails without touching anything.
TEST_F(CollectRights, FoldersTheCallerMayNotWriteOrReachOnlyByLinksOrDotDotAreRefused) {
  struct Case {
    const char* picked;
    const char* refusal;  // the error the answer carries
  };
  const Case cases[] = {
      // A folder only root may write, and root's own folder.
      {R"(C:\System)", R"(mkdir C:\System\Quelvar_Connect_Diagnostic_Logs: permission denied)"},
      {R"(C:\Private)", R"(open C:\Private: permission denied)"},
      // A ".." step, to root's folder and even back into the caller's own.
      {R"(C:\Users\daemon\..\..\System)", R"(C:\Users\daemon: not a single name: "..")"},
      {R"(C:\Users\daemon\Desktop\..\Desktop)", R"(C:\Users\daemon\Desktop: not a single name: "..")"},
      // Links the caller planted: to root's folder, to its own, and as the bundle's folder.
      {R"(C:\Users\daemon\Planted\to-system)",
       R"(open C:\Users\daemon\Planted\to-system: a link stands where the folder belongs)"},
      {R"(C:\Users\daemon\Planted\to-desktop)",
       R"(open C:\Users\daemon\Planted\to-desktop: a link stands where the folder belongs)"},
      {R"(C:\Users\daemon\Planted)",
       R"(open C:\Users\daemon\Planted\Quelvar_Connect_Diagnostic_Logs: a link stands where the folder belongs)"},
      // Another user's folder.
      {R"(C:\Users\nobody\Desktop)", R"(open C:\Users\nobody\Desktop: permission denied)"},
  };
  // The first collection's user query stores the logged-on user in the service's own settings,
  // with the service's rights; made here once, so that the cases below compare like with like.
  ASSERT_EQ(Collect(R"(C:\Users\daemon\Desktop)").status, "200") << helper_->Log();
  fs::remove_all(At("drives/C/Users/daemon/Desktop") / kStaging);
  ASSERT_TRUE(fs::exists(At("drives/C/ProgramData/Quelvar Connect/config.json"))) << helper_->Log();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.picked);
    const auto before = Tree(At("drives"));
    const Answer answer = Collect(test.picked);
    EXPECT_EQ(answer.status, "500") << helper_->Log();
    EXPECT_EQ(answer.body, kFailedPrefix + Escaped(test.refusal) + kFailedSuffix);
    EXPECT_EQ(Tree(At("drives")), before) << "nothing made, changed or handed over anywhere on the drive";
  }
  EXPECT_NE(helper_->Log().find("[ERROR] -*- 110004 -*- "), std::string::npos) << helper_->Log();
}

// In the caller's own folder: the bundle and its folder are the caller's, for the caller alone,
// and hold the caller's files but nothing the caller could not read itself.
TEST_F(CollectRights, BundleInTheCallersOwnFolderIsTheCallersAndHoldsOnlyWhatItMayRead) {
  const auto roamingBefore = Tree(At(kRoaming));
  const Answer answer = Collect(R"(C:\Users\daemon\Desktop)");
  EXPECT_EQ(answer.status, "200") << helper_->Log();
  EXPECT_EQ(answer.body, kDone);

  const fs::path staging = At("drives/C/Users/daemon/Desktop") / kStaging;
  const auto bundles = Bundles();
  ASSERT_EQ(bundles.size(), 1u) << helper_->Log();
  std::map<std::string, std::string> expected{
      {kStaging, fmt::format("folder {}:{} 700", seat_.uid, seat_.gid)},
      {kStaging + "/" + bundles[0].filename().string(),
       fmt::format("file {} {}:{} 600", fs::file_size(bundles[0]), seat_.uid, seat_.gid)}};
  EXPECT_EQ(Tree(At("drives/C/Users/daemon/Desktop")), expected);

  EXPECT_EQ(EntryNames(bundles[0]),
            (std::vector<std::string>{"ifconfig.txt", "routes.txt", "current_process_list.txt", "network_adapter.txt",
                                      "system_info.txt", "ui.log", "logs\\ui.log", "service.log"}))
      << helper_->Log();
  const auto all = RunShell("unzip -p " + Quoted(bundles[0].string()));
  ASSERT_EQ(all.code, 0);
  EXPECT_NE(all.output.find("the seat user's service log\n"), std::string::npos);
  EXPECT_NE(all.output.find("the seat user's desktop UI log\n"), std::string::npos);
  for (const char* secret : {"ROOT-SECRET", "NOBODY-SECRET", "ROOT-FOLDER-SECRET"})
    EXPECT_EQ(all.output.find(secret), std::string::npos) << secret;
  EXPECT_EQ(Tree(At(kRoaming)), roamingBefore) << "the sources stay as they were";
  // Left out because the caller may not read them, each named in the log.
  const std::string roaming = R"(C:\Users\daemon\AppData\Roaming\Quelvar Connect\)";
  const std::string refused = fmt::format(
      "[ERROR] -*- 91010 -*- [open {0}nobody-secret.txt: permission denied open {0}private: permission denied "
      "open {0}root-secret.txt: permission denied]\n",
      roaming);
  EXPECT_NE(helper_->Log().find(refused), std::string::npos) << helper_->Log();
}

// A sparse file of 4 GiB in the roaming folder never becomes 4 GiB of disk in the caller's folder.
TEST_F(CollectRights, SparseFileLeavesTheCallersDiskUseSmall) {
  const fs::path huge = At(kRoaming) / "huge.log";
  File(std::string(kRoaming) + "/huge.log", seat_, "");
  fs::resize_file(huge, std::uintmax_t{4} << 30);
  const fs::path desktop = At("drives/C/Users/daemon/Desktop");
  const std::uintmax_t before = DiskUse(desktop);

  const Answer answer = Collect(R"(C:\Users\daemon\Desktop)");
  EXPECT_EQ(answer.status, "200") << helper_->Log();
  EXPECT_EQ(answer.body, kDone);
  ASSERT_EQ(Bundles().size(), 1u) << helper_->Log();
  EXPECT_LT(DiskUse(desktop) - before, std::uintmax_t{4} << 20) << "holes were written out";
  const auto names = EntryNames(Bundles()[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "service.log"), names.end());
}

}  // namespace
