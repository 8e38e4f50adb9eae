// POST /update-app end to end: the real helper service, a release manifest served on loopback by
// the test (the build's update feed address), the Linux stand-in running a recording installer,
// and the logged-on user's updater folder under a private drive root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/constants/commands.h"
#include "connection/support/seat_file.h"
#include "helper/support/installed_services.h"
#include "support/fake_powershell.h"
#include "support/http_client.h"
#include "support/scripted_http_server.h"
#include "support/shell.h"

using namespace qc::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The feed address of the test build: http://127.0.0.1:49290/connect/test.
constexpr uint16_t kFeedPort = 49290;
// Has to differ from kFeedPort, because the feed that redirects and the TLS server it redirects to
// listen at the same time.
constexpr uint16_t kUntrustedTlsPort = 49291;
const std::string kManifestTarget = "/connect/test/latest.yml";
const std::string kSetup = "Quelvar-Connect-Setup.exe";
// The refusals tested here share this description and differ only in their code, so tests also
// look into the log to tell causes with the same code apart.
const std::string kCorrupted = "Installation file is corrupted update process aborted.";

// Doubled braces are fmt's escape for one brace. The code and description go in unescaped, so a
// text with a quote or backslash would not give valid JSON.
std::string Envelope(bool status, std::string_view code, std::string_view description) {
  return fmt::format(R"j({{"status":{},"message":{{"code":"{}","description":"{}"}},"results":null}})j",
                     status ? "true" : "false", code, description);
}

// Writes in place: an existing file keeps its inode, and a link at this path would be written
// through. The stream is a temporary, so the file is closed when the statement ends.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Shell(const std::string& command) { return RunShell(command).output; }

// The reference digest text: what openssl says of the same bytes.
std::string OpensslDigest(const std::string& bytes) {
  TempDir scratch;
  const std::string file = scratch.str() + "/bytes";
  WriteBytes(file, bytes);
  // A SHA-512 digest is 64 bytes, 88 characters in base64. By default base64 wraps at 76, so -w0
  // is needed to keep the text on one line and without a newline at its end.
  return Shell("openssl dgst -sha512 -binary '" + file + "' | base64 -w0");
}

// The size is passed apart from the bytes so that a case can make it disagree with the digest. The
// path goes in as raw YAML, so a caller with backslashes adds its own single quotes. The file
// entry and the top level get the same path and digest.
std::string ManifestFor(const std::string& installer, const std::string& path, long long size) {
  return fmt::format(
      "version: 4.1.0\nfiles:\n  - url: {0}\n    sha512: {1}\n    size: {2}\n    isAdminRightsRequired: true\n"
      "path: {0}\nsha512: {1}\nreleaseDate: '2026-12-01T10:00:00.000Z'\n",
      path, OpensslDigest(installer), size);
}

class UpdateApp : public ::testing::Test {
 protected:
  // Leaves the helper unstarted, so that a test can still change the logged-on user or the
  // environment first. The secret in system() lies outside the user's folder and shows whether a
  // planted link was followed.
  void SetUp() override {
    record_ = root_.str() + "/installer-record";
    ASSERT_TRUE(WriteSeatUsers(root_.str() + "/utmp", {user_}));
    fs::create_directories(system());
    WriteBytes(system() / "secret", "secret");
    // The answer is looked up anew for each request, under the lock, so a test can change it while
    // the server runs. With nullopt, also the state before the first Serve, the request stays
    // unanswered.
    auto feed = ScriptedHttpServer::Start([this](const ScriptedHttpServer::Seen&) -> std::optional<std::string> {
      std::lock_guard lock(feed_mutex_);
      return feed_answer_;
    }, kFeedPort);
    ASSERT_TRUE(feed) << feed.error().text;
    feed_ = std::move(*feed);
  }

  // Waits for the port, so a Post right after this finds the service listening. A failed assertion
  // in here ends only this method, not the test that called it.
  void StartHelper(std::map<std::string, std::string> extra = {}) {
    helper_ = std::make_unique<ServiceProcess>(SeatedHelperOptions(root_.str(), extra));
    ASSERT_TRUE(helper_->Start() && helper_->WaitForPort(kHelperPort)) << helper_->Log();
  }

