// The link-safe file operations: what they refuse in a folder another user controls, what they
// leave on disk, and the protected folder's owner and rights.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/files.h"
#include "common/platform/internal/files_internal.h"
#include "support/os.h"
#include "support/temp_dir.h"
#include "support/unmade_cases.h"

namespace fs = std::filesystem;
namespace platform = qc::platform;
namespace os = qc::testing::os;
using qc::testing::UnmadeCases;

namespace {

std::string ReadBack(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

#ifndef _WIN32
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t OwnerOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}
#else
// Owner Administrators; SYSTEM and Administrators alone, inherited by everything inside.
constexpr const char* ProtectedAccess = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Its parent: the same, and users may read and list it.
constexpr const char* ProtectedParentAccess = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
#endif

// Opening a planted link is refused: POSIX does not follow it; Windows opens the link itself,
// which is no regular file.
#ifdef _WIN32
const std::string LinkRefusal = "not a regular file";
#else
const std::string LinkRefusal = "too many levels of symbolic links";
#endif

// A status as an assertion, with the error's text when it failed.
::testing::AssertionResult Ok(const qc::Status& status) {
  if (status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error().text;
}

std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The user's folder holds a name another user placed; "system" stands for a file of the machine
// the service must never change. No umask, so modes asked for are the modes seen.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    old_umask_ = ::umask(0);
#endif
    fs::create_directories(user());
    fs::create_directories(system());
    WriteBytes(secret(), "secret");
    fs::permissions(secret(), fs::perms(0600));
  }
#ifndef _WIN32
  void TearDown() override { ::umask(old_umask_); }
#endif

  fs::path user() const { return root_.path() / "user"; }
  fs::path system() const { return root_.path() / "system"; }
  fs::path secret() const { return system() / "secret"; }

  qc::testing::TempDir root_;
#ifndef _WIN32
  mode_t old_umask_ = 0;
#endif
  UnmadeCases unmade_;
};

TEST_F(FilesTest, RefusesLinksSecondNamesAndFifosWithoutTouchingTheirTarget) {
  const fs::path planted = user() / "connect.ovpn";
  const std::string path = planted.string();
  struct Plant {
    const char* what;
    std::function<std::optional<std::string>()> place;  // nullopt once placed, else why not
    std::string reason;       // why opening the name is refused
    std::string writeReason;  // the same for writing, where it differs
  };
  const std::vector<Plant> plants = {
      {"symbolic link", [&] { return os::MakeFileLink(secret(), planted); }, LinkRefusal, ""},
      {"dangling symbolic link", [&] { return os::MakeFileLink(system() / "new", planted); }, LinkRefusal, ""},
      {"hard link",
       [&]() -> std::optional<std::string> {
         fs::create_hard_link(secret(), planted);
         return std::nullopt;
       },
       "file has more than one link", ""},
#ifndef _WIN32
      // Opened without waiting for a peer: a FIFO must not hold the service forever.
      {"FIFO",
       [&]() -> std::optional<std::string> {
         if (::mkfifo(planted.c_str(), 0666) != 0) return "mkfifo failed";
         return std::nullopt;
       },
       "not a regular file", "no such device or address"},
#endif
  };
  struct Operation {
    const char* what;
    std::function<qc::Status()> run;
    enum { Reads, Writes, Creates } kind;
  };
  auto status = [](auto result) { return result ? qc::Status{} : qc::Fail(result.error()); };
  const Operation operations[] = {
      {"open for reading", [&] { return status(platform::OpenForReading(path)); }, Operation::Reads},
      {"read whole", [&] { return status(platform::ReadFile(path)); }, Operation::Reads},
      {"read if there", [&] { return status(platform::ReadFileIfExists(path)); }, Operation::Reads},
      {"open for writing", [&] { return status(platform::OpenForWriting(path)); }, Operation::Writes},
      {"open for appending", [&] { return status(platform::OpenForWriting(path, {.truncate = false})); },
       Operation::Writes},
      {"write whole", [&] { return platform::WriteFile(path, "pwned", 0644); }, Operation::Writes},
      {"create", [&] { return status(platform::CreateExclusive(path, 0600)); }, Operation::Creates},
  };
  for (const Plant& plant : plants) {
    for (const Operation& op : operations) {
      SCOPED_TRACE(std::string(plant.what) + ", " + op.what);
      fs::remove(planted);
      if (!unmade_.Made(plant.place(), plant.what)) break;
      qc::Status outcome = op.run();
      ASSERT_FALSE(outcome);
      std::string reason = plant.reason;
      if (op.kind == Operation::Writes && !plant.writeReason.empty()) reason = plant.writeReason;
      if (op.kind == Operation::Creates) reason = os::Texts().fileExists;
      EXPECT_EQ(outcome.error().text, "open " + path + ": " + reason);
      EXPECT_EQ(ReadBack(secret()), "secret");
#ifndef _WIN32
      EXPECT_EQ(ModeOf(secret()), 0600u);
#endif
      EXPECT_FALSE(fs::exists(system() / "new"));
    }
  }
  unmade_.SkipIfAny();
}

