// The ProgramData settings file: its exact written form, its error texts, and what is left on disk.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

#include "common/helpers/programdata_config.h"
#include "support/env_override.h"
#include "support/os.h"
#include "support/temp_dir.h"
#include "support/unmade_cases.h"

namespace fs = std::filesystem;
using qc::helpers::CreateFolderUnderProgramData;
using qc::testing::EnvOverride;
using qc::helpers::ReadProgramDataConfigJson;
using qc::helpers::UpdateProgramDataConfigFile;
namespace os = qc::testing::os;

namespace {

// POSIX: ProgramData is the usual C:\ProgramData; the drive C lives in a temporary folder. No
// umask, so the mode bits asked for are the ones seen. Windows: the paths are native, so
// ProgramData is a folder of the test's own.
class ProgramDataConfigTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  std::string windowsPath(const std::string& underRoot) const { return root_.str() + "\\" + underRoot; }
  fs::path nativePath(const std::string& underRoot) const { return root_.path() / underRoot; }
#else
  // The umask belongs to the whole process, so TearDown puts the old one back for the tests that
  // follow.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  // The same argument to windowsPath and nativePath must name the same place. On POSIX
  // "ProgramData" gives C:\ProgramData here and root_/C/ProgramData below, because the drive
  // letter becomes a folder under QUELVAR_DRIVE_ROOT.
  std::string windowsPath(const std::string& underRoot) const { return "C:\\" + underRoot; }
  fs::path nativePath(const std::string& underRoot) const { return root_.path() / "C" / underRoot; }
#endif

  std::string configWindowsPath() const { return windowsPath("ProgramData\\Quelvar Connect\\config.json"); }
  fs::path programData() const { return nativePath("ProgramData"); }
  fs::path folder() const { return programData() / "Quelvar Connect"; }
  fs::path file() const { return folder() / "config.json"; }

  // The product folder as the services make it: one made by anybody else would be moved aside.
  void makeFolder() {
    ::testing::internal::CaptureStdout();
    auto made = CreateFolderUnderProgramData("Quelvar Connect");
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(made) << made.error().text;
  }
  void writeConfig(const std::string& bytes) {
    makeFolder();
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string readConfig() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // The order of these members matters: root_ must be built before the two overrides, whose values
  // are made from it, and it is destroyed after them.
  qc::testing::TempDir root_;
  EnvOverride drive_root_{"QUELVAR_DRIVE_ROOT", root_.str()};
  EnvOverride program_data_{"ProgramData", windowsPath("ProgramData")};
#ifndef _WIN32
  mode_t old_umask_ = 0;
#endif
};

#ifndef _WIN32
// The mask drops bits that are not permissions but keeps set-id and sticky bits, so a comparison
// with 0755 also fails on one of those.
fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }
#endif