  // Drive C of the helper lies here: C:\Users\alice is drives/C/Users/alice below the root. The
  // log shows the Windows form, the file checks use this one.
  fs::path drive() const { return fs::path(root_.str()) / "drives" / "C"; }
  // Built from user_ at each call, so changing user_ moves this folder and what derives from it:
  // pending() and manifestCopy().
  fs::path updater() const { return drive() / "Users" / user_ / "AppData" / "Local" / "quelvar-updater"; }
  fs::path pending() const { return updater() / "pending"; }
  fs::path manifestCopy() const { return updater() / "cloud_latest.yml"; }
  // Outside the user's profile, unlike the download. The installer is run from this copy, so later
  // changes to the download do not reach it.
  fs::path installerCopy() const { return drive() / "ProgramData" / "Quelvar Connect" / "run" / "installer.exe"; }
  fs::path system() const { return fs::path(root_.str()) / "system"; }

  // A shell script standing in for the desktop UI's installer: it writes the program it runs as
  // and its arguments, one per line, into its record, then ends with `exit_code`. Installers
  // with marks of the same length have the same size.
  std::string Installer(int exit_code, const std::string& mark = "good") const {
    // The sleep makes an answer that does not wait for the installer arrive before the record
    // exists. printf repeats its format for each argument, which gives one line for each. "good"
    // and "evil" both have four letters, so those scripts differ in digest but not in size.
    return fmt::format("#!/bin/sh\nsleep 0.2\nprintf '%s\\n' \"$0\" \"$@\" > '{}'\nexit {}\n", Record(mark), exit_code);
  }
  // One record for each mark, so a test can tell which of two installers ran.
  std::string Record(const std::string& mark = "good") const { return record_ + "-" + mark; }

  void Serve(std::optional<std::string> answer) {
    std::lock_guard lock(feed_mutex_);
    feed_answer_ = std::move(answer);
  }
  void ServeManifest(const std::string& manifest) { Serve(ScriptedHttpServer::Answer("HTTP/1.1 200 OK", manifest)); }

  // The download in the pending folder and a feed whose manifest describes it.
  void Download(const std::string& installer) {
    // Made anew because an update that gets past the user checks removes the pending folder,
    // whether it succeeds or not. This also sets the feed's answer, so a test that wants another
    // one calls Serve afterwards.
    fs::create_directories(pending());
    WriteBytes(pending() / kSetup, installer);
    ServeManifest(ManifestFor(installer, kSetup, static_cast<long long>(installer.size())));
  }

  // The 60 s have to outlast the helper's own wait for a silent feed, or the test would see a
  // client timeout instead of the refusal.
  qc::Result<HttpResult> Post() { return Request("POST", "127.0.0.1", kHelperPort, "/update-app", {}, {}, 60s); }

  // The assertion leaves only this method when no answer came; the calling test goes on with its
  // other checks.
  void ExpectRefused(const qc::Result<HttpResult>& r, const std::string& code) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 400) << helper_->Log();
    EXPECT_EQ(r->body, Envelope(false, code, kCorrupted));
  }

  std::string user_ = "alice";
  TempDir root_;
  std::string record_;
  // Members are destroyed in reverse order: the helper goes first, then the feed, then the answer
  // and the mutex that the feed's handler uses. Declaring feed_ above them would let a late
  // request touch destroyed members.
  std::mutex feed_mutex_;
  std::optional<std::string> feed_answer_;
  std::unique_ptr<ScriptedHttpServer> feed_;
  std::unique_ptr<ServiceProcess> helper_;
};

}  // namespace