TEST_F(FilesTest, WritesReadsAndRemovesRegularFiles) {
  const fs::path file = user() / "connect.ovpn";
  const std::string path = file.string();

  auto missing = platform::ReadFileIfExists(path);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(missing->has_value());
  auto absent = platform::ReadFile(path);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text, "open " + path + ": " + os::Texts().noSuchFile);

  ASSERT_TRUE(Ok(platform::WriteFile(path, "client\nremote 127.0.0.1\n", 0600)));
#ifndef _WIN32
  EXPECT_EQ(ModeOf(file), 0600u);
#endif
  ASSERT_TRUE(Ok(platform::WriteFile(path, "short", 0644)));  // truncates, keeps the file's mode
  EXPECT_EQ(platform::ReadFile(path).value_or("?"), "short");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(file), 0600u);
#endif

  {
    auto appending = platform::OpenForWriting(path, {.truncate = false, .alsoRead = true});
    ASSERT_TRUE(appending) << appending.error().text;
    ASSERT_TRUE(appending->WriteAll(" and more"));
    EXPECT_EQ(appending->ReadAll().value_or("?"), "short and more");
  }
  auto taken = platform::CreateExclusive(path, 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "open " + path + ": " + os::Texts().fileExists);

  // A folder in the file's place: reading fails as the read would, writing at the open (Windows
  // refuses to open a folder as a file at all).
  fs::create_directory(user() / "folder");
  const std::string folder = (user() / "folder").string();
#ifdef _WIN32
  const std::string readOp = "open ";
#else
  const std::string readOp = "read ";
#endif
  EXPECT_EQ(platform::ReadFile(folder).error().text, readOp + folder + ": " + os::Texts().isAFolder);
  EXPECT_EQ(platform::WriteFile(folder, "x", 0600).error().text, "open " + folder + ": " + os::Texts().isAFolder);

  // Removing a link removes the link, never its target.
  if (unmade_.Made(os::MakeFileLink(secret(), user() / "link"), "link to remove")) {
    ASSERT_TRUE(Ok(platform::RemoveFile((user() / "link").string())));
  }
  ASSERT_TRUE(Ok(platform::RemoveFile(path)));
  ASSERT_TRUE(Ok(platform::RemoveFile(folder)));
  EXPECT_TRUE(fs::is_empty(user()));
  EXPECT_EQ(ReadBack(secret()), "secret");
  EXPECT_EQ(platform::RemoveFile(path).error().text, "remove " + path + ": " + os::Texts().noSuchFile);
  unmade_.SkipIfAny();
}

