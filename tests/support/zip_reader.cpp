/*
 * Parses an archive held in memory from its tail: the end record, and the ZIP64 records if
 * present, give the place and entry count of the central directory. Each central record then leads
 * to its local header, deflate data and descriptor, and these must agree with it. Separate cursors
 * walk the directory and the entries, while a running offset ties each entry to the end of the one
 * before. The first mismatch ends the parse with a message, so a caller gets a whole archive or
 * none.
 */
#include "support/zip_reader.h"

#include <zlib.h>

namespace qc::testing {
namespace {

constexpr std::uint32_t Sentinel32 = 0xFFFFFFFF;

// Reads forward through a borrowed string, which must outlive it. Le and Take move the position
// and do no bounds check of their own, so callers establish the length first, mostly with Has.
class Cursor {
 public:
  Cursor(const std::string& bytes, std::uint64_t at) : bytes_(bytes), at_(at) {}
  // Subtracting from the size, rather than adding n to the position, keeps a huge n from wrapping
  // round to a small sum.
  bool Has(std::uint64_t n) const { return at_ <= bytes_.size() && bytes_.size() - at_ >= n; }
  // Little-endian, n at most 8: the bytes 50 4B 05 06 give 0x06054b50. The cast to unsigned char
  // keeps bytes from 0x80 up from being sign-extended over the higher ones.
  std::uint64_t Le(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    at_ += n;
    return v;
  }
  std::string Take(std::uint64_t n) {
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::uint64_t at() const { return at_; }
  void Skip(std::uint64_t n) { at_ += n; }

 private:
  const std::string& bytes_;
  std::uint64_t at_;
};

// Returns from the enclosing function on failure. The message is evaluated only then, so it may
// call error() on a result that is known to have failed.
#define ZIP_EXPECT(condition, what) \
  if (!(condition)) return std::unexpected(std::string(what))

// Inflates the raw deflate stream at `at`; `consumed` is its compressed length.
std::expected<std::string, std::string> Inflate(const std::string& bytes, std::uint64_t at, std::uint64_t& consumed) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum around it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
  z.avail_in = static_cast<uInt>(bytes.size() - at);
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  // Ends on Z_STREAM_END or an error. Input that stops early also ends it, because inflate reports
  // Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // The input offered runs past this entry, so what zlib left unread marks where the compressed
  // data stops.
  consumed = bytes.size() - at - z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected("inflate: " + std::to_string(rc));
  return out;
}

}  // namespace

Parsed ParseZip(const std::string& bytes) {
  ReadArchive archive;
  ZIP_EXPECT(bytes.size() >= 22, "shorter than an end record");
  // The end record is 22 bytes without a comment, and a comment is refused below, so it can only
  // start here.
  const std::uint64_t endAt = bytes.size() - 22;
  Cursor end(bytes, endAt);
  ZIP_EXPECT(end.Le(4) == 0x06054b50, "no end record at the very end");
  // Each Le call consumes a field, and && fixes their order from left to right; the other chained
  // checks rely on this too.
  ZIP_EXPECT(end.Le(2) == 0 && end.Le(2) == 0, "end record: disk numbers");
  const std::uint64_t count16 = end.Le(2);
  ZIP_EXPECT(end.Le(2) == count16, "end record: entry counts differ");
  const std::uint64_t size32 = end.Le(4);
  const std::uint64_t start32 = end.Le(4);
  ZIP_EXPECT(end.Le(2) == 0, "end record: comment");

  std::uint64_t count = count16, cdSize = size32, cdStart = start32, cdEnd = endAt;
  if (endAt >= 20 && Cursor(bytes, endAt - 20).Le(4) == 0x07064b50) {
    archive.zip64End = true;
    // Starts 4 bytes into the 20-byte locator, past the signature just matched.
    Cursor locator(bytes, endAt - 16);
    ZIP_EXPECT(locator.Le(4) == 0, "locator: disk");
    const std::uint64_t recordAt = locator.Le(8);
    ZIP_EXPECT(locator.Le(4) == 1, "locator: disk count");
    ZIP_EXPECT(recordAt + 56 == endAt - 20, "ZIP64 end record not right before its locator");
    Cursor record(bytes, recordAt);
    ZIP_EXPECT(record.Le(4) == 0x06064b50, "ZIP64 end record: signature");
    // The size field leaves out the signature and itself: 56 - 4 - 8 = 44.
    ZIP_EXPECT(record.Le(8) == 44, "ZIP64 end record: size");
    ZIP_EXPECT(record.Le(2) == 45 && record.Le(2) == 45, "ZIP64 end record: versions");
    ZIP_EXPECT(record.Le(4) == 0 && record.Le(4) == 0, "ZIP64 end record: disks");
    count = record.Le(8);
    ZIP_EXPECT(record.Le(8) == count, "ZIP64 end record: entry counts differ");
    cdSize = record.Le(8);
    cdStart = record.Le(8);
    // The 16-bit count saturates: 12 stays 12, while 70000 must appear as 0xFFFF.
    ZIP_EXPECT(count16 == (count >= 0xFFFF ? 0xFFFF : count), "end record: entry count");
    ZIP_EXPECT(size32 == cdSize || size32 == Sentinel32, "end record: directory size");
    ZIP_EXPECT(start32 == cdStart || start32 == Sentinel32, "end record: directory offset");
    ZIP_EXPECT(count16 == 0xFFFF || size32 == Sentinel32 || start32 == Sentinel32, "ZIP64 end record not needed");
    // With ZIP64 the directory is followed by this record, not by the plain end record.
    cdEnd = recordAt;
  } else {
    ZIP_EXPECT(count16 != 0xFFFF && size32 != Sentinel32 && start32 != Sentinel32, "sentinel without ZIP64 end record");
  }
  ZIP_EXPECT(cdStart + cdSize == cdEnd, "central directory does not end where the end records begin");

  Cursor cd(bytes, cdStart);
  std::uint64_t expectedAt = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    ZIP_EXPECT(cd.Has(46), "central directory cut short");
    ZIP_EXPECT(cd.Le(4) == 0x02014b50, "central record: signature");
    ReadEntry e;
    e.madeBy = static_cast<std::uint16_t>(cd.Le(2));
    e.version = static_cast<std::uint16_t>(cd.Le(2));
    e.flags = static_cast<std::uint16_t>(cd.Le(2));
    ZIP_EXPECT(cd.Le(2) == 8, "central record: method");
    ZIP_EXPECT(cd.Le(2) == 0 && cd.Le(2) == 0, "central record: time and date");
    const auto crc = static_cast<std::uint32_t>(cd.Le(4));
    e.compressed = cd.Le(4);
    e.size = cd.Le(4);
    const std::uint64_t nameSize = cd.Le(2), extraSize = cd.Le(2);
    ZIP_EXPECT(cd.Le(2) == 0 && cd.Le(2) == 0 && cd.Le(2) == 0 && cd.Le(4) == 0,
               "central record: comment, disk or attributes");
    e.offset = cd.Le(4);
    ZIP_EXPECT(cd.Has(nameSize + extraSize), "central record cut short");
    e.name = cd.Take(nameSize);
    // Taken before the extra field's values replace the sentinels, as the descriptor's width
    // depends on it later.
    e.zip64Sizes = e.size == Sentinel32;
    ZIP_EXPECT(e.zip64Sizes == (e.compressed == Sentinel32), e.name + ": only one size in the ZIP64 extra field");
    e.zip64Offset = e.offset == Sentinel32;
    // Each field is 8 bytes after a 4-byte header: both sizes and the offset make 4 + 8 * 3 = 28,
    // the offset alone 12.
    const std::uint64_t zip64Fields = (e.zip64Sizes ? 2 : 0) + (e.zip64Offset ? 1 : 0);
    if (zip64Fields == 0) {
      ZIP_EXPECT(extraSize == 0, e.name + ": extra field without need");
    } else {
      ZIP_EXPECT(extraSize == 4 + 8 * zip64Fields, e.name + ": ZIP64 extra field size");
      ZIP_EXPECT(cd.Le(2) == 1 && cd.Le(2) == 8 * zip64Fields, e.name + ": ZIP64 extra field header");
      if (e.zip64Sizes) {
        // Uncompressed size comes first here, the reverse of the fixed part of the record.
        e.size = cd.Le(8);
        e.compressed = cd.Le(8);
      }
      if (e.zip64Offset) e.offset = cd.Le(8);
    }
    ZIP_EXPECT(e.madeBy == e.version, e.name + ": version made by differs from version needed");
    ZIP_EXPECT(e.version == (zip64Fields ? 45 : 20), e.name + ": version needed");

    // The entry itself: local header, data, descriptor; entries follow each other in order
    // without gaps, up to the central directory.
    ZIP_EXPECT(e.offset == expectedAt, e.name + ": not where the entry before it ended");
    Cursor local(bytes, e.offset);
    ZIP_EXPECT(local.Has(30 + nameSize), e.name + ": local header cut short");
    ZIP_EXPECT(local.Le(4) == 0x04034b50, e.name + ": local header signature");
    e.localVersion = static_cast<std::uint16_t>(local.Le(2));
    ZIP_EXPECT(local.Le(2) == e.flags, e.name + ": local flags differ");
    ZIP_EXPECT(local.Le(2) == 8, e.name + ": local method");
    ZIP_EXPECT(local.Le(2) == 0 && local.Le(2) == 0, e.name + ": local time and date");
    // Zero here because the real values follow the data, in the descriptor.
    ZIP_EXPECT(local.Le(4) == 0 && local.Le(4) == 0 && local.Le(4) == 0, e.name + ": local CRC or sizes");
    ZIP_EXPECT(local.Le(2) == nameSize, e.name + ": local name size");
    ZIP_EXPECT(local.Le(2) == 0, e.name + ": local extra field");
    ZIP_EXPECT(local.Take(nameSize) == e.name, e.name + ": local name differs");
    std::uint64_t consumed = 0;
    // The local extra field was found empty, so the data starts right after the name.
    auto content = Inflate(bytes, local.at(), consumed);
    ZIP_EXPECT(content.has_value(), e.name + ": " + content.error());
    e.content = std::move(*content);
    ZIP_EXPECT(consumed == e.compressed, e.name + ": compressed size");
    ZIP_EXPECT(e.content.size() == e.size, e.name + ": uncompressed size");
    const auto actualCrc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    ZIP_EXPECT(actualCrc == crc, e.name + ": CRC");
    local.Skip(consumed);
    const int sizeBytes = e.zip64Sizes ? 8 : 4;
    // Signature and CRC take 8 bytes, then two sizes: 16 in all, or 24 with 64-bit sizes.
    ZIP_EXPECT(local.Has(8 + 2 * sizeBytes), e.name + ": descriptor cut short");
    ZIP_EXPECT(local.Le(4) == 0x08074b50, e.name + ": descriptor signature");
    ZIP_EXPECT(local.Le(4) == crc, e.name + ": descriptor CRC");
    ZIP_EXPECT(local.Le(sizeBytes) == e.compressed && local.Le(sizeBytes) == e.size, e.name + ": descriptor sizes");
    expectedAt = local.at();
    archive.entries.push_back(std::move(e));
  }
  // Catches an entry count that is too low for the directory's stated size.
  ZIP_EXPECT(cd.at() == cdEnd, "central directory longer than its records");
  // With no entries this requires the directory to start at 0, so a bare 22-byte end record with
  // zero fields parses as an empty archive.
  ZIP_EXPECT(expectedAt == cdStart, "bytes between the last entry and the central directory");
  return archive;
}

#undef ZIP_EXPECT

}  // namespace qc::testing
