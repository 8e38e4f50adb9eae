// What the Windows side of the file seam promises beyond the portable tests: reads that leave the
// position of a shared handle alone, text that is refused rather than replaced, paths longer than
// MAX_PATH, held folders that nobody can rename, and the protected folders' descriptor.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/platform/files.h"
#include "common/platform/native_path.h"
#include "common/platform/windows/protection.h"
#include "common/platform/windows/win_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = qc::platform;
namespace win = qc::platform::win;

namespace {

::testing::AssertionResult Ok(const qc::Status& status) {
  if (status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error().text;
}

LONGLONG PositionOf(HANDLE h) {
  LARGE_INTEGER zero{}, at{};
  return ::SetFilePointerEx(h, zero, &at, FILE_CURRENT) ? at.QuadPart : -1;
}

// A child's output handle is a copy of the service's: one position for both. Reading the file
// whole must not move it, or the child's next write lands inside what it wrote before.
TEST(WindowsFiles, ReadingAFileWholeLeavesTheSharedPositionWhereTheWriterIs) {
  qc::testing::TempDir root;
  auto file = platform::OpenForWriting((root.path() / "last_connection.log").string(), {.alsoRead = true});
  ASSERT_TRUE(file) << file.error().text;
  HANDLE child = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(file->Handle()), ::GetCurrentProcess(),
                                &child, 0, FALSE, DUPLICATE_SAME_ACCESS));
  const std::string first(70 * 1024, 'a');  // past one read's 64 KiB
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(child, first.data(), static_cast<DWORD>(first.size()), &written, nullptr));
  LARGE_INTEGER back{};
  back.QuadPart = 1000;  // the writer stands anywhere, not only at the end
  ASSERT_TRUE(::SetFilePointerEx(child, back, nullptr, FILE_BEGIN));

  auto content = file->ReadAll();
  ASSERT_TRUE(content) << content.error().text;
  EXPECT_EQ(*content, first);
  EXPECT_EQ(PositionOf(child), 1000);
  ::CloseHandle(child);
}

TEST(WindowsFiles, InvalidTextIsRefusedNotReplaced) {
  const std::string valid = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x92";
  auto wide = win::TryWiden(valid);
  ASSERT_TRUE(wide);
  EXPECT_EQ(win::TryNarrow(*wide), valid);
  EXPECT_EQ(win::TryWiden(""), std::wstring());

  for (const char* broken : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "x\x80y"}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(win::TryWiden(broken), std::nullopt);
    EXPECT_EQ(win::Widen(broken), std::wstring());
  }
  for (std::wstring broken : {std::wstring(1, wchar_t(0xD800)), std::wstring(L"a") + wchar_t(0xDC00),
                              std::wstring(1, wchar_t(0xDBFF)) + L"b"}) {
    EXPECT_EQ(win::TryNarrow(broken), std::nullopt);
    EXPECT_EQ(win::Narrow(broken), std::string());
  }

  // A path that is not valid text names nothing: refused before anything is touched.
  qc::testing::TempDir root;
  const std::string bad = (root.path() / "connect").string() + "\xFF.ovpn";
  auto opened = platform::OpenForWriting(bad);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, bad + ": not valid UTF-8");
  auto folder = platform::Folder::Open(root.str(), "");
  ASSERT_TRUE(folder) << folder.error().text;
  auto inside = folder->OpenForWriting("connect\xFF.ovpn");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text, platform::JoinName(root.str(), "connect\xFF.ovpn") + ": not valid UTF-8");
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(WindowsFiles, PathsLongerThanMaxPathWork) {
  qc::testing::TempDir root;
  std::string relative;
  for (int i = 0; i < 12; ++i) relative += (relative.empty() ? "" : "\\") + std::string(30, char('a' + i));
  const std::string deep = platform::JoinName(root.str(), relative);
  ASSERT_GT(deep.size(), 400u);
  ASSERT_TRUE(Ok(platform::MakeFolders(deep, 0755)));
  const std::string file = platform::JoinName(deep, "connect.ovpn");
  ASSERT_TRUE(Ok(platform::WriteFile(file, "profile", 0600)));
  EXPECT_EQ(platform::ReadFile(file).value_or(""), "profile");
  ASSERT_TRUE(Ok(platform::WriteFileAtomically(file, "again", 0600)));

  {
    auto folder = platform::Folder::Open(root.str(), relative);
    ASSERT_TRUE(folder) << folder.error().text;
    auto read = folder->OpenForReading("connect.ovpn");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->ReadAll().value_or(""), "again");
  }

  ASSERT_TRUE(Ok(platform::RemoveTree(platform::JoinName(root.str(), std::string(30, 'a')))));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// The native path of a held folder stays its own: neither it nor a folder above it up to the
// anchor can be renamed while it is held, a sub's included after its parent object is gone.
TEST(WindowsFiles, HeldFoldersCannotBeRenamedWhileHeld) {
  qc::testing::TempDir root;
  fs::create_directories(root.path() / "AppData" / "Roaming");
  std::optional<platform::Folder> sub;
  {
    auto appData = platform::Folder::Open(root.str(), "AppData");
    ASSERT_TRUE(appData) << appData.error().text;
    auto made = appData->MakeSub("Roaming", 0755);
    ASSERT_TRUE(made) << made.error().text;
    auto product = made->MakeSub("Quelvar Connect", 0755);
    ASSERT_TRUE(product) << product.error().text;
    sub.emplace(std::move(*product));
  }
  const fs::path appData = root.path() / "AppData";
  for (const fs::path& held : {appData, appData / "Roaming", appData / "Roaming" / "Quelvar Connect"}) {
    SCOPED_TRACE(held.string());
    EXPECT_FALSE(::MoveFileExW(held.c_str(), (held.parent_path() / "moved").c_str(), 0));
  }
  auto file = sub->OpenForWriting("last_connection.log");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_TRUE(fs::exists(appData / "Roaming" / "Quelvar Connect" / "last_connection.log"));
  EXPECT_EQ(qc::platform::NativePath(sub->Path()), (appData / "Roaming" / "Quelvar Connect").string());

  (void)file->Close();
  sub.reset();
  EXPECT_TRUE(::MoveFileExW(appData.c_str(), (root.path() / "moved").c_str(), 0));
}

// The protected folders' descriptor as the system writes it: Wine keeps none on files, but
// builds and prints the one the folders are made with.
TEST(WindowsFiles, ProtectedFoldersAreMadeWithTheirDescriptor) {
  struct Case {
    bool readers;
    const char* text;
  };
  for (const Case& c : {Case{false, "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
                        Case{true, "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"}}) {
    win::Protection protection;
    ASSERT_EQ(protection.Build(c.readers), static_cast<DWORD>(ERROR_SUCCESS));
    auto text = win::DescriptorText(protection.Descriptor());
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
#endif
