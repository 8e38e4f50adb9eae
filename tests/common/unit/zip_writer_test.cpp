/*
 * Archives are written with ZipWriter into a temporary folder, then read back and compared with
 * what went in. Most tests go through one path: the fixture's Write opens a file, starts and fills
 * each entry, finishes the archive, closes the file and hands its bytes to Parse and
 * ExpectContents. Tests of misuse, failing files, prepared pieces and memory drive the writer by
 * hand instead. Lowered ZIP64 limits bring the large-archive format within reach of small inputs.
 * Outside Windows, the same inputs are also checked by independent readers, which open the file by
 * its path.
 */
#include "common/helpers/zip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/files.h"
#ifndef _WIN32
#include "support/shell.h"
#endif
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace qc::helpers {
namespace {

namespace fs = std::filesystem;

using qc::testing::ParseZip;
using qc::testing::ReadArchive;
using qc::testing::ReadEntry;


// --- Archives the tests write. ---

struct Input {
  std::string name;
  std::string content;
  std::size_t piece = 0;  // written in pieces of this size; 0: at once
};

// The fixed seed gives the same bytes on each run. They hardly compress, so an entry's compressed
// size stays close to `size`, which the ZIP64 and failed-write tests depend on.
std::string Random(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Binary mode keeps line-end translation from changing archive bytes. A file that cannot be opened
// gives an empty string, which then fails in the parser.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZipWriterTest : public ::testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  // Writes an archive of `inputs` to `name` and returns its bytes.
  std::string Write(const std::string& name, const std::vector<Input>& inputs, ZipOptions options = {}) {
    auto file = platform::OpenForWriting(Path(name).string());
    EXPECT_TRUE(file) << file.error().text;
    // ASSERT macros only work in functions returning void, so the check above is followed by an
    // explicit return before the file is used.
    if (!file) return {};
    ZipWriter zip(*file, options);
    for (const auto& input : inputs) {
      auto started = zip.StartEntry(input.name);
      EXPECT_TRUE(started) << started.error().text;
      std::string_view rest = input.content;
      // Empty content never enters the loop, so such an entry is started and ended without a
      // single Write call.
      while (!rest.empty()) {
        // The last piece takes what is left: 3 MiB in pieces of 7777 bytes makes 404 full pieces
        // and one of 3820.
        const std::size_t n = input.piece ? std::min(input.piece, rest.size()) : rest.size();
        auto written = zip.Write(rest.substr(0, n));
        EXPECT_TRUE(written) << written.error().text;
        rest.remove_prefix(n);
      }
    }
    auto finished = zip.Finish();
    EXPECT_TRUE(finished) << finished.error().text;
    // The file is closed here, not by the writer, and before it is read back, so the bytes
    // returned are the complete archive.
    EXPECT_TRUE(file->Close());
    return ReadBytes(Path(name));
  }

  static ReadArchive Parse(const std::string& bytes) {
    auto parsed = ParseZip(bytes);
    EXPECT_TRUE(parsed) << parsed.error();
    // After a parse failure the caller goes on with an empty archive, so its own count check fails
    // instead of an empty result being dereferenced.
    return parsed ? *parsed : ReadArchive{};
  }

  static void ExpectContents(const ReadArchive& archive, const std::vector<Input>& inputs) {
    // A failed ASSERT leaves only this helper, not the test that called it. Tests that index
    // entries afterwards repeat the count check themselves.
    ASSERT_EQ(archive.entries.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(archive.entries[i].name, inputs[i].name);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary; the name
      // alone identifies the entry.
      EXPECT_TRUE(archive.entries[i].content == inputs[i].content) << inputs[i].name << ": content differs";
    }
  }

  qc::testing::TempDir dir_;
};

// Names and contents a diagnostic bundle has: empty and text files, a large one that does not
// compress, backslash-separated folders, a non-ASCII name (UTF-8).
std::vector<Input> Sample() {
  return {
      {"empty.log", ""},
      {"readme.txt", "Diagnostic bundle\r\nservice: helper\r\n"},
      {"logs\\helper\\service.log", std::string(200'000, 'x') + "end", 4096},
      {"snapshots\\random.bin", Random(3 << 20, 42), 7777},
      {"logs\\Größe 日志.txt", "ü"},
  };
}

TEST_F(ZipWriterTest, WritesEachEntryDeflatedWithDescriptorAndTheNameAsGiven) {
  const auto inputs = Sample();
  const auto archive = Parse(Write("sample.zip", inputs));
  ExpectContents(archive, inputs);
  EXPECT_FALSE(archive.zip64End);
  for (const auto& e : archive.entries) {
    SCOPED_TRACE(e.name);
    const bool nonAscii = std::any_of(e.name.begin(), e.name.end(), [](char c) { return (c & 0x80) != 0; });
    // Bit 3 (0x0008) says that CRC and sizes follow the data in a descriptor. Bit 11 (0x0800)
    // marks the name as UTF-8 and is expected only when a byte of it lies outside ASCII.
    EXPECT_EQ(e.flags, nonAscii ? 0x0808 : 0x0008);
    // Version 20 stands for 2.0, the level a reader needs for deflate; ZIP64 would raise it to 45.
    EXPECT_EQ(e.localVersion, 20);
    EXPECT_EQ(e.version, 20);
    EXPECT_EQ(e.madeBy, 20);  // host 0: MS-DOS
    EXPECT_FALSE(e.zip64Sizes || e.zip64Offset);
  }
  // Deflate, not stored: the repetitive log shrinks.
  EXPECT_LT(archive.entries[2].compressed, 2000u);
}

TEST_F(ZipWriterTest, AnArchiveWithoutEntriesIsOnlyTheEndRecord) {
  const std::string bytes = Write("none.zip", {});
  // The end record is 22 bytes when it carries no archive comment, so any stray header or
  // directory byte would show here.
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_TRUE(Parse(bytes).entries.empty());
}

// The ZIP64 limit lowered so the ZIP64 paths run on small data; real readers check the same
// archives further down.
std::vector<Input> PastTheLimit() {
  return {
      {"first.txt", "before the limit"},
      {"big.bin", Random(150'000, 7), 10'000},  // both sizes past the limit
      {"late.txt", "small, but its header lies past the limit"},
  };
}
constexpr ZipOptions LowLimit{.zip64_limit = 100'000};

TEST_F(ZipWriterTest, NumbersPastTheLimitGoTheZip64Way) {
  const auto inputs = PastTheLimit();
  const auto archive = Parse(Write("zip64.zip", inputs, LowLimit));
  ExpectContents(archive, inputs);
  ASSERT_EQ(archive.entries.size(), 3u);
  struct Expected {
    bool sizes, offset;
    std::uint16_t localVersion, version;
  };
  // StartEntry gets only a name, so big.bin's local header is out before its sizes are known: it
  // says 20, and only the directory entry says 45. The offset of late.txt is already past 100,000
  // when its header is written, so both places say 45.
  const Expected expected[] = {{false, false, 20, 20}, {true, false, 20, 45}, {false, true, 45, 45}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(archive.entries[i].name);
    EXPECT_EQ(archive.entries[i].zip64Sizes, expected[i].sizes);
    EXPECT_EQ(archive.entries[i].zip64Offset, expected[i].offset);
    EXPECT_EQ(archive.entries[i].localVersion, expected[i].localVersion);
    EXPECT_EQ(archive.entries[i].version, expected[i].version);
  }
  EXPECT_TRUE(archive.zip64End);  // the central directory starts past the limit
}

TEST_F(ZipWriterTest, ASizeReachingTheLimitIsZip64AndOneBelowIsNot) {
  // Zeros deflate to a few hundred bytes, so the uncompressed size alone decides.
  constexpr std::uint64_t limit = 50'000;
  // With the limit at 50,000, a size of 49,999 keeps the plain fields and 50,000 itself switches.
  // The archive stays far below the limit, so the end record remains plain in both rounds.
  for (const std::uint64_t size : {limit - 1, limit}) {
    SCOPED_TRACE(size);
    const std::vector<Input> inputs = {{"zeros.bin", std::string(size, '\0')}};
    const auto archive = Parse(Write("edge.zip", inputs, {.zip64_limit = limit}));
    ExpectContents(archive, inputs);
    ASSERT_EQ(archive.entries.size(), 1u);
    EXPECT_EQ(archive.entries[0].zip64Sizes, size >= limit);
    EXPECT_FALSE(archive.zip64End);
  }
}

std::vector<Input> Tiny(std::size_t count) {
  std::vector<Input> inputs;
  inputs.reserve(count);
  // The index makes each name unique, and the content is one digit from 0 to 6, so an entry
  // swapped with its neighbour is noticed.
  for (std::size_t i = 0; i < count; ++i) inputs.push_back({"f\\" + std::to_string(i), std::to_string(i % 7)});
  return inputs;
}

TEST_F(ZipWriterTest, From65535EntriesOnTheCountGoesInTheZip64EndRecord) {
  // The plain end record counts entries in 16 bits, and 65,535 (0xFFFF) there means that the real
  // count is in the ZIP64 record. So 65,534 is the last count that fits, and 65,535 already needs
  // the larger record.
  for (const std::size_t count : {65'534, 65'535, 65'536}) {
    SCOPED_TRACE(count);
    const auto inputs = Tiny(count);
    const auto archive = Parse(Write("many.zip", inputs));
    ExpectContents(archive, inputs);
    EXPECT_EQ(archive.zip64End, count >= 65'535);
  }
}

// Pieces deflated on their own threads, each with the 32 KiB before it, join into one stream the
// reader inflates to the original; the cuts cost almost nothing in size. An entry ended before
// its last piece holds what came.
TEST_F(ZipWriterTest, PiecesDeflatedAtTheSameTimeMakeOneEntry) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i % 977) + " of a log that repeats\n";
  // Repetitive text, incompressible bytes and text again put piece boundaries in both kinds of
  // data.
  const std::string mixed = text + Random(1 << 20, 7) + text.substr(0, 100'000);
  constexpr std::size_t PieceSize = 256 << 10;

  auto file = platform::OpenForWriting(Path("pieces.zip").string());
  ASSERT_TRUE(file) << file.error().text;
  ZipWriter zip(*file);
  std::vector<std::thread> threads;
  // The division rounds up so the remainder gets a piece: a little over 4,294,304 bytes at 262,144
  // each makes 17 pieces, the last about 100,000 bytes long. The vector has its full size before
  // the threads start, and each thread writes only its own slot, so no lock is needed.
  std::vector<qc::Result<qc::helpers::DeflatedPiece>> pieces((mixed.size() + PieceSize - 1) / PieceSize);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::size_t at = i * PieceSize;
      // Piece 0 has nothing before it, and subtracting there would wrap the unsigned offset. Piece
      // 1 starts at 262,144 and gets the bytes from 229,376 on as its dictionary.
      const std::size_t from = at < qc::helpers::DeflateWindow ? 0 : at - qc::helpers::DeflateWindow;
      pieces[i] = qc::helpers::DeflatePiece(std::string_view(mixed).substr(at, PieceSize),
                                            std::string_view(mixed).substr(from, at - from), i + 1 == pieces.size());
    });
  }
  // The pieces may finish in any order, but they must be written in index order, since each refers
  // back to the data before it.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(zip.StartEntry("pieces.log"));
  for (const auto& piece : pieces) {
    ASSERT_TRUE(piece) << piece.error().text;
    ASSERT_TRUE(zip.WriteDeflated(*piece));
  }
  // Plain data is refused in an entry made of ready pieces, and that refusal does not end the
  // writer: the next entry still starts.
  EXPECT_FALSE(zip.Write("x"));
  ASSERT_TRUE(zip.StartEntry("cut short.log"));
  ASSERT_TRUE(zip.WriteDeflated(*qc::helpers::DeflatePiece("first half, ", "", false)));
  ASSERT_TRUE(zip.StartEntry("no pieces.log"));
  ASSERT_TRUE(zip.Finish());
  ASSERT_TRUE(file->Close());

  const auto archive = Parse(ReadBytes(Path("pieces.zip")));
  ExpectContents(archive, {{"pieces.log", mixed}, {"cut short.log", "first half, "}, {"no pieces.log", ""}});
  const std::string whole = Write("whole.zip", {{"pieces.log", mixed}});
  EXPECT_LT(archive.entries[0].compressed, Parse(whole).entries[0].compressed * 1.01);
}

TEST_F(ZipWriterTest, RefusesMisuseAndStaysUsableAfterARefusedName) {
  auto file = platform::OpenForWriting(Path("misuse.zip").string());
  ASSERT_TRUE(file) << file.error().text;
  ZipWriter zip(*file);
  auto expectFailure = [](const Status& status, const std::string& text) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, text);
  };
  expectFailure(zip.Write("x"), "zip: no entry started");
  expectFailure(zip.StartEntry(""), "zip: empty entry name");
  // The name length is a 16-bit field, so 65,535 bytes is the longest name that fits; one more is
  // refused rather than cut.
  expectFailure(zip.StartEntry(std::string(65'536, 'n')), "zip: entry name longer than 65535 bytes");
  const std::string longest(65'535, 'n');
  ASSERT_TRUE(zip.StartEntry(longest));
  ASSERT_TRUE(zip.Write("data"));
  // The refused name must not close the entry that is open. The next Write continues it, which is
  // why the content read back is "data more".
  expectFailure(zip.StartEntry(""), "zip: empty entry name");
  ASSERT_TRUE(zip.Write(" more"));
  ASSERT_TRUE(zip.Finish());
  // The braces run the three calls from left to right before the loop checks them. The single
  // entry parsed below shows that none of them added to the file.
  for (const auto& status : {zip.StartEntry("a"), zip.Write("b"), zip.Finish()}) {
    expectFailure(status, "zip: the archive is already finished");
  }
  ASSERT_TRUE(file->Close());
  const auto archive = Parse(ReadBytes(Path("misuse.zip")));
  ExpectContents(archive, {{longest, "data more"}});
}

TEST_F(ZipWriterTest, AFailedWriteReturnsTheFilesErrorAndEndsTheWriter) {
  ASSERT_TRUE(platform::WriteFile(Path("read-only.zip").string(), "", 0644));
  auto file = platform::OpenForReading(Path("read-only.zip").string());
  ASSERT_TRUE(file) << file.error().text;
  // A second read-only handle supplies the error text the platform gives for such a write, so the
  // expected message is not tied to one system's wording.
  auto probe = platform::OpenForReading(Path("read-only.zip").string());
  ASSERT_TRUE(probe) << probe.error().text;
  auto refused = probe->WriteAll("x");
  ASSERT_FALSE(refused);
  const std::string writeError = refused.error().text;

  ZipWriter zip(*file);
  ASSERT_TRUE(zip.StartEntry("a.bin"));
  // Less than the write buffer is only held; more reaches the file.
  ASSERT_TRUE(zip.Write("short"));
  // Random bytes keep their size through deflate, so 64 KiB is enough to overflow the buffer and
  // force a real write.
  auto failed = zip.Write(Random(64 << 10, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, writeError);
  // Later calls quote the first failure, not one another, so the prefix appears once however many
  // calls follow.
  for (const auto& status : {zip.Write("x"), zip.StartEntry("b"), zip.Finish()}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "zip: unusable after an earlier failure: " + writeError);
  }
}

#ifndef _WIN32
// --- Real readers: Python's zipfile and Info-ZIP unzip. ---

using qc::testing::RunShell;

// Standard output and error together, for the failure messages.
qc::testing::ShellRun Shell(const std::string& command) { return RunShell(command + " 2>&1"); }

bool Have(const std::string& program) { return Shell("command -v " + program).code == 0; }

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Python's zipfile checks every entry's CRC, method, date and name, and lists names and sizes.
constexpr const char* PythonCheck = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None, 'CRC'
infos = z.infolist()
assert all(i.compress_type == 8 for i in infos), 'method'
assert all(i.date_time == (1980, 0, 0, 0, 0, 0) for i in infos), 'date'
assert not any(i.filename.endswith('/') for i in infos), 'folder'
print(json.dumps([[i.filename, i.file_size] for i in infos]))
)";

class ZipReadersTest : public ZipWriterTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the tools
    // reports skipped tests, not failed ones.
    if (!Have("python3") || !Have("unzip")) GTEST_SKIP() << "python3 or unzip missing (./setup installs them)";
  }

  void ExpectReadersAccept(const std::string& name, const std::vector<Input>& inputs, ZipOptions options = {}) {
    Write(name, inputs, options);
    const fs::path script = Path("check.py");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(script) << PythonCheck;
    const auto python = Shell("python3 " + Quoted(script) + " " + Quoted(Path(name)));
    ASSERT_EQ(python.code, 0) << python.output;
    // With exceptions off, text that is not JSON gives a discarded value. That is no array, so the
    // next check fails and prints what Python wrote.
    const auto listed = nlohmann::json::parse(python.output, nullptr, false);
    ASSERT_TRUE(listed.is_array()) << python.output;
    ASSERT_EQ(listed.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(listed[i][0].get<std::string>(), inputs[i].name);
      EXPECT_EQ(listed[i][1].get<std::uint64_t>(), inputs[i].content.size()) << inputs[i].name;
    }

    const auto unzip = Shell("unzip -tq " + Quoted(Path(name)));
    EXPECT_EQ(unzip.code, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  }
};

TEST_F(ZipReadersTest, AcceptTheSample) { ExpectReadersAccept("sample.zip", Sample()); }

TEST_F(ZipReadersTest, AcceptZip64EntriesAndEndRecord) {
  ExpectReadersAccept("zip64.zip", PastTheLimit(), LowLimit);
}

TEST_F(ZipReadersTest, Accept65536Entries) { ExpectReadersAccept("many.zip", Tiny(65'536)); }

// Resident memory of this process in KiB, from /proc.
std::int64_t ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS:   5120 kB" gives 5120: stoll skips the blanks after the label and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(ZipWriterTest, MemoryStaysFlatWhileAnEntryGrowsBy256MiB) {
  auto file = platform::OpenForWriting(Path("large.zip").string());
  ASSERT_TRUE(file) << file.error().text;
  // Log-like lines, half of each line random, so deflate has work and output keeps coming.
  std::string chunk;
  std::mt19937 rng(3);
  while (chunk.size() < (1 << 20)) chunk += "2026-12-15T23:40:00Z helper: request " + Random(24, rng()) + "\n";
  // Cutting the overshoot makes the chunk exactly 1 MiB, so 256 writes are 256 MiB. Repeating it
  // does not help deflate, whose window reaches back only 32 KiB.
  chunk.resize(1 << 20);

  ZipWriter zip(*file);
  ASSERT_TRUE(zip.StartEntry("logs\\large.log"));
  // The first 8 MiB let buffers and compressor state reach their working size, so the baseline
  // below does not count them as growth.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(zip.Write(chunk));
  const std::int64_t before = ResidentKib();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(zip.Write(chunk));
  const std::int64_t after = ResidentKib();
  ASSERT_TRUE(zip.Finish());
  // The 1024 KiB allowed is far less than even the compressed output, so a writer that kept either
  // input or output in memory would fail.
  EXPECT_LT(after - before, 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
}

#endif

}  // namespace
}  // namespace qc::helpers