TEST_F(FilesTest, RemovingATreeNeverEntersItsLinks) {
  const fs::path tree = user() / "tree";
  fs::create_directories(tree / "a" / "b");
  WriteBytes(tree / "top", "1");
  WriteBytes(tree / "a" / "b" / "deep", "2");
  unmade_.Made(os::MakeFolderLink(system(), tree / "a" / "to-system"), "link to a folder inside");
  unmade_.Made(os::MakeFileLink(secret(), tree / "a" / "b" / "to-secret"), "link to a file inside");
  fs::create_hard_link(secret(), tree / "second-name");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
#endif

  ASSERT_TRUE(Ok(platform::RemoveTree(tree.string())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(NamesIn(system()), std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadBack(secret()), "secret");

  // The tree's own name a link: the link goes, the folder it names stays.
  if (unmade_.Made(os::MakeFolderLink(system(), tree), "the tree's name a link")) {
    ASSERT_TRUE(Ok(platform::RemoveTree(tree.string())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(NamesIn(system()), std::vector<std::string>{"secret"});
  }

  EXPECT_TRUE(Ok(platform::RemoveTree(tree.string()))) << "nothing there is no error";
  unmade_.SkipIfAny();
}

TEST_F(FilesTest, AtomicWriteLeavesTheOldOrTheNewContentAndNoTemporaryFile) {
  const fs::path file = user() / "config.json";
  const std::string path = file.string();
  const std::string first(64 * 1024, 'a'), second(32 * 1024, 'b');
  ASSERT_TRUE(Ok(platform::WriteFileAtomically(path, first, 0644)));
#ifndef _WIN32
  EXPECT_EQ(ModeOf(file), 0644u);
#endif

  // Readers meanwhile see one content or the other, whole.
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    for (int i = 0; i < 100000 && (writing || i == 0); ++i) {
      auto content = platform::ReadFile(path);
      if (!content || (*content != first && *content != second)) ++torn;
      ++reads;
    }
  });
  qc::Status written;
  for (int i = 0; i < 200 && written; ++i) written = platform::WriteFileAtomically(path, i % 2 ? first : second, 0644);
  writing = false;
  reader.join();
  ASSERT_TRUE(Ok(written));
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(ReadBack(file), first);
  EXPECT_EQ(NamesIn(user()), std::vector<std::string>{"config.json"});

  // A link at the name is replaced, not written through.
  fs::remove(file);
  if (!unmade_.Made(os::MakeFileLink(secret(), file), "link at the name")) WriteBytes(file, "old");
  ASSERT_TRUE(Ok(platform::WriteFileAtomically(path, "new", 0644)));
  EXPECT_FALSE(os::IsLink(file));
  EXPECT_EQ(ReadBack(file), "new");
  EXPECT_EQ(ReadBack(secret()), "secret");

  // A failed write keeps the old content and leaves nothing behind.
  const fs::path blocked = user() / "blocked";
  fs::create_directories(blocked / "inside");
  auto failed = platform::WriteFileAtomically(blocked.string(), "x", 0644);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "rename " + blocked.string() + ": " + os::Texts().isAFolder);
  EXPECT_EQ(NamesIn(user()), (std::vector<std::string>{"blocked", "config.json"}));
  EXPECT_EQ(NamesIn(blocked), std::vector<std::string>{"inside"});
  EXPECT_EQ(ReadBack(file), "new");
  unmade_.SkipIfAny();
}

// The names in a folder other than `name` itself, which the services have moved aside.
std::vector<std::string> MovedAside(const fs::path& folder, const std::string& name) {
  std::vector<std::string> moved;
  for (const std::string& entry : NamesIn(folder))
    if (entry != name) moved.push_back(entry);
  return moved;
}

TEST_F(FilesTest, ProtectedSubIsMadeWithItsRightsAndWhatOthersPutThereIsMovedAside) {
  const fs::path programData = root_.path() / "ProgramData";
  const fs::path product = programData / "Quelvar Connect";
  const fs::path run = product / "run";
  fs::create_directories(programData);
  auto root = platform::Folder::Open(programData.string(), "");
  ASSERT_TRUE(root) << root.error().text;
#ifdef _WIN32
  // Wine keeps no access list on a file: it shows one made up from the Unix mode bits.
  const bool listsKept = !os::UnderWine();
  unmade_.Made(listsKept ? std::nullopt : std::optional<std::string>("Wine keeps no access lists on files"),
               "the folders' access lists");
  auto openToAll = [](const fs::path& p) { return os::MakeFolderOpenToAll(p); };
#else
  auto openToAll = [](const fs::path& p) {
    fs::create_directory(p);
    fs::permissions(p, fs::perms(0777));
    return ::geteuid() != 0 || ::chown(p.c_str(), 65534, 65534) == 0;
  };
#endif

  {
    auto made = root->MakeProtectedSub("Quelvar Connect", platform::ProtectedReaders::kUsers);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(made->Path(), platform::JoinName(programData.string(), "Quelvar Connect"));
    auto inner = made->MakeProtectedSub("run", platform::ProtectedReaders::kNone);
    ASSERT_TRUE(inner) << inner.error().text;
#ifdef _WIN32
    if (listsKept) {
      EXPECT_EQ(os::SecurityText(product), ProtectedParentAccess);
      EXPECT_EQ(os::SecurityText(run), ProtectedAccess);
    }
#else
    EXPECT_EQ(ModeOf(product), 0755u);
    EXPECT_EQ(ModeOf(run), 0700u);
    EXPECT_EQ(OwnerOf(run), ::geteuid());
#endif
    auto kept = inner->OpenForWriting("kept", {.mode = 0600});
    ASSERT_TRUE(kept) << kept.error().text;
  }
  auto productHeld = root->MakeProtectedSub("Quelvar Connect", platform::ProtectedReaders::kUsers);
  ASSERT_TRUE(productHeld) << productHeld.error().text;
  const platform::Folder& held = *productHeld;

  // Found again as ours: kept, with what it holds.
  {
    auto again = held.MakeProtectedSub("run", platform::ProtectedReaders::kNone);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(fs::exists(run / "kept"));
    EXPECT_EQ(NamesIn(product), std::vector<std::string>{"run"});
  }

  // Made beforehand by someone else, open to all (it may still be held open with rights of its
  // maker's), a link to a folder of the system and a file: each moved aside untouched, the
  // folder made anew.
  struct Plant {
    const char* what;
    std::function<std::optional<std::string>()> make;
  };
  const std::vector<Plant> plants = {
      {"a folder open to all",
       [&]() -> std::optional<std::string> {
         if (!openToAll(run)) return "the folder could not be made open to all";
         WriteBytes(run / "planted", "x");
         return std::nullopt;
       }},
      {"a link to a folder of the system", [&] { return os::MakeFolderLink(system(), run); }},
      {"a file", [&]() -> std::optional<std::string> {
         WriteBytes(run, "file");
         return std::nullopt;
       }},
  };
  const auto systemNames = NamesIn(system());
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    ASSERT_TRUE(Ok(platform::RemoveTree(run.string())));
    for (const std::string& name : MovedAside(product, "run")) fs::remove_all(product / name);
    if (!unmade_.Made(plant.make(), plant.what)) continue;
    auto fresh = held.MakeProtectedSub("run", platform::ProtectedReaders::kNone);
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(run)));
    EXPECT_TRUE(fs::is_empty(run));
    const auto moved = MovedAside(product, "run");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].starts_with("run.moved-")) << moved[0];
