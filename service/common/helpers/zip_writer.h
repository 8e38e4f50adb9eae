#pragma once
// A ZIP archive written front to back into an open file, for bundles too large to hold: each
// entry is deflated as its bytes come, and only the central directory's records (a name and a
// few numbers per entry) stay in memory until Finish().
//
// The layout: every entry Deflate (method 8) with a data descriptor (flag bit 3) carrying its
// CRC and sizes after the data, date and time 0, no extra field in local headers; the UTF-8 flag
// (bit 11) for names with a byte >= 0x80. Names go in as given (the bundle's use backslashes).
// ZIP64 only where a number does not fit: an entry that outgrows the 32-bit fields gets a data
// descriptor with 64-bit sizes and a ZIP64 extra field in its central record (its local header
// was written before its size was known); a local header offset past the limit gets the extra
// field too; a large or late central directory, or 65,535 entries or more, add the ZIP64 end
// record and its locator.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/helpers/deflate_piece.h"
#include "common/platform/files.h"

namespace qc::helpers {

struct ZipOptions {
  // Numbers from this on are written in the ZIP64 way (the 32-bit field holds 0xFFFFFFFF and the
  // value goes elsewhere). Only tests lower it, to reach the ZIP64 paths on small data.
  std::uint64_t zip64_limit = 0xFFFFFFFF;
};

class ZipWriter {
 public:
  explicit ZipWriter(qc::platform::File& out, ZipOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry before, if any, and begins one named `name` (not empty, at most 65,535 bytes).
  // A refused name changes nothing.
  Status StartEntry(std::string_view name);
  // Appends to the current entry.
  Status Write(std::string_view bytes);
  // Appends a piece deflated elsewhere (DeflatePiece), the pieces in order. An entry is fed one
  // way only: by Write() or by pieces. One ended before its last piece ends where it stands.
  Status WriteDeflated(const DeflatedPiece& piece);
  // Ends the last entry and writes the central directory and the end records. Once; the file
  // stays open for the caller. Without it the file holds no archive that readers take.
  Status Finish();
  // Once a write to the file or zlib has failed, or after Finish(), every call fails.

  // Bytes of the archive so far; after Finish(), the size the file must have.
  std::uint64_t Size() const { return position_; }

 private:
  struct Entry {
    std::string name;
    std::uint64_t offset = 0;  // of its local header
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
  };
  struct Deflater;

  Status CheckUsable() const;
  Status EndEntry();
  Status WriteCentralDirectory();
  // Holds bytes in the write buffer, handing it to the file each time it fills.
  Status Put(std::string_view bytes);
  Status Flush();
  Status Deflate(int flush);
  // Records the first failure; the writer is unusable from then on.
  Status Broken(Error error);
  bool Large(std::uint64_t value) const { return value >= options_.zip64_limit; }

  qc::platform::File& out_;
  ZipOptions options_;
  std::unique_ptr<Deflater> deflater_;
  std::array<char, 4096> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t position_ = 0;  // bytes of the archive so far, the buffered ones included
  std::vector<Entry> entries_;
  bool in_entry_ = false;
  enum class Feed { kNone, kBytes, kPieces } feed_ = Feed::kNone;  // how the current entry is fed
  bool stream_ended_ = false;  // its last piece came
  bool finished_ = false;
  std::string failure_;
};

}  // namespace qc::helpers