TEST_F(UpdateApp, VerifiedInstallerRunsFromTheProtectedCopyAndTheAnswerWaitsForIt) {
  StartHelper();
  const std::string installer = Installer(0);
  Download(installer);

  auto r = Post();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << helper_->Log();
  EXPECT_EQ(r->body, Envelope(true, "UpdateInfo-01", "Update will start Please wait..."));
  // Written by the installer before it ended, so before the answer.
  EXPECT_EQ(ReadFile(Record()), installerCopy().string() + "\n/S\n/D=C:\\Program Files\\Quelvar Connect\n--updated\n");

  // Success removes the download but keeps the manifest copy, whereas a refusal after the fetch
  // removes both.
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(ReadFile(manifestCopy()), ManifestFor(installer, kSetup, static_cast<long long>(installer.size())));
  EXPECT_EQ(ReadFile(installerCopy()), installer);
  struct stat st {};
  ASSERT_EQ(::stat(installerCopy().c_str(), &st), 0);
  // The mask drops the file type bits. 0700 leaves the copy to its owner alone, so the logged-on
  // user can neither read nor change what is about to run.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one fetch: the manifest that is checked is the one that was received, with no second
  // request that could bring another.
  ASSERT_EQ(feed_->Requests().size(), 1u);
  EXPECT_EQ(feed_->Requests()[0].target, kManifestTarget);

  const std::string updaterPath = "C:\\Users\\alice\\AppData\\Local\\quelvar-updater";
  const std::string digest = OpensslDigest(installer);
  const std::string log = helper_->Log();
  // The search resumes behind the last match, so the lines must come in this order while other
  // entries may stand between them. Searching from 0 each time would accept any order.
  size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "[INFO] -*- %code% -*- Running update new version\n",
           "[INFO] -*- %code% -*- Update request received\n",
           "[INFO] -*- %code% -*- Pending Path: " + updaterPath + "\\pending\n",
           "[INFO] -*- %code% -*- Updater Path: " + updaterPath + "\n",
           fmt::format("[INFO] -*- %code% -*- Latest.yaml: {{4.1.0 [{{{0} {1} {2} true}}] {0} {1} 2026-12-01T10:00:00.000Z}}\n",
                       kSetup, digest, installer.size()),
           "[INFO] -*- %code% -*- Downloaded File Name: " + kSetup + "\n",
           fmt::format("[INFO] -*- %code% -*- File size {}\n", installer.size()),
           "[INFO] -*- %code% -*- File Hash " + digest + "\n",
           "[INFO] -*- %code% -*- ShaID check success\n",
           "[INFO] -*- %code% -*- File Size check success\n",
           "[INFO] -*- %code% -*- File is secure and can be installed.\n",
           "[INFO] -*- %code% -*- quelvar connect path: C:\\Program Files\\Quelvar Connect\n",
           "[INFO] -*- %code% -*- Installation file finished.\n",
           "[INFO] -*- UpdateInfo-01 -*- Update will start Please wait...\n"}) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << log;
    at = found + line.size();
  }
}

TEST_F(UpdateApp, InstallerThatFailsAnswers07AndKeepsItsCopy) {
  StartHelper();
  // Exit code 1 is the only thing wrong here: digest and size match, so the refusal can only come
  // after the installer has run.
  Download(Installer(1));
  ExpectRefused(Post(), "UpdateError-07");
  EXPECT_FALSE(ReadFile(Record()).empty()) << "it ran";
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(manifestCopy()));
  EXPECT_TRUE(fs::exists(installerCopy()));
  // The log quotes the /D value, as the command was written. The installer's own record in the
  // success test shows the same argument without quotes. The text is expected twice, once under
  // the answer's code and once under %code%.
  const std::string error = "Cmd execution error : Command & \"" + std::string("C:\\ProgramData\\Quelvar Connect\\run\\installer.exe") +
                            "\" /S /D=\"C:\\Program Files\\Quelvar Connect\" --updated - Error: exit status 1\n";
  EXPECT_NE(helper_->Log().find("[ERROR] -*- UpdateError-07 -*- " + error), std::string::npos) << helper_->Log();
  EXPECT_NE(helper_->Log().find("[ERROR] -*- %code% -*- " + error), std::string::npos);
}