#ifdef _WIN32
    if (listsKept) EXPECT_EQ(os::SecurityText(run), ProtectedAccess);
#else
    EXPECT_EQ(ModeOf(run), 0700u);
    EXPECT_EQ(OwnerOf(run), ::geteuid());
#endif
    EXPECT_EQ(NamesIn(system()), systemNames);
    EXPECT_EQ(ReadBack(secret()), "secret");
  }
  unmade_.SkipIfAny();
}

}  // namespace

// Names that would lead out of the folder they are joined to.
TEST(SingleName, OnlyAPlainNameStaysInsideItsFolder) {
  for (const char* name : {"..", ".", "pending\\x", "pending/x", "../x", "C:x", "C:\\x", "\\\\host\\x", ""}) {
    EXPECT_FALSE(platform::IsSingleName(name)) << name;
  }
  EXPECT_TRUE(platform::IsSingleName("Quelvar-Connect-Setup 4.1.0.exe"));
  EXPECT_TRUE(platform::IsSingleName("..exe"));
}

// A folder reached below a trusted one: a link anywhere on the way is refused, and a folder swapped
// for a link after it was opened changes nothing, since the operations go through the folder held.
TEST_F(FilesTest, FolderHeldOpenNeverFollowsALinkOnTheWay) {
  fs::create_directories(user() / "AppData" / "Local");
  const std::string anchor = root_.path().string();
  if (unmade_.Made(os::MakeFolderLink(system(), user() / "AppData" / "Local" / "updater"), "a link on the way")) {
    auto refused = platform::Folder::Open(anchor, "user\\AppData\\Local\\updater");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "open " + anchor + "\\user\\AppData\\Local\\updater: " + std::string(platform::detail::LinkNotFolder));
    fs::remove(user() / "AppData" / "Local" / "updater");
  }
  fs::create_directories(user() / "AppData" / "Local" / "updater" / "pending");
  auto folder = platform::Folder::Open(anchor, "user\\AppData\\Local\\updater");
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(folder->Path(), anchor + "\\user\\AppData\\Local\\updater");

  // Written, read back, removed; only single names are taken.
  {
    auto file = folder->OpenForWriting("cloud.yml", {.mode = 0600});
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(Ok(file->WriteAll("manifest")));
  }
  EXPECT_EQ(ReadBack(user() / "AppData" / "Local" / "updater" / "cloud.yml"), "manifest");
  auto reader = folder->OpenForReading("cloud.yml");
  ASSERT_TRUE(reader);
  char bytes[16];
  auto n = reader->Read(bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(bytes, *n), "manifest");
  EXPECT_EQ(*reader->Size(), 8u);
  EXPECT_EQ(*reader->Read(bytes), 0u) << "at the end";
  for (const char* name : {"..", ".", "pending\\x", "pending/x", "../x", "C:x", "C:\\x", "\\\\host\\x", ""}) {
    EXPECT_FALSE(folder->OpenForReading(name)) << name;
  }
  EXPECT_TRUE(Ok(folder->RemoveFile("cloud.yml")));

  // The pending folder swapped for a link to the system's folder after the walk: whatever the
  // held folder does stays in the user's folder, or the swap itself was refused.
  auto pending = folder->Sub("pending");
  ASSERT_TRUE(pending) << pending.error().text;
  const fs::path moved = user() / "AppData" / "Local" / "updater" / "pending-moved";
  std::error_code renamed;
  fs::rename(user() / "AppData" / "Local" / "updater" / "pending", moved, renamed);
  if (!renamed) (void)os::MakeFolderLink(system(), user() / "AppData" / "Local" / "updater" / "pending");
  {
    auto file = pending->OpenForWriting("secret", {.mode = 0600});
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(Ok(file->WriteAll("planted")));
  }
  EXPECT_EQ(ReadBack(secret()), "secret");
  EXPECT_EQ(ReadBack((renamed ? user() / "AppData" / "Local" / "updater" / "pending" : moved) / "secret"), "planted");

  // A link in an entry's place is removed itself.
  pending = platform::Folder{};
  if (!renamed) {
    ASSERT_TRUE(os::IsLink(user() / "AppData" / "Local" / "updater" / "pending"));
  }
  ASSERT_TRUE(Ok(folder->RemoveTree("pending")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(user() / "AppData" / "Local" / "updater" / "pending")));
  EXPECT_EQ(NamesIn(system()), std::vector<std::string>{"secret"});
  unmade_.SkipIfAny();
}