TEST_F(ProgramDataConfigTest, FirstUpdateCreatesFolderAndFileThenReadsBack) {
  auto missing = ReadProgramDataConfigJson("last_logged_in_user");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "error reading JSON file: open " + configWindowsPath() + ": " + os::Texts().noSuchFile);

  // The read has made the product folder, protected, and nothing in it.
  EXPECT_TRUE(fs::is_empty(folder()));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(UpdateProgramDataConfigFile("last_logged_in_user", "user1"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Folder 'Quelvar Connect' already exists under ProgramData. Skipping creation.\n");

  EXPECT_EQ(readConfig(), "{\n  \"last_logged_in_user\": \"user1\"\n}");
#ifndef _WIN32
  EXPECT_EQ(permsOf(folder()), static_cast<fs::perms>(0755));
  EXPECT_EQ(permsOf(file()), static_cast<fs::perms>(0644));
#endif

  auto value = ReadProgramDataConfigJson("last_logged_in_user");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*value, "user1");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(UpdateProgramDataConfigFile("last_logged_in_user", "user2"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Folder 'Quelvar Connect' already exists under ProgramData. Skipping creation.\n");
  EXPECT_EQ(readConfig(), "{\n  \"last_logged_in_user\": \"user2\"\n}");
}

// Each row puts its own bytes in the file, sets one key and compares the whole result, so no row
// depends on the one before it.
TEST_F(ProgramDataConfigTest, UpdateWritesSortedIndentedEscapedForm) {
  struct Case {
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  };
  const Case cases[] = {
      {R"({"a":"1"})", "last_logged_in_user", "user1",
       "{\n  \"a\": \"1\",\n  \"last_logged_in_user\": \"user1\"\n}"},
      {"", "k", "v", "{\n  \"k\": \"v\"\n}"},  // zero bytes: an empty object
      {"null", "k", "v", "{\n  \"k\": \"v\"\n}"},
      {R"({"a":null})", "k", "v", "{\n  \"a\": \"\",\n  \"k\": \"v\"\n}"},
      {R"({"k":"old","Z":"z"})", "k", "new", "{\n  \"Z\": \"z\",\n  \"k\": \"new\"\n}"},
      // byte order: upper case before lower case, multi-byte UTF-8 last
      {"{\"b\":\"\",\"\xC3\xA9\":\"e\",\"B\":\"\"}", "a", "",
       "{\n  \"B\": \"\",\n  \"a\": \"\",\n  \"b\": \"\",\n  \"\xC3\xA9\": \"e\"\n}"},
      {"{}", "k", "<a&b> \"q\" \\ \n",
       "{\n  \"k\": \"\\u003ca\\u0026b\\u003e \\\"q\\\" \\\\ \\n\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    writeConfig(c.before);
    auto updated = UpdateProgramDataConfigFile(c.key, c.value);
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(readConfig(), c.after);
    auto back = ReadProgramDataConfigJson(c.key);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, c.value);
  }
}

TEST_F(ProgramDataConfigTest, MalformedFileFailsBothWaysAndIsLeftAsItWas) {
  // The first text is sound JSON with a number where a string is needed. The others are broken
  // syntax, an array, a bare string, and an object with text after its value.
  const char* contents[] = {R"({"last_logged_in_user": 5})", "{not json", "[\"user1\"]", "\"user1\"",
                            R"({"a":"1"} trailing)"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    writeConfig(content);
    auto read = ReadProgramDataConfigJson("last_logged_in_user");
    ASSERT_FALSE(read);
    // Only the prefix is compared, as the rest differs with the kind of fault.
    EXPECT_TRUE(read.error().text.starts_with("error unmarshalling JSON data: ")) << read.error().text;
    auto updated = UpdateProgramDataConfigFile("last_logged_in_user", "user1");
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().text.starts_with("error unmarshalling JSON data: ")) << updated.error().text;
    // An update must parse the old content before it writes anything; otherwise a file it cannot
    // understand would lose its data.
    EXPECT_EQ(readConfig(), content);
  }
}

TEST_F(ProgramDataConfigTest, ReadDistinguishesEmptyValueMissingKeyAndEmptyFile) {
  writeConfig(R"({"last_logged_in_user":"","other":"x"})");
  // An empty value is a success holding "", which callers can tell from a missing key, reported as
  // an error.
  auto empty = ReadProgramDataConfigJson("last_logged_in_user");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(*empty, "");

  auto absent = ReadProgramDataConfigJson("nobody");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text, "key 'nobody' not found in the config");

  // The text null counts as an object without keys, so the lookup fails and not the parsing.
  writeConfig("null");
  auto fromNull = ReadProgramDataConfigJson("last_logged_in_user");
  ASSERT_FALSE(fromNull);
  EXPECT_EQ(fromNull.error().text, "key 'last_logged_in_user' not found in the config");

  writeConfig("");  // Update takes zero bytes as {}, Read does not
  auto fromEmpty = ReadProgramDataConfigJson("last_logged_in_user");
  ASSERT_FALSE(fromEmpty);
  EXPECT_EQ(fromEmpty.error().text, "error unmarshalling JSON data: unexpected end of JSON input");
}

TEST_F(ProgramDataConfigTest, FileSystemFailuresCarryTheWindowsPath) {
  // A folder where the file should be: reading it fails, and Update does not overwrite it.
  makeFolder();
  fs::create_directories(file());
  auto updated = UpdateProgramDataConfigFile("k", "v");
  ASSERT_FALSE(updated);
#ifdef _WIN32
  // Windows refuses to open a folder as a file; POSIX opens it, and the read fails.
  const std::string folderRefusal = "read " + configWindowsPath() + ": " + os::Texts().isAFolder;
  const std::string linkRefusal = "not a regular file";
#else
  const std::string folderRefusal = "read " + configWindowsPath() + ": is a directory";
  const std::string linkRefusal = "too many levels of symbolic links";
#endif
  EXPECT_EQ(updated.error().text, "error reading JSON file: " + folderRefusal);
  EXPECT_TRUE(fs::is_directory(file()));
  fs::remove(file());

  // A link in the file's place is neither read nor written through: the update stops at the read.
  qc::testing::UnmadeCases unmade;
  if (unmade.Made(os::MakeFileLink(root_.path() / "missing" / "config.json", file()), "a link in the file's place")) {
    updated = UpdateProgramDataConfigFile("k", "v");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text, "error reading JSON file: open " + configWindowsPath() + ": " + linkRefusal);
    EXPECT_FALSE(fs::exists(root_.path() / "missing"));
    EXPECT_TRUE(os::IsLink(file()));
    fs::remove(file());
  }

  // The file is replaced whole: nothing but it is left in the folder.
  ASSERT_TRUE(UpdateProgramDataConfigFile("k", "v"));
  EXPECT_EQ(readConfig(), "{\n  \"k\": \"v\"\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  unmade.SkipIfAny();
}