// Every refusal after the fetch cleans the updater folder and runs nothing.
TEST_F(UpdateApp, RefusalsCleanUpAndRunNothing) {
  StartHelper();
  const std::string installer = Installer(0);
  // Its digest differs from that of the download but its length does not, so the case built on it
  // gets past the size check and is refused by the digest.
  const std::string sameSizeOther = Installer(0, "evil");
  const auto size = static_cast<long long>(installer.size());
  struct Case {
    std::string what;
    std::optional<std::string> answer;  // the feed's answer
    std::string code;
    std::string logged;  // a line the refusal logs
    std::string absent = {};  // a line it must not log
  };
  const std::string ok = "HTTP/1.1 200 OK";
  // The codes follow the stages: 03 for a manifest that is not fetched, not parsed or names no
  // plain file, 04 for a download that cannot be opened, 05 for a size or digest that does not
  // fit. "other.exe" is a valid plain name and so gets as far as 04, because the folder holds only
  // kSetup. An empty file list is refused with 05 although the path is right.
  const std::vector<Case> cases{
      {"the feed has no manifest", ScriptedHttpServer::Answer("HTTP/1.1 404 Not Found", "no"), "UpdateError-03",
       "[ERROR] -*- %code% -*- Cloud latest yaml not found\n"},
      {"a status worded otherwise", ScriptedHttpServer::Answer("HTTP/1.1 200 Success", ManifestFor(installer, kSetup, size)),
       "UpdateError-03", "[ERROR] -*- UpdateError-03 -*- Cloud latest yaml not found\n"},
      {"an HTML page", ScriptedHttpServer::Answer(ok, "<html><body>maintenance</body></html>"), "UpdateError-03",
       "[ERROR] -*- UpdateError-03 -*- in file \"C:\\\\Users\\\\alice\\\\AppData\\\\Local\\\\quelvar-updater\\\\cloud_latest.yml\": "},
      {"path leaving the folder", ScriptedHttpServer::Answer(ok, ManifestFor(installer, "../x", size)), "UpdateError-03",
       "[ERROR] -*- UpdateError-03 -*- installation file name is not a plain file name: \"../x\"\n"},
      {"path on a drive", ScriptedHttpServer::Answer(ok, ManifestFor(installer, "'C:\\x'", size)), "UpdateError-03",
       "plain file name: \"C:\\\\x\"\n"},
      {"path on a share", ScriptedHttpServer::Answer(ok, ManifestFor(installer, "'\\\\host\\x'", size)), "UpdateError-03",
       "plain file name: \"\\\\\\\\host\\\\x\"\n"},
      {"path naming another file", ScriptedHttpServer::Answer(ok, ManifestFor(installer, "other.exe", size)),
       "UpdateError-04", "[ERROR] -*- UpdateError-04 -*- Error when reading installation file.\n"},
      {"same size, other digest", ScriptedHttpServer::Answer(ok, ManifestFor(sameSizeOther, kSetup, size)),
       "UpdateError-05", "[INFO] -*- %code% -*- File is not secure abort to installation process.\n"},
      {"size off by one, refused before hashing", ScriptedHttpServer::Answer(ok, ManifestFor(installer, kSetup, size + 1)),
       "UpdateError-05", fmt::format("[INFO] -*- %code% -*- Yaml File Size: {}\n", size + 1), "File Hash"},
      {"no file entries", ScriptedHttpServer::Answer(ok, "version: 4.1.0\nfiles: []\npath: " + kSetup + "\n"),
       "UpdateError-05", "[INFO] -*- %code% -*- File is not secure abort to installation process.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before has removed the folder, so the download is put back each time. Without it
    // every later case would end in 04 at the latest.
    fs::create_directories(pending());
    WriteBytes(pending() / kSetup, installer);
    Serve(c.answer);
    // Only what is logged from here on counts, so that a line of an earlier case cannot satisfy
    // this one.
    const size_t from = helper_->Log().size();
    ExpectRefused(Post(), c.code);
    const std::string log = helper_->Log().substr(from);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // An empty text is found at position 0 of any string, so without this guard the cases that
    // forbid nothing would fail.
    if (!c.absent.empty()) {
      EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_FALSE(fs::exists(manifestCopy()));
    EXPECT_FALSE(fs::exists(Record())) << "nothing may run";
    // Not even the protected copy is made: each of these refusals comes before that step.
    EXPECT_FALSE(fs::exists(installerCopy()));
  }
}

// A huge download is refused on its size alone: hashing it first would hold every other update.
TEST_F(UpdateApp, OversizedSparseInstallerIsRefusedBeforeHashing) {
  StartHelper();
  const std::string installer = Installer(0);
  fs::create_directories(pending());
  WriteBytes(pending() / kSetup, installer);
  // 8 << 30 is 8589934592 bytes, or 8 GiB. The cast comes before the shift because the result does
  // not fit an int.
  fs::resize_file(pending() / kSetup, std::uintmax_t{8} << 30);  // sparse: no disk used
  // The manifest still gives the small script's size, so the size check alone has reason to
  // refuse.
  ServeManifest(ManifestFor(installer, kSetup, static_cast<long long>(installer.size())));
  const size_t from = helper_->Log().size();
  // Time and log check the same rule in two ways: reading 8 GiB would hardly fit into 2 s, and a
  // hash would leave its "File Hash" line.
  const auto started = std::chrono::steady_clock::now();
  ExpectRefused(Post(), "UpdateError-05");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the file was read";
  const std::string log = helper_->Log().substr(from);
  EXPECT_NE(log.find(fmt::format("File size {}", std::uintmax_t{8} << 30)), std::string::npos) << log;
  EXPECT_EQ(log.find("File Hash"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(UpdateApp, NoDownloadAnswers04AndRemovesTheManifestCopy) {
  StartHelper();
  // Only the updater folder exists, without pending below it. The manifest copy can therefore be
  // written before the missing download is noticed, and has to be removed again.
  fs::create_directories(updater());
  // The size of 10 is wrong for the script but never matters: the answer is 04, not the 05 of a
  // size mismatch, because there is no file to measure.
  ServeManifest(ManifestFor(Installer(0), kSetup, 10));
  ExpectRefused(Post(), "UpdateError-04");
  EXPECT_FALSE(fs::exists(manifestCopy()));
}

TEST_F(UpdateApp, FeedThatIsDownOrSilentOrUntrustedAnswers03WithCleanUp) {
  StartHelper();
  const std::string installer = Installer(0);

  // Silent: given up at the feed's total limit (10 s in the test build).
  Download(installer);
  // After Download, which has just set a valid manifest as the answer; in the other order the feed
  // would not be silent.
  Serve(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  ExpectRefused(Post(), "UpdateError-03");
  // Well above the feed's limit to allow for a busy machine, yet below the client's 60 s, so it
  // fails if the helper waits without that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(manifestCopy()));

  // An https feed whose certificate this machine does not trust.
  TempDir tls;
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout '{0}/key' -out '{0}/cert' "
                                    "-subj /CN=127.0.0.1 -days 1 >/dev/null 2>&1", tls.str()).c_str()), 0);
  ServiceProcess server({.executable = "/usr/bin/openssl",
                         .args = {"s_server", "-quiet", "-www", "-accept", std::to_string(kUntrustedTlsPort),
                                  "-cert", tls.str() + "/cert", "-key", tls.str() + "/key"},
                         .working_dir = tls.str()});
  ASSERT_TRUE(server.Start() && server.WaitForPort(kUntrustedTlsPort)) << server.Log();
  Download(installer);
  // The build's feed address is plain http, so the https server is reached through a redirect from
  // it.
  Serve(ScriptedHttpServer::Answer("HTTP/1.1 302 Found", "",
                                   {{"Location", fmt::format("https://127.0.0.1:{}/latest.yml", kUntrustedTlsPort)}}));
  ExpectRefused(Post(), "UpdateError-03");
  EXPECT_FALSE(fs::exists(pending()));

  // Down: nothing listens on the feed's port.
  feed_.reset();
  Download(installer);
  ExpectRefused(Post(), "UpdateError-03");
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(manifestCopy()));
  // One check covers all three parts, since nothing in this test deletes the record.
  EXPECT_FALSE(fs::exists(Record()));
}

// Without a disk or a real user there is no updater folder to speak of: nothing is touched.
TEST_F(UpdateApp, MissingDiskOrDefaultUserTouchesNothing) {
  FakePowershell fake;
  // Only the disk query fails; every other command answers with alice's profile path. The refusal
  // can thus not come from a missing user.
  fake.On(qc::commands::SystemDisk, FakeReply{.exitCode = 1})
      .Default(FakeReply{.stdoutText = "C:\\Users\\alice\n"});
  // PATH is read after the fake was set up, so the helper searches the same folders as the test.
  StartHelper({{"PATH", std::getenv("PATH")}});
  Download(Installer(0));
  ExpectRefused(Post(), "UpdateError-01");
  // The entry with the answer's code has an empty text. The cause stands in an entry of its own
  // under %code%.
  EXPECT_NE(helper_->Log().find("[ERROR] -*- UpdateError-01 -*- \n"), std::string::npos) << helper_->Log();
  EXPECT_NE(helper_->Log().find("[ERROR] -*- %code% -*- System disk name not found update cancelled\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(pending() / kSetup));
  EXPECT_FALSE(fs::exists(manifestCopy()));
  // Refused before the feed is asked, which is also why no manifest copy exists and the download
  // stays.
  EXPECT_TRUE(feed_->Requests().empty());
}

TEST_F(UpdateApp, DefaultUserIsNoUser) {
  // SetUp has already named alice, so the seat file is written again before the helper starts.
  // Changing user_ also moves updater(), so Download fills the Default profile, and finding it
  // untouched below means something.
  user_ = "Default";
  ASSERT_TRUE(WriteSeatUsers(root_.str() + "/utmp", {user_}));
  StartHelper();
  Download(Installer(0));
  ExpectRefused(Post(), "UpdateError-02");
  EXPECT_NE(helper_->Log().find("[ERROR] -*- UpdateError-02 -*- System username not found update cancelled\n"),
            std::string::npos) << helper_->Log();
  EXPECT_TRUE(fs::exists(pending() / kSetup));
  EXPECT_TRUE(feed_->Requests().empty());
}

// Links planted in the user's folder fail their step and leave what they point to as it was.
TEST_F(UpdateApp, PlantedLinksAreNeverFollowed) {
  StartHelper();
  const std::string installer = Installer(0);
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string code;
  };
  // A link at the manifest copy makes the write fail, hence 03; the others fail when the download
  // is opened, hence 04. The hard link is a case of its own because it looks like a regular file:
  // a check for symbolic links alone would let it pass.
  const std::vector<Case> cases{
      {"manifest copy", [&] { fs::create_symlink(system() / "secret", manifestCopy()); }, "UpdateError-03"},
      {"pending folder",
       [&] {
         fs::remove_all(pending());
         // The link's target holds the very installer the manifest describes. Had the helper
         // followed the link, size and digest would have matched, so only the link itself can
         // cause the refusal.
         WriteBytes(system() / kSetup, installer);
         fs::create_directory_symlink(system(), pending());
       },
       "UpdateError-04"},
      {"installer",
       [&] {
         WriteBytes(system() / kSetup, installer);
         fs::remove(pending() / kSetup);
         fs::create_symlink(system() / kSetup, pending() / kSetup);
       },
       "UpdateError-04"},
      {"installer's second name",
       [&] {
         WriteBytes(system() / kSetup, installer);
         fs::remove(pending() / kSetup);
         fs::create_hard_link(system() / kSetup, pending() / kSetup);
       },
       "UpdateError-04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Download(installer);
    // After Download, because the plants replace what it has just put in place.
    c.plant();
    ExpectRefused(Post(), c.code);
    // Also guards the clean-up: removing the pending folder through a followed link would have
    // emptied system().
    EXPECT_EQ(ReadFile(system() / "secret"), "secret");
    // symlink_status looks at the link itself. Plain exists follows it and would report false for
    // a link left behind whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(manifestCopy())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pending())));
    EXPECT_FALSE(fs::exists(Record()));
    // The first case puts no installer into system(). The others do, and it is removed here so
    // that each case starts with the same folder.
    if (fs::exists(system() / kSetup)) {
      EXPECT_EQ(ReadFile(system() / kSetup), installer);
      fs::remove(system() / kSetup);
    }
  }
}

// The user's program rewrites the manifest copy the whole time: the check uses what the feed sent.
TEST_F(UpdateApp, ManifestRewrittenOnDiskChangesNothing) {
  StartHelper();
  const std::string evil = Installer(0, "evil");
  Download(Installer(0));
  // The disk now holds the evil script while the feed still describes the good one of the same
  // size. A helper that read the manifest back from disk would find the forged digest, which fits,
  // and run it.
  WriteBytes(pending() / kSetup, evil);
  const std::string forged = ManifestFor(evil, kSetup, static_cast<long long>(evil.size()));
  std::atomic<bool> stop{false};
  std::thread rewriter([&] {
    // The rename swaps in a whole file at once, so a reader sees a complete forged manifest, not
    // half of one. Its error is ignored because the attempt may meet the helper's own clean-up.
    // The count bounds the loop even if stop is never set.
    for (int i = 0; !stop && i < 100000; ++i) {
      WriteBytes(updater() / "forged.tmp", forged);
      std::error_code ec;
      fs::rename(updater() / "forged.tmp", manifestCopy(), ec);
    }
  });
  auto r = Post();
  // Stopped and joined before the result is checked: destroying a thread that is still joinable
  // ends the whole test program.
  stop = true;
  rewriter.join();
  ExpectRefused(r, "UpdateError-05");
  EXPECT_FALSE(fs::exists(Record()));
}

// The download is swapped between a good and an evil installer of the same size the whole time:
// whatever the timing, the evil one never runs.
TEST_F(UpdateApp, InstallerSwappedAfterItsCheckNeverRuns) {
  StartHelper();
  const std::string good = Installer(0), evil = Installer(0, "evil");
  // With different sizes the size check would already refuse the evil script, and the time between
  // check and run would go untested.
  ASSERT_EQ(good.size(), evil.size());
  Download(good);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Odd rounds place the evil script, even ones the good. The folder is made anew each time
    // because every request removes it. The file is written elsewhere and renamed in, so the
    // helper meets one script or the other and no mixture.
    for (int i = 0; !stop && i < 1000000; ++i) {
      std::error_code ec;
      fs::create_directories(pending(), ec);
      WriteBytes(updater() / "swap.tmp", i % 2 ? evil : good);
      fs::rename(updater() / "swap.tmp", pending() / kSetup, ec);
    }
  });
  // Only counted and reported, not required: how many of the eight requests meet the good script
  // depends on timing.
  int ran = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = Post();
    ASSERT_TRUE(r) << r.error().text;
    if (r->status == 200) ++ran;
    // Removed after each round, so a record found later belongs to a new run. It shows that the
    // good script ran, and the protected copy must then be the good one.
    if (fs::exists(Record())) {
      EXPECT_EQ(ReadFile(installerCopy()), good);
      fs::remove(Record());
    }
  }
  stop = true;
  swapper.join();
  // The loop does not remove this record, so a single check covers all eight requests.
  EXPECT_FALSE(fs::exists(Record("evil")));
  RecordProperty("installed", ran);
}

// One update at a time: a second request while one installs is answered at once, without
// waiting for the installer, and runs nothing.
TEST_F(UpdateApp, TwoRequestsAtOnceOneInstallsTheOtherIsRefusedAtOnce) {
  StartHelper();
  Download(Installer(0));
  qc::Result<HttpResult> first = qc::Fail("not sent"), second = qc::Fail("not sent");
  std::thread a([&] { first = Post(); });
  std::thread b([&] { second = Post(); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status + second->status, 200 + 400) << helper_->Log();
  const HttpResult& refused = first->status == 400 ? *first : *second;
  EXPECT_NE(refused.body.find("\"UpdateError-04\""), std::string::npos) << refused.body;
  const std::string log = helper_->Log();
  const size_t refusal = log.find("another update is still in progress");
  ASSERT_NE(refusal, std::string::npos) << log;
  const size_t finished = log.find("Installation file finished.");
  ASSERT_NE(finished, std::string::npos) << log;
  EXPECT_LT(refusal, finished) << "the second waited for the installer:\n" << log;
  EXPECT_EQ(log.find("Installation file finished.", finished + 1), std::string::npos) << "the installer ran twice";
}
