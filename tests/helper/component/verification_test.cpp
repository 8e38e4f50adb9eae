// The check of a downloaded installer against its manifest, on real files: the digest agrees
// with openssl's for sizes around the read block, and each verdict logs what it found.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "common/platform/files.h"
#include "common/platform/sha512.h"
#include "helper/modules/updater/updater.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

using namespace qc::testing;
namespace fs = std::filesystem;
namespace modules = qch::modules;
using qch::models::LatestYaml;

namespace {

// Only the output is kept, so a command that fails shows up as a wrong digest text in the
// comparison that uses it.
std::string Shell(const std::string& command) { return RunShell(command).output; }

class Verification : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_.path() / "updater" / "pending"); }

  // The file in the pending folder, and openssl's digest text of it.
  std::string Place(const std::string& bytes) {
    const fs::path file = root_.path() / "updater" / "pending" / "setup.exe";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it. Truncating lets a test place files of different sizes one
    // after another.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // Without -w0, base64 would break the 88 characters of a SHA-512 digest with a line feed after
    // the 76th.
    return Shell("openssl dgst -sha512 -binary '" + file.string() + "' | base64 -w0");
  }
  // Opens the folder above "pending": the functions under test are given the bare file name and
  // find the subfolder themselves.
  qc::platform::Folder Updater() {
    auto folder = qc::platform::Folder::Open(root_.str(), "updater");
    EXPECT_TRUE(folder) << folder.error().text;
    return std::move(*folder);
  }
  static LatestYaml Manifest(std::vector<qch::models::Files> files) {
    LatestYaml manifest;
    manifest.Files = std::move(files);
    manifest.Path = "setup.exe";
    // Matches no digest, so a secure verdict can only come from an entry of Files.
    manifest.Sha512 = "top-level digest, never compared";
    return manifest;
  }
  // Level and text are joined so that one vector comparison checks both, along with the order and
  // number of the lines.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : log_.Entries()) messages.push_back(fmt::format("{} {}", entry.level, entry.msg));
    return messages;
  }

  TempDir root_;
  LogCapture log_;
};

}  // namespace

TEST_F(Verification, DigestAgreesWithOpensslAroundTheBlockSize) {
  const size_t block = qc::platform::HashBlockSize;
  // Covers the empty file, both sides of SHA-512's own 128-byte block, both sides of the read
  // block, and several full reads with a 5-byte tail.
  for (size_t size : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, block - 1, block, block + 1, 3 * block + 5}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // Since 31 is odd, the pattern runs through all 256 byte values before repeating: 7, 38, 69
    // and so on, with 255 at index 8 wrapping to 30 at index 9.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    const std::string expected = Place(bytes);
    // 64 digest bytes make 22 base64 groups of 4 characters. Stopping here keeps a failed openssl
    // from looking like a wrong digest.
    ASSERT_EQ(expected.size(), 88u);
    auto digest = modules::digestDownloadedFile(Updater(), "setup.exe");
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(digest->sha512, expected);
    EXPECT_EQ(digest->size, size);
  }
}

TEST_F(Verification, VerdictsAndTheirLogLines) {
  const std::string digest = Place("installer bytes");
  // "installer bytes" is 15 bytes long, so both the size and the digest agree with the placed
  // file.
  const qch::models::Files match{"setup.exe", digest, 15, false};
  struct Case {
    std::string what;
    LatestYaml manifest;
    bool secure;
    bool hashed;  // only a file of the listed size is
    std::vector<std::string> lines;  // after "File size 15" and, when hashed, "File Hash <digest>"
  };
  const std::vector<std::string> digestLines{"INFO ShaID check success", "INFO Calculated ShaID: " + digest,
                                             "INFO Yaml ShaID: " + digest};
  const std::vector<std::string> sizeLines{"INFO File Size check success", "INFO Calculated file size: 15",
                                           "INFO Yaml File Size: 15"};
  // The first list is taken by value, so the shared line lists stay unchanged.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b, const std::string& last) {
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(last);
    return a;
  };
  const std::string secure = "INFO File is secure and can be installed.";
  const std::string notSecure = "INFO File is not secure abort to installation process.";
  // The right digest in the wrong notation: it must be rejected, because the manifest's text is
  // compared in base64.
  const std::string hex = Shell("printf 'installer bytes' | openssl dgst -sha512 -r | cut -d' ' -f1");
  const std::vector<Case> cases{
      {"first entry matches, the second holds anything", Manifest({match, {"x", "junk", -1, true}}), true, true,
       join(digestLines, sizeLines, secure)},
      {"size off by one, not hashed", Manifest({{"setup.exe", digest, 16, false}}), false, false,
       {"INFO Yaml File Size: 16", notSecure}},
      {"digest in hexadecimal", Manifest({{"setup.exe", hex, 15, false}}), false, true,
       join({}, sizeLines, notSecure)},
      {"no entries", Manifest({}), false, false, {"INFO Yaml lists no file size", notSecure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole log is compared below, so lines left from the previous case would fail this one.
    log_.Clear();
    auto verdict = modules::checkDownloadedFile(Updater(), "setup.exe", c.manifest);
    // A file that fails its check is still a successful call with the value false; an error is
    // kept for a file that cannot be read.
    ASSERT_TRUE(verdict) << verdict.error().text;
    EXPECT_EQ(*verdict, c.secure);
    std::vector<std::string> expected{"INFO File size 15"};
    if (c.hashed) expected.push_back("INFO File Hash " + digest);
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(Messages(), expected);
  }

  // A download that grew past the manifest's size after it was measured is hashed only that far.
  {
    auto file = qc::platform::Folder::Open(root_.str(), "updater\\pending")->OpenForReading("setup.exe");
    ASSERT_TRUE(file);
    // The file still holds all 15 bytes; a limit of 9 must give the digest of "installer" alone.
    auto first = modules::digestOpenFile(*file, 9);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->size, 9u);
    EXPECT_EQ(first->sha512, Shell("printf 'installer' | openssl dgst -sha512 -binary | base64 -w0"));
  }

  // An installer that cannot be opened: its error logged, the fixed text returned.
  log_.Clear();
  auto missing = modules::checkDownloadedFile(Updater(), "other.exe", Manifest({match}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Error when reading installation file.");
  // A single entry means that neither a size line nor a verdict was logged before giving up.
  ASSERT_EQ(log_.Entries().size(), 1u);
  EXPECT_EQ(log_.Entries()[0].level, "ERROR");
  EXPECT_NE(log_.Entries()[0].msg.find("other.exe: no such file or directory"), std::string::npos);
}
