// POST /log/collect end to end: the real helper service with the Linux stand-ins, the logged-on
// user's folders under a private drive root, the public-address echo served on loopback by the
// test, and each bundle read back by Python's zipfile and by unzip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/constants/commands.h"
#include "connection/support/seat_file.h"
#include "helper/support/installed_services.h"
#include "support/fake_powershell.h"
#include "support/http_client.h"
#include "support/openvpn_corpus.h"
#include "support/scripted_http_server.h"
#include "support/shell.h"

using namespace qc::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The echo service's address in the test build: http://127.0.0.1:49292/?format=text.
constexpr uint16_t kEchoPort = 49292;
// This goes unescaped into the regular expression in Bundles(), so it must stay free of characters
// that are special there; letters and underscores are fine.
const std::string kStaging = "Quelvar_Connect_Diagnostic_Logs";
const std::string kSnapshots[] = {"current_process_list.txt", "ifconfig.txt", "network_adapter.txt", "routes.txt",
                                  "system_info.txt"};

// Doubled braces are literal braces to fmt. Code and description go in without JSON escaping, so
// pass only text that needs none. The result is compared with the body as a whole string, so key
// order and spacing count too.
std::string Envelope(bool status, std::string_view code, std::string_view description) {
  return fmt::format(R"j({{"status":{},"message":{{"code":"{}","description":"{}"}},"results":null}})j",
                     status ? "true" : "false", code, description);
}
const std::string kDone = Envelope(true, "90003", "Folder zipped and contents removed.");
const std::string kInvalid = Envelope(false, "60001", "body is not valid");

// Makes missing parent folders first, and replaces an existing file. The stream is a temporary
// that closes at the end of its statement, so the bytes are written out before the function
// returns.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Nothing is escaped, so the text must hold no single quote. Backslashes and line breaks pass
// through the shell unchanged, which entry names such as a\x and the Python scripts rely on.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Each entry as "<name>\t<method>\t<date and time>\t<flags>", then "testzip <result>", read by
// Python's zipfile (no single quote inside: it goes to the shell in single quotes).
const char* kZipReader = R"py(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print("%s\t%d\t%s\t%d" % (i.filename, i.compress_type, i.date_time, i.flag_bits))
    print("testzip %s" % z.testzip())
)py";

struct Bundle {
  fs::path path;
  std::vector<std::string> names;  // in the archive's order
  std::string listing;             // what the reader printed
};