TEST_F(ProgramDataConfigTest, ProtectedFolderIsMadeUnderTheProductFolder) {
  // The returned path is in Windows form, while the check of the disk uses the native one. The
  // product folder stays open to readers with 0755; only "run" is closed to everyone but its
  // owner.
  auto made = qc::helpers::ProtectedFolder();
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, windowsPath("ProgramData\\Quelvar Connect\\run"));
  EXPECT_TRUE(fs::is_directory(folder() / "run"));
#ifndef _WIN32
  EXPECT_EQ(permsOf(folder()), static_cast<fs::perms>(0755));
  EXPECT_EQ(permsOf(folder() / "run"), static_cast<fs::perms>(0700));
#endif

  // This override lies over the fixture's own and lasts to the end of the test, so the checks that
  // need ProgramData must come before it.
  EnvOverride unset{"ProgramData", std::nullopt};
  auto failed = qc::helpers::ProtectedFolder();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "ProgramData environment variable not set");
}

TEST_F(ProgramDataConfigTest, CreateFolderMakesParentsAndReportsBlockedPath) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateFolderUnderProgramData("Outer\\Inner"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Folder 'Outer\\Inner' created under ProgramData.\n");
  EXPECT_TRUE(fs::is_directory(programData() / "Outer" / "Inner"));
#ifndef _WIN32
  EXPECT_EQ(permsOf(programData() / "Outer"), static_cast<fs::perms>(0755));
#endif

  // A file named like a parent folder stops the creation with the platform's error.
  EnvOverride blocked{"ProgramData", windowsPath("Blocked")};
  std::ofstream(nativePath("Blocked")) << "file";
  ::testing::internal::CaptureStdout();
  auto made = CreateFolderUnderProgramData("Quelvar Connect");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "open " + windowsPath("Blocked") + ": " + os::Texts().notAFolder);
}

// Users may make folders in ProgramData: one made before the services, with rights that let others
// in, is moved aside with what it holds, and the services use a fresh folder of their own.
TEST_F(ProgramDataConfigTest, PlantedProductFolderIsMovedAsideNotUsed) {
  qc::testing::UnmadeCases unmade;
#ifdef _WIN32
  fs::create_directories(programData());
  ASSERT_TRUE(os::MakeFolderOpenToAll(folder()));
#else
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms(0777));
#endif
  std::ofstream(file(), std::ios::binary) << R"({"last_logged_in_user":"Administrator"})";
  auto read = ReadProgramDataConfigJson("last_logged_in_user");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "error reading JSON file: open " + configWindowsPath() + ": " + os::Texts().noSuchFile);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(programData())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Quelvar Connect");
  EXPECT_TRUE(names[1].starts_with("Quelvar Connect.moved-")) << names[1];
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_TRUE(fs::exists(programData() / names[1] / "config.json"));
#ifndef _WIN32
  EXPECT_EQ(permsOf(folder()), static_cast<fs::perms>(0755));
#endif

  // The services' own folder is found again as theirs and kept.
  ASSERT_TRUE(UpdateProgramDataConfigFile("last_logged_in_user", "user1"));
  auto back = ReadProgramDataConfigJson("last_logged_in_user");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, "user1");
  EXPECT_EQ(std::distance(fs::directory_iterator(programData()), fs::directory_iterator()), 2);
}

TEST_F(ProgramDataConfigTest, MissingOrEmptyProgramDataFailsAllThreeAndCreatesNothing) {
  // The variable is first unset and then set to an empty text; both must count as not set.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvOverride unset{"ProgramData", value};
    const std::string expected = "ProgramData environment variable not set";
    auto created = CreateFolderUnderProgramData("Quelvar Connect");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, expected);
    auto updated = UpdateProgramDataConfigFile("last_logged_in_user", "user1");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text, expected);
    auto read = ReadProgramDataConfigJson("last_logged_in_user");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, expected);
  }
  // On POSIX this also shows that not even the folder for drive C was made.
  EXPECT_TRUE(fs::is_empty(root_.path()));
  EXPECT_FALSE(fs::exists("Quelvar Connect"));  // nothing relative to the working folder either
}

}  // namespace