namespace {

// A folder listing as readable lines, "name (kind)", for comparisons that show what differs.
std::vector<std::string> Described(const std::vector<platform::FolderEntry>& entries) {
  static constexpr const char* kinds[] = {"file", "folder", "link", "other"};
  std::vector<std::string> lines;
  for (const auto& entry : entries) lines.push_back(entry.name + " (" + kinds[static_cast<int>(entry.kind)] + ")");
  return lines;
}

// A UTF-8 name as a path on either system.
fs::path Utf8(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

// Opening `at` for writing as a new file, by path and through `folder` (which holds `at`).
struct ExclusiveOpener {
  const char* what;
  std::string path;  // as errors name it
  std::function<qc::Result<platform::File>()> open;
};

std::vector<ExclusiveOpener> ExclusiveOpeners(const platform::Folder& folder, const fs::path& at) {
  const std::string name = at.filename().string();
  return {
      {"by path", at.string(),
       [=] { return platform::OpenForWriting(at.string(), {.mode = 0600, .exclusive = true}); }},
      {"in a folder held", folder.Path() + "\\" + name,
       [&folder, name] { return folder.OpenForWriting(name, {.mode = 0600, .exclusive = true}); }},
  };
}

}  // namespace

// Writing that insists on a new file makes one at a free name, and leaves a file already there
// as it was, by path or in a folder held.
TEST_F(FilesTest, ExclusiveWritingMakesANewFileAndNeverOpensAnExistingOne) {
  const fs::path at = user() / "profile.ovpn";
  auto folder = platform::Folder::Open(root_.str(), "user");
  ASSERT_TRUE(folder) << folder.error().text;
  for (const ExclusiveOpener& opener : ExclusiveOpeners(*folder, at)) {
    SCOPED_TRACE(opener.what);
    fs::remove(at);
    {
      auto made = opener.open();
      ASSERT_TRUE(made) << made.error().text;
      ASSERT_TRUE(Ok(made->WriteAll("new")));
    }
    EXPECT_EQ(ReadBack(at), "new");
#ifndef _WIN32
    EXPECT_EQ(ModeOf(at), 0600u);
#endif
    auto refused = opener.open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "open " + opener.path + ": " + os::Texts().fileExists);
    EXPECT_EQ(ReadBack(at), "new") << "neither emptied nor written";
  }
}

