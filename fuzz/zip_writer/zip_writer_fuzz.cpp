// The streaming ZIP writer of the diagnostic bundle: entries whose names and contents come from
// the input, fed by writes or by pieces deflated apart, with the ZIP64 limit sometimes lowered so
// small archives take the ZIP64 paths. Every archive is read back, each entry inflated with zlib,
// and compared with what went in.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/helpers/deflate_piece.h"
#include "common/helpers/zip_writer.h"
#include "common/platform/files.h"
#include "harness.h"
#include "support/zip_reader.h"

namespace {

using qc::fuzz::Require;
using qc::fuzz::Violated;

struct Expected {
  std::string name;
  std::string content;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qc::fuzz::SilenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  qc::helpers::ZipOptions options;
  if (in.ConsumeBool()) options.zip64_limit = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096);

  const std::string path = (qc::fuzz::ScratchDir() / "archive.zip").string();
  ::unlink(path.c_str());
  auto file = qc::platform::CreateExclusive(path, 0600);
  if (!file) Violated("cannot make the archive file: " + file.error().text);

  std::vector<Expected> expected;
  {
    qc::helpers::ZipWriter zip(*file, options);
    const int entries = in.ConsumeIntegralInRange(0, 12);
    for (int e = 0; e < entries && in.remaining_bytes() > 0; ++e) {
      std::string name = in.ConsumeRandomLengthString(64);
      auto started = zip.StartEntry(name);
      if (name.empty()) {
        Require(!started, "an empty name is refused");
        continue;
      }
      if (!started) Violated("a name was refused: " + started.error().text);
      expected.push_back({name, {}});
      std::string& content = expected.back().content;
      const bool pieces = in.ConsumeBool();
      const int chunks = in.ConsumeIntegralInRange(0, 6);
      for (int c = 0; c < chunks; ++c) {
        std::string chunk = in.ConsumeRandomLengthString(2048);
        if (in.ConsumeBool()) chunk = std::string(in.ConsumeIntegralInRange<size_t>(0, 70000), chunk.empty() ? 'a' : chunk[0]);
        if (!pieces) {
          if (auto written = zip.Write(chunk); !written) Violated("a write failed: " + written.error().text);
        } else {
          const bool last = c + 1 == chunks && in.ConsumeBool();
          const std::string_view before = content.size() > qc::helpers::DeflateWindow
                                              ? std::string_view(content).substr(content.size() - qc::helpers::DeflateWindow)
                                              : std::string_view(content);
          auto piece = qc::helpers::DeflatePiece(chunk, before, last);
          if (!piece) Violated("deflating a piece failed: " + piece.error().text);
          if (auto written = zip.WriteDeflated(*piece); !written) Violated("a piece failed: " + written.error().text);
        }
        content += chunk;
      }
    }
    if (auto finished = zip.Finish(); !finished) Violated("finishing failed: " + finished.error().text);
    Require(!zip.StartEntry("late"), "nothing is written after Finish");
    auto bytes = qc::platform::ReadFile(path);
    if (!bytes) Violated("cannot read the archive back");
    Require(bytes->size() == zip.Size(), "the archive has the size the writer counted");

    auto archive = qc::testing::ParseZip(*bytes);
    if (!archive) Violated("the archive does not read back: " + archive.error());
    Require(archive->entries.size() == expected.size(), "every entry is in the archive");
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& got = archive->entries[i];
      Require(got.name == expected[i].name, "an entry's name");
      Require(got.content == expected[i].content, "an entry's content");
      bool high = false;
      for (unsigned char ch : got.name) high = high || ch >= 0x80;
      Require(((got.flags & 0x800) != 0) == high, "the UTF-8 flag is set exactly for names with high bytes");
    }
  }
  return 0;
}