// SetUp() prepares the seat file, the picked folder and the echo, but leaves the helper stopped. A
// test first plants its files and, if needed, changes the echo's answer, then calls StartHelper(),
// Collect() and ExpectDone(), and last looks at the result through Bundles(), Read() and Entry().
class CollectLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteSeatUsers(root_.str() + "/utmp", {"alice"}));
    fs::create_directories(picked());
    // The handler looks up echo_answer_ anew for each request, so a later Echo() call changes the
    // next answer without a restart. The lock keeps the two from touching the string at the same
    // time.
    auto echo = ScriptedHttpServer::Start([this](const ScriptedHttpServer::Seen&) -> std::optional<std::string> {
      std::lock_guard lock(echo_mutex_);
      return echo_answer_;
    }, kEchoPort);
    ASSERT_TRUE(echo) << echo.error().text;
    echo_ = std::move(*echo);
  }

  // A failed ASSERT here ends only this function, not the test that called it; the test is marked
  // failed but runs on.
  void StartHelper(std::map<std::string, std::string> extra = {}) {
    helper_ = std::make_unique<ServiceProcess>(SeatedHelperOptions(root_.str(), extra));
    ASSERT_TRUE(helper_->Start() && helper_->WaitForPort(kHelperPort)) << helper_->Log();
  }

  // Takes a full HTTP response, as ScriptedHttpServer::Answer builds it, not just a body.
  void Echo(std::string answer) {
    std::lock_guard lock(echo_mutex_);
    echo_answer_ = std::move(answer);
  }

  fs::path drive() const { return fs::path(root_.str()) / "drives" / "C"; }
  fs::path appData() const { return drive() / "Users" / "alice" / "AppData" / "Roaming" / "Quelvar Connect"; }
  fs::path picked() const { return drive() / "Users" / "alice" / "Desktop"; }
  fs::path staging() const { return picked() / kStaging; }
  // The same folder as picked(), in the form a request carries; the two must be changed together.
  static constexpr const char* kPickedPath = R"(C:\Users\alice\Desktop)";

  // The client waits far longer than the route's own limit of 10 s, so an overrun arrives as the
  // server's 408 and not as a client timeout. Tests with malformed bodies call this directly.
  qc::Result<HttpResult> Post(const std::string& body, std::chrono::milliseconds limit = 60s) {
    return Request("POST", "127.0.0.1", kHelperPort, "/log/collect", {{"Content-Type", "application/json"}}, body,
                   limit);
  }
  // dump() doubles the backslashes as JSON requires, so callers pass the path as Windows writes
  // it.
  qc::Result<HttpResult> Collect(const std::string& path = kPickedPath) {
    return Post(nlohmann::json{{"path", path}}.dump());
  }
  // The ASSERT comes first because status and body can only be read from a result that holds an
  // answer.
  void ExpectDone(const qc::Result<HttpResult>& r) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200) << helper_->Log();
    EXPECT_EQ(r->body, kDone);
  }

  // The bundles in a staging folder, oldest name first.
  static std::vector<fs::path> Bundles(const fs::path& folder) {
    std::vector<fs::path> found;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception. Tests count on that when they look before any bundle was made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (std::regex_match(e.path().filename().string(), std::regex(kStaging + "_[0-9]{14}\\.zip"))) found.push_back(e.path());
    // The digits have a fixed width, so text order is also number order.
    std::sort(found.begin(), found.end());
    return found;
  }

  // Reads the bundle with Python and with unzip; every property of the format is checked here.
  static Bundle Read(const fs::path& path) {
    Bundle b{path, {}, {}};
    // Standard error is merged in, so a Python traceback lands in the listing and in the failure
    // message.
    auto read = RunShell("python3 -c " + Quoted(kZipReader) + " " + Quoted(path.string()) + " 2>&1");
    EXPECT_EQ(read.code, 0) << read.output;
    b.listing = read.output;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("testzip ", 0) == 0) {
        // testzip() reads the entries through and returns the first one with a bad checksum, or
        // None.
        EXPECT_EQ(line, "testzip None");
        continue;
      }
      std::vector<std::string> f;
      std::istringstream fields(line);
      // The date is printed as a tuple with commas and spaces but no tab, so it stays one field.
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      if (f.size() != 4) {
        ADD_FAILURE() << line;
        continue;
      }
      b.names.push_back(f[0]);
      // Method 8 is deflate; a stored entry would show 0.
      EXPECT_EQ(f[1], "8") << f[0];
      // A date and time field of zero decodes to this: years count from 1980, and month and day
      // are plain numbers that stay 0. The entries thus carry no real time.
      EXPECT_EQ(f[2], "(1980, 0, 0, 0, 0, 0)") << f[0];
      EXPECT_EQ(f[0].find('/'), std::string::npos) << "backslashes only: " << f[0];
      EXPECT_NE(f[0].back(), '\\') << "no folder entries: " << f[0];
    }
    // A second, independent reader: -t tests the archive without extracting anything.
    auto test = RunShell("unzip -tqq " + Quoted(path.string()) + " 2>&1");
    EXPECT_EQ(test.code, 0) << test.output;
    return b;
  }

  // One entry's bytes.
  static std::string Entry(const fs::path& bundle, const std::string& name) {
    const std::string script = "import sys, zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))";
    return RunShell("python3 -c " + Quoted(script) + " " + Quoted(bundle.string()) + " " + Quoted(name)).output;
  }

  // Lists one level only, with files, folders and links alike, so comparing the result with a full
  // list catches both additions and removals. A missing folder gives an empty list.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: the helper goes first, then the echo, then the mutex
  // and answer that the echo's handler uses, and the root folder last. Keep this order when adding
  // members.
  TempDir root_;
  std::mutex echo_mutex_;
  // The space and line break around the address are deliberate input: the summary is expected to
  // show the bare 203.0.113.7.
  std::optional<std::string> echo_answer_ = ScriptedHttpServer::Answer("HTTP/1.1 200 OK", " 203.0.113.7\n");
  std::unique_ptr<ScriptedHttpServer> echo_;
  std::unique_ptr<ServiceProcess> helper_;
};