// Nor is a link at the name followed, wherever it points: to a file of the system, to nothing
// (where the file would be made) or to a folder.
TEST_F(FilesTest, ExclusiveWritingRefusesAnyLinkAtTheName) {
  const fs::path at = user() / "profile.ovpn";
  auto folder = platform::Folder::Open(root_.str(), "user");
  ASSERT_TRUE(folder) << folder.error().text;
  struct Plant {
    const char* what;
    std::function<std::optional<std::string>()> place;
  };
  const Plant plants[] = {
      {"symbolic link", [&] { return os::MakeFileLink(secret(), at); }},
      {"dangling symbolic link", [&] { return os::MakeFileLink(system() / "new", at); }},
      {"link to a folder", [&] { return os::MakeFolderLink(system(), at); }},
  };
  for (const ExclusiveOpener& opener : ExclusiveOpeners(*folder, at)) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(opener.what) + ", " + plant.what);
      ASSERT_TRUE(Ok(platform::RemoveTree(at.string())));
      if (!unmade_.Made(plant.place(), plant.what)) continue;
      auto refused = opener.open();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text, "open " + opener.path + ": " + os::Texts().fileExists);
      EXPECT_TRUE(os::IsLink(at));
      EXPECT_EQ(NamesIn(system()), std::vector<std::string>{"secret"});
      EXPECT_EQ(ReadBack(secret()), "secret");
    }
  }
  unmade_.SkipIfAny();
}

// A rename inside the held folder moves the entry itself, a link as a link, and never takes a
// name that something already has: a file of the user's, or a link to one of the system's.
TEST_F(FilesTest, RenameMovesTheEntryItselfAndNeverReplacesOne) {
  WriteBytes(user() / "service.log", "entries");
  WriteBytes(user() / "taken", "theirs");
  auto folder = platform::Folder::Open(root_.str(), "user");
  ASSERT_TRUE(folder) << folder.error().text;
  ASSERT_TRUE(Ok(folder->Rename("service.log", "old.log")));
  EXPECT_EQ(NamesIn(user()), (std::vector<std::string>{"old.log", "taken"}));
  EXPECT_EQ(ReadBack(user() / "old.log"), "entries");

  std::vector<std::string> targets = {"taken"};
  if (unmade_.Made(os::MakeFileLink(secret(), user() / "to-secret"), "a link at the target")) targets.push_back("to-secret");
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto refused = folder->Rename("old.log", target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "rename " + platform::JoinName(folder->Path(), "old.log") + " " +
                                        platform::JoinName(folder->Path(), target) + ": " + os::Texts().fileExists);
    EXPECT_EQ(ReadBack(user() / "old.log"), "entries");
  }
  EXPECT_EQ(ReadBack(user() / "taken"), "theirs");
  if (targets.size() > 1) {
    ASSERT_TRUE(Ok(folder->Rename("to-secret", "moved-link")));
    EXPECT_TRUE(os::IsLink(user() / "moved-link"));
  }
  EXPECT_EQ(NamesIn(system()), std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadBack(secret()), "secret");

  for (const char* outside : {"..\\x", "../x", "sub\\x"}) EXPECT_FALSE(folder->Rename("old.log", outside)) << outside;
  EXPECT_FALSE(folder->Rename("..", "x"));
  EXPECT_EQ(ReadBack(user() / "old.log"), "entries");
  unmade_.SkipIfAny();
}

// A sub-folder made when missing and taken as it is when there; a file in its place is no folder,
// and names that would reach past the folder make nothing anywhere.
TEST_F(FilesTest, MakeSubMakesAFolderOrReopensTheOneThere) {
  auto folder = platform::Folder::Open(root_.str(), "user");
  ASSERT_TRUE(folder) << folder.error().text;
  {
    auto made = folder->MakeSub("updater", 0750);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(made->Path(), folder->Path() + "\\updater");
    auto file = made->OpenForWriting("kept", {.mode = 0600});
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(Ok(file->WriteAll("x")));
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(user() / "updater")));
#ifndef _WIN32
  EXPECT_EQ(ModeOf(user() / "updater"), 0750u);
#endif
  auto again = folder->MakeSub("updater", 0700);
  ASSERT_TRUE(again) << again.error().text;
  auto kept = again->OpenForReading("kept");
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->ReadAll().value_or("?"), "x");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(user() / "updater"), 0750u) << "an existing folder keeps its mode";
#endif

  WriteBytes(user() / "pending", "file");
  auto file = folder->MakeSub("pending", 0700);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "open " + folder->Path() + "\\pending: " + os::Texts().notAFolder);
  EXPECT_EQ(ReadBack(user() / "pending"), "file");

  for (const char* name : {"..", ".", "x\\y", "x/y", ""}) EXPECT_FALSE(folder->MakeSub(name, 0700)) << name;
  EXPECT_EQ(NamesIn(user()), (std::vector<std::string>{"pending", "updater"}));
  EXPECT_EQ(NamesIn(root_.path()), (std::vector<std::string>{"system", "user"}));
}

// A link in the sub-folder's place is refused as Sub() refuses it, and nothing is made where it
// points, even where nothing is yet.
TEST_F(FilesTest, MakeSubRefusesALinkAndMakesNothingWhereItPoints) {
  auto folder = platform::Folder::Open(root_.str(), "user");
  ASSERT_TRUE(folder) << folder.error().text;
  const fs::path at = user() / "pending";
  struct Plant {
    const char* what;
    fs::path target;
  };
  const Plant plants[] = {{"link to a folder", system()}, {"dangling link", system() / "made"}};
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    ASSERT_TRUE(Ok(platform::RemoveTree(at.string())));
    if (!unmade_.Made(os::MakeFolderLink(plant.target, at), plant.what)) continue;
    auto refused = folder->MakeSub("pending", 0700);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "open " + folder->Path() + "\\pending: " + std::string(platform::detail::LinkNotFolder));
    EXPECT_TRUE(os::IsLink(at));
    EXPECT_EQ(NamesIn(system()), std::vector<std::string>{"secret"});
  }
  unmade_.SkipIfAny();
}