// The whole bundle from a tree that holds everything the copy must leave out or keep.
TEST_F(CollectLogs, BundleHoldsSnapshotsAndTheLogFoldersInWalkOrder) {
  const fs::path victim = fs::path(root_.str()) / "victim";
  WriteBytes(victim / "secret.txt", "victim");
  WriteBytes(appData() / "service.log", "service log");
  WriteBytes(appData() / "helper.log", "helper log");
  // The file a.txt and the folder a pin down the walk order. Sorted by full path, a.txt would come
  // before a\x, because '.' sorts before '\'. The expected list has a\x first, since names are
  // compared folder by folder and "a" is shorter.
  WriteBytes(appData() / "a.txt", "a");
  WriteBytes(appData() / "a" / "x", "x");
  // Only a folder named exactly Cache is left out. The lower-case folder cache and the plain file
  // other/Cache below must both be packed.
  WriteBytes(appData() / "deep" / "x" / "Cache" / "junk", "cache");
  WriteBytes(appData() / "cache" / "kept.txt", "kept");
  WriteBytes(appData() / "other" / "Cache", "a file named Cache");
  // SingletonLock, by contrast, is left out both as a file and as a folder with its contents.
  WriteBytes(appData() / "SingletonLock", "lock");
  WriteBytes(appData() / "sub" / "SingletonLock" / "inner", "lock folder");
  WriteBytes(appData() / "sub" / "keep.txt", "keep");
  WriteBytes(appData() / "Ab3dE5gH7j", "ten letters, packed like any other name");
  fs::create_directories(appData() / "empty");
  WriteBytes(appData() / "ui.log", "old top-level copy");
  WriteBytes(appData() / "logs" / "ui.log", "desktop UI log");
  // The comment after the opening tag checks that the block is still recognised as a key. Only its
  // body may be replaced; the tags, the ca block and the other lines must come through unchanged.
  WriteBytes(appData() / "connect.ovpn", "client\n<ca>\nCA\n</ca>\n<key> # private\nPRIVATE-KEY\n</key>\nverb 3\n");
  fs::create_symlink(victim / "secret.txt", appData() / "link.txt");
  fs::create_directory_symlink(victim, appData() / "logs" / "linked");
  // Opening a pipe for reading normally blocks until a writer appears, so a copy that treated it
  // as a plain file would hang here.
  ASSERT_EQ(::mkfifo((appData() / "pipe").c_str(), 0666), 0);
  StartHelper();

  ExpectDone(Collect());
  ASSERT_EQ(Bundles(staging()).size(), 1u) << helper_->Log();
  // Nothing but the staging folder may be left in the picked folder, and nothing but the zip
  // inside that, so working copies must be gone by the time of the answer.
  EXPECT_EQ(Names(picked()), std::vector<std::string>{kStaging});
  EXPECT_EQ(Names(staging()), std::vector<std::string>{Bundles(staging())[0].filename().string()});
  const Bundle bundle = Read(Bundles(staging())[0]);
  // The snapshots, the desktop UI's logs at the top, then the data folder in walk order; the
  // data folder's own top-level ui.log comes second and stays out.
  EXPECT_EQ(bundle.names, (std::vector<std::string>{
                              "ifconfig.txt", "routes.txt", "current_process_list.txt", "network_adapter.txt",
                              "system_info.txt", "ui.log", "Ab3dE5gH7j", "a\\x", "a.txt", "cache\\kept.txt",
                              "connect.ovpn", "helper.log", "logs\\ui.log", "other\\Cache", "service.log",
                              "sub\\keep.txt"}))
      << bundle.listing << helper_->Log();
  // The caller's alone: root's here, and nobody else may read or enter.
  EXPECT_EQ(fs::status(bundle.path).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(fs::status(staging()).permissions() & fs::perms::mask, fs::perms(0700));

  EXPECT_EQ(Entry(bundle.path, "ui.log"), "desktop UI log");
  EXPECT_EQ(Entry(bundle.path, "connect.ovpn"), "client\n<ca>\nCA\n</ca>\n<key> # private\n[redacted]\n</key>\nverb 3\n");
  EXPECT_EQ(ReadFile((victim / "secret.txt").string()), "victim");
  EXPECT_EQ(Names(victim), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(ReadFile((appData() / "ui.log").string()), "old top-level copy") << "the sources stay";
  const std::string log = helper_->Log();
  // These are matched as literal text, %code% included. The closing line break makes sure that the
  // message ends there, so a longer name starting with Cache would not count.
  for (const std::string line : {"[INFO] -*- 110020 -*- Ignoring folder: Cache\n",
                                 "[INFO] -*- 110020 -*- Ignoring folder: SingletonLock\n",
                                 "[INFO] -*- 110021 -*- Ignoring file: SingletonLock\n",
                                 "[INFO] -*- %code% -*- Folder copied successfully!\n",
                                 "[INFO] -*- %code% -*- Folder zipped and contents removed.\n",
                                 "[INFO] -*- 90003 -*- Folder zipped and contents removed.\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_NE(log.find("Ignoring link: C:\\Users\\alice\\AppData\\Roaming\\Quelvar Connect\\link.txt"), std::string::npos);
  EXPECT_NE(log.find("Ignoring special file: C:\\Users\\alice\\AppData\\Roaming\\Quelvar Connect\\pipe"),
            std::string::npos);

  // The snapshots' own formats.
  const std::string processes = Entry(bundle.path, "current_process_list.txt");
  ASSERT_FALSE(processes.empty());
  EXPECT_EQ(processes.back(), '\n');
  std::istringstream lines(processes);
  long previous = -1;
  bool sawHelper = false;
  // Parsed by hand: another user's command line may be megabytes long, too deep for std::regex.
  for (std::string line; std::getline(lines, line);) {
    // In "PID: 42, Name: sh, Cmdline: ..." the id starts at 5 and digits becomes 7, where ", Name:
    // " must begin; substr(5, 2) then yields 42. A line without the prefix gets 5 and fails the
    // digits > 5 check.
    const size_t digits = line.rfind("PID: ", 0) == 0 ? line.find_first_not_of("0123456789", 5) : 5;
    const size_t name = line.find(", Name: ", digits);
    const size_t cmdline = line.find(", Cmdline: ", name);
    ASSERT_TRUE(digits > 5 && name == digits && cmdline != std::string::npos) << line.substr(0, 200);
    const long pid = std::stol(line.substr(5, digits - 5));
    // Strictly greater, so an id listed twice fails as well.
    EXPECT_GT(pid, previous) << "ascending ids";
    previous = pid;
    // The search starts at the command line, so a match in the name field alone is not enough.
    if (pid == helper_->pid()) sawHelper = line.find("quelvar-helper-service", cmdline) != std::string::npos;
  }
  EXPECT_TRUE(sawHelper) << processes;

  const std::string summary = Entry(bundle.path, "system_info.txt");
  EXPECT_NE(summary.back(), '\n');
  const std::string pattern =
      "Hostname: .+\nUsername: .+\nUser ID: \\d+\nUser GID: \\d+\nHome directory: .+\nOS: windows\n"
      "Architecture: amd64\nNumber of CPUs: [1-9]\\d*\nCurrent CPU Usage: \\d+\\.\\d\\d%\n"
      "Total Memory: \\d+\\.\\d [KMGTPE]B\nAvailable Memory: \\d+\\.\\d [KMGTPE]B\n"
      "Disk C: - Total: .+, Free: .+, Used: .+, Usage: \\d+\\.\\d\\d%\n"
      "Public IP: 203\\.0\\.113\\.7\nLocal IP( error)?: .+\nBackground service status : false";
  // regex_match needs the whole text to fit, and '.' does not match a line break, so an extra,
  // missing or reordered line fails. The status is false because this test starts no connection
  // service.
  EXPECT_TRUE(std::regex_match(summary, std::regex(pattern))) << summary;
  EXPECT_EQ(echo_->Requests().at(0).target, "/?format=text");
  EXPECT_NE(log.find("[ERROR] -*- 110018 -*- "), std::string::npos) << "the connection service is down";
}

// With the connection service up the summary says so; an echo that answers with anything but an
// address is an error, never the address.
TEST_F(CollectLogs, SummaryProbesTheConnectionServiceAndRefusesAnEchoThatIsNoAddress) {
  ServiceProcess connection({.env = ServiceTestEnv(root_.str())});
  ASSERT_TRUE(connection.Start() && connection.WaitForPort(kConnectPort)) << connection.Log();
  Echo(ScriptedHttpServer::Answer("HTTP/1.1 200 OK", "<html>captive portal</html>"));
  StartHelper();
  ExpectDone(Collect());
  ASSERT_EQ(Bundles(staging()).size(), 1u);
  const std::string summary = Entry(Bundles(staging())[0], "system_info.txt");
  EXPECT_NE(summary.find("\nPublic IP error: "), std::string::npos) << summary;
  EXPECT_TRUE(summary.ends_with("\nBackground service status : true")) << summary;
  const std::string log = helper_->Log();
  const size_t lookup = log.find("[ERROR] -*- 110017 -*- ");
  ASSERT_NE(lookup, std::string::npos) << log;
  // The search starts at the lookup error, so 91013 has to come after 110017 in the log.
  EXPECT_NE(log.find("[ERROR] -*- 91013 -*- ", lookup), std::string::npos) << log;
}

// The first bundle is still in the staging folder when the second is made: it must be neither
// packed nor replaced. The file notes.zip.txt has .zip inside its name without being a bundle, and
// must be left alone too.
TEST_F(CollectLogs, SecondBundleBesideTheFirstWithoutIt) {
  WriteBytes(appData() / "service.log", "service log");
  WriteBytes(staging() / "notes.zip.txt", "not packed, not removed");
  StartHelper();
  ExpectDone(Collect());
  ExpectDone(Collect());
  const auto bundles = Bundles(staging());
  ASSERT_EQ(bundles.size(), 2u) << helper_->Log();
  EXPECT_NE(bundles[0], bundles[1]);
  for (const auto& path : bundles) {
    const Bundle b = Read(path);
    EXPECT_EQ(std::count(b.names.begin(), b.names.end(), "service.log"), 1) << b.listing;
    for (const auto& name : b.names) EXPECT_EQ(name.find(".zip"), std::string::npos) << name;
  }
  EXPECT_EQ(ReadFile((staging() / "notes.zip.txt").string()), "not packed, not removed");
}

// No secret of any profile of the corpus reaches a bundle collected after it; a profile that
// cannot be read as OpenVPN reads it stays out.
TEST_F(CollectLogs, ProfileSecretsNeverReachTheBundle) {
  StartHelper();
  std::size_t withSecrets = 0;
  for (const auto& [name, profile] : OpenvpnCorpus()) {
    const std::vector<std::string> secrets = LooseSecretLines(profile);
    if (secrets.empty()) continue;
    SCOPED_TRACE(name);
    ++withSecrets;
    WriteBytes(appData() / "connect.ovpn", profile);
    ExpectDone(Collect());
    const auto bundles = Bundles(staging());
    ASSERT_EQ(bundles.size(), 1u) << helper_->Log();
    const std::string packed = Entry(bundles[0], "connect.ovpn");
    // Shows that the profile was really packed. Without it, a missing entry would read as empty
    // text and the search for secrets below would pass without testing anything.
    EXPECT_NE(packed.find("[redacted]"), std::string::npos) << packed;
    for (const std::string& secret : secrets) EXPECT_EQ(packed.find(secret), std::string::npos) << secret;
    // Cleared so that the next round again finds exactly one bundle, its own.
    fs::remove(bundles[0]);
  }
  // An empty corpus would skip the loop and pass; this count prevents that.
  EXPECT_GT(withSecrets, 30u) << "corpus not found in " << OpenvpnCorpusFolder();

  WriteBytes(appData() / "connect.ovpn", "client\n<key>\nPRIVATE-KEY-OF-A-BLOCK-NEVER-CLOSED\n");
  ExpectDone(Collect());
  const Bundle bundle = Read(Bundles(staging()).at(0));
  EXPECT_EQ(std::ranges::count(bundle.names, "connect.ovpn"), 0) << bundle.listing;
  EXPECT_NE(helper_->Log().find("connect.ovpn is left out of the bundle, it cannot be read as OpenVPN reads it: "
                                "line 2: <key> opens an inline block that is not closed"),
            std::string::npos)
      << helper_->Log();
}

TEST_F(CollectLogs, PathsNotOnADriveAreRefusedAndNothingIsWritten) {
  StartHelper();
  // The bodies cover an empty path, a relative one, a network share (\\host\share once JSON is
  // decoded), a drive without a root, a missing key, a wrong type and text that is not JSON. They
  // share one answer.
  for (const std::string body : {R"({"path":""})", R"({"path":"relative"})", R"({"path":"\\\\host\\share"})",
                                 R"({"path":"C:relative"})", "{}", R"({"path":5})", "not json", ""}) {
    auto r = Post(body);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, kInvalid) << body;
  }
  EXPECT_TRUE(Names(picked()).empty());
  EXPECT_FALSE(fs::exists(fs::path(QUELVAR_RUNTIME_DIR) / kStaging));
  EXPECT_EQ(helper_->Log().find(") saved"), std::string::npos) << helper_->Log();
}

// A link planted as the bundle's folder, or on the way to it, is refused: nothing is written
// through it. One planted inside the bundle's folder is neither packed nor followed, and stays.
TEST_F(CollectLogs, LinksPlantedOnTheWayAtOrInTheBundlesFolderAreNeverFollowed) {
  const fs::path victim = fs::path(root_.str()) / "victim";
  WriteBytes(victim / "keep.txt", "victim");
  fs::create_directory_symlink(victim, staging());
  fs::create_directory_symlink(victim, picked() / "linked");
  StartHelper();
  // The first path meets the link at the staging folder, the second has a link as its last part.
  // The third passes through a link and steps back, which comes out at Desktop if resolved as
  // text. In the fourth, two steps up from <root>/drives/C would reach <root>/victim if ".." could
  // leave the drive.
  for (const std::string path : {std::string(kPickedPath), std::string(kPickedPath) + "\\linked",
                                 std::string(kPickedPath) + "\\..\\Desktop\\linked\\..", std::string("C:\\..\\..\\victim")}) {
    SCOPED_TRACE(path);
    auto r = Collect(path);
    ASSERT_TRUE(r) << r.error().text;
    // These paths are well formed, so the answer is 500 from the collection itself and not the 400
    // for an invalid body.
    EXPECT_EQ(r->status, 500) << helper_->Log();
    EXPECT_NE(r->body.find(R"("code":"90002","description":"Error while zipping and cleaning folder: )"),
              std::string::npos)
        << r->body;
    EXPECT_EQ(Names(victim), std::vector<std::string>{"keep.txt"});
  }
  EXPECT_NE(helper_->Log().find("[ERROR] -*- 110004 -*- "), std::string::npos) << helper_->Log();

  // Removes the link, not the folder it points to. It has to go first: create_directories would
  // accept a link to a folder as already there, and the second half would run against victim.
  fs::remove(staging());
  fs::create_directories(staging());
  fs::create_directory_symlink(victim, staging() / "planted");
  ExpectDone(Collect());
  EXPECT_EQ(Names(victim), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(fs::is_symlink(staging() / "planted"));
  ASSERT_EQ(Bundles(staging()).size(), 1u);
  for (const auto& name : Read(Bundles(staging())[0]).names) EXPECT_EQ(name.find("keep"), std::string::npos) << name;
}

// Sparse files are packed by what they hold, never written out with their holes; past the limit
// of a file they stay out, each with its log line.
TEST_F(CollectLogs, SparseAndOversizedFilesNeverFillTheDisk) {
  WriteBytes(appData() / "service.log", "service log");
  // The sizes are 4 GiB, one byte more than 256 MiB (268435457), and 64 MiB. resize_file extends
  // an empty file without writing data, so the test itself needs hardly any disk space.
  for (const auto& [name, size] : {std::pair{"huge.log", std::uintmax_t{4} << 30},
                                   std::pair{"over.log", (std::uintmax_t{256} << 20) + 1},
                                   std::pair{"within.log", std::uintmax_t{64} << 20}}) {
    WriteBytes(appData() / name, "");
    fs::resize_file(appData() / name, size);
  }
  StartHelper();
  ExpectDone(Collect());
  ASSERT_EQ(Bundles(staging()).size(), 1u) << helper_->Log();
  const Bundle b = Read(Bundles(staging())[0]);
  for (const std::string name : {"service.log", "within.log"})
    EXPECT_NE(std::find(b.names.begin(), b.names.end(), name), b.names.end()) << name << b.listing;
  for (const std::string name : {"huge.log", "over.log"})
    EXPECT_EQ(std::find(b.names.begin(), b.names.end(), name), b.names.end()) << name << b.listing;
  // Deflate shrinks 64 MiB of zeros to well under 1 MiB, so 4 MiB leaves ample room for the
  // snapshots, yet fails if within.log were stored at full length.
  EXPECT_LT(fs::file_size(Bundles(staging())[0]), std::uintmax_t{4} << 20) << "holes were written out";
  const std::string log = helper_->Log();
  for (const std::string name : {"huge.log", "over.log"})
    EXPECT_NE(log.find("Not packing C:\\Users\\alice\\AppData\\Roaming\\Quelvar Connect\\" + name + ": "),
              std::string::npos)
        << log;
}

// A file the copy cannot take (here one with a second name) is listed; the bundle still comes.
TEST_F(CollectLogs, FileThatCannotBeCopiedIsListedAndTheRestIsBundled) {
  WriteBytes(appData() / "service.log", "service log");
  WriteBytes(appData() / "twice.log", "two names");
  // The second name lies outside the copied tree, so only the file's link count gives it away.
  fs::create_hard_link(appData() / "twice.log", fs::path(root_.str()) / "second-name");
  StartHelper();
  ExpectDone(Collect());
  ASSERT_EQ(Bundles(staging()).size(), 1u);
  const Bundle b = Read(Bundles(staging())[0]);
  EXPECT_NE(std::find(b.names.begin(), b.names.end(), "service.log"), b.names.end()) << b.listing;
  EXPECT_EQ(std::find(b.names.begin(), b.names.end(), "twice.log"), b.names.end()) << b.listing;
  const std::string log = helper_->Log();
  EXPECT_NE(log.find("[ERROR] -*- 110012 -*- "), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] -*- 91010 -*- ["), std::string::npos) << log;
  // The success line must be absent although the request is still answered as done: a partial copy
  // shows only in the log.
  EXPECT_EQ(log.find("Folder copied successfully!"), std::string::npos);
}

// A picked folder inside the copied tree is not copied into itself, and one whose own path holds
// ".zip" still gets its files packed.
TEST_F(CollectLogs, PickedFoldersInsideTheTreeOrNamedZipStillPack) {
  WriteBytes(appData() / "service.log", "service log");
  StartHelper();
  // The first round leaves its bundle inside the data folder, so the second round, which picks a
  // folder elsewhere, must also keep that old staging folder out of its own bundle.
  for (const std::string picked : {R"(C:\Users\alice\AppData\Roaming\Quelvar Connect)", R"(C:\Users\alice\Desktop\x.zip)"}) {
    fs::create_directories(drive() / "Users" / "alice" / "Desktop" / "x.zip");
    auto r = Collect(picked);
    ExpectDone(r);
    std::string native = (drive() / picked.substr(3)).string();
    std::replace(native.begin(), native.end(), '\\', '/');
    const auto bundles = Bundles(fs::path(native) / kStaging);
    ASSERT_EQ(bundles.size(), 1u) << picked << helper_->Log();
    const Bundle b = Read(bundles[0]);
    EXPECT_NE(std::find(b.names.begin(), b.names.end(), "system_info.txt"), b.names.end()) << b.listing;
    for (const auto& name : b.names) EXPECT_EQ(name.find(kStaging), std::string::npos) << name;
  }
}

// The answer comes at the route's limit (10 s in the test build); the collection goes on and
// leaves its bundle.
TEST_F(CollectLogs, RequestThatOverranItsLimitStillFinishesItsBundle) {
  FakePowershell fake;
  // The 12 s delay exceeds the route's 10 s limit, so the answer goes out while this command is
  // still running.
  fake.On(qc::commands::NetworkConfiguration, FakeReply{.stdoutText = "slow", .delayMs = 12000})
      .On(qc::commands::SystemDisk, FakeReply{.stdoutText = "C\n"})
      .Default(FakeReply{.stdoutText = "C:\\Users\\alice\n"});
  StartHelper({{"PATH", std::getenv("PATH")}});
  auto r = Collect();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 408) << helper_->Log();
  EXPECT_TRUE(Bundles(staging()).empty());
  // Polls for up to 30 s (300 times 100 ms), and stops as soon as a bundle appears.
  for (int i = 0; i < 300 && Bundles(staging()).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Bundles(staging()).size(), 1u) << helper_->Log();
  // A file with the right name does not yet prove that the collection is over, so the entry is
  // read only after this line was logged.
  ASSERT_TRUE(helper_->WaitForLog("[INFO] -*- 90003 -*- Folder zipped and contents removed.\n"));
  EXPECT_EQ(Entry(Bundles(staging())[0], "ifconfig.txt"), "slow");
}

}  // namespace