// Every entry once, in byte order of the UTF-8 names: capitals before small letters, a name
// before its longer forms, and code points above U+FFFF after those below (the reverse of UTF-16
// order). The held folder is listed, even after its name was given to a link.
TEST_F(FilesTest, ListGivesEachEntryOnceInByteOrder) {
  const fs::path listed = user() / "listed";
  fs::create_directories(listed / "a");
  for (const char* file : {"b", "a.txt", "Z"}) WriteBytes(listed / file, file);
  const std::string accented = "\xC3\xA9", fullwidth = "\xEF\xBC\x81", emoji = "\xF0\x9F\x98\x80";
  for (const std::string& name : {accented, fullwidth, emoji}) fs::create_directory(listed / Utf8(name));
  std::vector<std::string> want = {"Z (file)", "a (folder)", "a.txt (file)", "b (file)"};
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((listed / "fifo").c_str(), 0600), 0);
  want.push_back("fifo (other)");
#endif
  for (const std::string& name : {accented, fullwidth, emoji}) want.push_back(name + " (folder)");

  auto folder = platform::Folder::Open(root_.str(), "user\\listed");
  ASSERT_TRUE(folder) << folder.error().text;
  auto entries = folder->List();
  ASSERT_TRUE(entries) << entries.error().text;
  EXPECT_EQ(Described(*entries), want);
  auto twice = folder->List();
  ASSERT_TRUE(twice) << twice.error().text;
  EXPECT_EQ(Described(*twice), want) << "a second listing starts from the first entry again";

  // Windows refuses the rename while the folder is held.
  std::error_code renamed;
  fs::rename(listed, user() / "listed-moved", renamed);
  if (!renamed) (void)os::MakeFolderLink(system(), listed);
  auto after = folder->List();
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(Described(*after), want);
}

// A link is listed as a link, whatever it names.
TEST_F(FilesTest, ListGivesALinkAsALinkWhateverItNames) {
  const fs::path listed = user() / "listed";
  fs::create_directories(listed / "z");
  WriteBytes(listed / "a", "a");
  std::vector<std::string> want = {"a (file)"};
  const std::pair<const char*, std::optional<std::string>> links[] = {
      {"to-file", os::MakeFileLink(secret(), listed / "to-file")},
      {"to-folder", os::MakeFolderLink(system(), listed / "to-folder")},
      {"to-nothing", os::MakeFileLink(system() / "none", listed / "to-nothing")},
  };
  for (const auto& [name, unmade] : links)
    if (unmade_.Made(unmade, name)) want.push_back(std::string(name) + " (link)");
  want.push_back("z (folder)");

  auto folder = platform::Folder::Open(root_.str(), "user\\listed");
  ASSERT_TRUE(folder) << folder.error().text;
  auto entries = folder->List();
  ASSERT_TRUE(entries) << entries.error().text;
  EXPECT_EQ(Described(*entries), want);
  unmade_.SkipIfAny();
}

// One folder reached by different ways is one identity; other folders have others.
TEST_F(FilesTest, IdentityIsTheFolderOnDiskWhicheverWayItIsReached) {
  fs::create_directories(user() / "a" / "b");
  fs::create_directories(user() / "c");
  auto user_folder = platform::Folder::Open(root_.str(), "user");
  ASSERT_TRUE(user_folder) << user_folder.error().text;
  auto a = platform::Folder::Open(root_.str(), "user\\a");
  ASSERT_TRUE(a) << a.error().text;
  auto identity = a->Identity();
  ASSERT_TRUE(identity) << identity.error().text;
  const qc::Result<platform::FileIdentity> same[] = {
      platform::Folder::Open(user().string(), "a")->Identity(),
      user_folder->Sub("a")->Identity(),
      user_folder->MakeSub("a", 0700)->Identity(),
  };
  for (const auto& other : same) {
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_EQ(*other, *identity);
  }

  std::vector<platform::FileIdentity> known = {*identity};
  for (const char* relative : {"user", "user\\a\\b", "user\\c", "system"}) {
    auto folder = platform::Folder::Open(root_.str(), relative);
    ASSERT_TRUE(folder) << folder.error().text;
    auto other = folder->Identity();
    ASSERT_TRUE(other) << other.error().text;
    for (const auto& seen : known) EXPECT_FALSE(*other == seen) << relative;
    known.push_back(*other);
  }
}
