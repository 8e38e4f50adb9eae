#include "common/helpers/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qc::helpers {

namespace {

constexpr std::uint32_t LocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t DescriptorSignature = 0x08074b50;
constexpr std::uint32_t CentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t Zip64EndSignature = 0x06064b50;
constexpr std::uint32_t Zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t EndSignature = 0x06054b50;

constexpr std::uint16_t Version = 20;       // Deflate and data descriptors
constexpr std::uint16_t Zip64Version = 45;  // ZIP64 fields
constexpr std::uint16_t DataDescriptorFlag = 1 << 3;
constexpr std::uint16_t Utf8Flag = 1 << 11;
constexpr std::uint16_t DeflateMethod = 8;
constexpr std::uint16_t Zip64ExtraId = 0x0001;
constexpr std::uint16_t MaxNameSize = 0xFFFF;
// The end record counts entries in 16 bits; 0xFFFF itself means "see the ZIP64 record".
constexpr std::uint64_t MaxPlainEntries = 0xFFFF;
constexpr std::uint32_t Unknown32 = 0xFFFFFFFF;
// zlib counts input in 32 bits; longer writes go in slices.
constexpr std::size_t MaxSlice = std::size_t{1} << 30;

class Bytes {
 public:
  Bytes& U16(std::uint64_t v) { return Le(v, 2); }
  Bytes& U32(std::uint64_t v) { return Le(v, 4); }
  Bytes& U64(std::uint64_t v) { return Le(v, 8); }
  Bytes& Raw(std::string_view s) {
    s_.append(s);
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  Bytes& Le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string s_;
};

bool NeedsUtf8Flag(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::uint16_t Flags(std::string_view name) {
  return static_cast<std::uint16_t>(DataDescriptorFlag | (NeedsUtf8Flag(name) ? Utf8Flag : 0));
}

}  // namespace

struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(qc::platform::File& out, ZipOptions options) : out_(out), options_(options) {}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::CheckUsable() const {
  if (!failure_.empty()) return Fail("zip: unusable after an earlier failure: " + failure_);
  if (finished_) return Fail("zip: the archive is already finished");
  return {};
}

Status ZipWriter::Broken(Error error) {
  failure_ = error.text;
  return Fail(std::move(error));
}

Status ZipWriter::StartEntry(std::string_view name) {
  if (auto usable = CheckUsable(); !usable) return usable;
  if (name.empty()) return Fail("zip: empty entry name");
  if (name.size() > MaxNameSize) return Fail("zip: entry name longer than 65535 bytes");
  if (in_entry_) {
    if (auto ended = EndEntry(); !ended) return ended;
  }

  if (!deflater_) {
    auto deflater = std::make_unique<Deflater>();
    int rc = deflateInit2(&deflater->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      return Broken(Error(std::string("zip: ") + (deflater->stream.msg ? deflater->stream.msg : zError(rc))));
    }
    deflater->ready = true;
    deflater_ = std::move(deflater);
  } else if (int rc = deflateReset(&deflater_->stream); rc != Z_OK) {
    return Broken(Error(std::string("zip: ") + (deflater_->stream.msg ? deflater_->stream.msg : zError(rc))));
  }

  Entry entry;
  entry.name = std::string(name);
  entry.offset = position_;
  entry.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  // Sizes and CRC are not known yet: they follow the data in the descriptor. Only a late offset
  // is known to need ZIP64 now, and it lives in the central record, not here.
  Bytes header;
  header.U32(LocalHeaderSignature)
      .U16(Large(entry.offset) ? Zip64Version : Version)
      .U16(Flags(name))
      .U16(DeflateMethod)
      .U16(0)  // time
      .U16(0)  // date
      .U32(0)  // CRC
      .U32(0)  // compressed size
      .U32(0)  // uncompressed size
      .U16(name.size())
      .U16(0)  // extra field length
      .Raw(name);
  entries_.push_back(std::move(entry));
  in_entry_ = true;
  feed_ = Feed::kNone;
  stream_ended_ = false;
  return Put(header.str());
}

Status ZipWriter::Write(std::string_view bytes) {
  if (auto usable = CheckUsable(); !usable) return usable;
  if (!in_entry_) return Fail("zip: no entry started");
  if (feed_ == Feed::kPieces) return Fail("zip: the entry is fed by deflated pieces");
  feed_ = Feed::kBytes;
  Entry& entry = entries_.back();
  z_stream& z = deflater_->stream;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), MaxSlice);
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    entry.crc = static_cast<std::uint32_t>(crc32(entry.crc, data, static_cast<uInt>(n)));
    entry.size += n;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    if (auto deflated = Deflate(Z_NO_FLUSH); !deflated) return deflated;
    bytes.remove_prefix(n);
  }
  return {};
}

Status ZipWriter::WriteDeflated(const DeflatedPiece& piece) {
  if (auto usable = CheckUsable(); !usable) return usable;
  if (!in_entry_) return Fail("zip: no entry started");
  if (feed_ == Feed::kBytes) return Fail("zip: the entry is fed by bytes");
  if (stream_ended_) return Fail("zip: the entry's last piece came already");
  feed_ = Feed::kPieces;
  Entry& entry = entries_.back();
  entry.crc = static_cast<std::uint32_t>(crc32_combine(entry.crc, piece.crc, static_cast<z_off_t>(piece.size)));
  entry.size += piece.size;
  entry.compressed += piece.bytes.size();
  stream_ended_ = piece.last;
  return Put(piece.bytes);
}

// Runs deflate straight into the free part of the write buffer, so compressed data is copied
// once. Z_NO_FLUSH: until zlib took all the input. Z_FINISH: until the stream ended.
Status ZipWriter::Deflate(int flush) {
  z_stream& z = deflater_->stream;
  for (;;) {
    const std::size_t space = buffer_.size() - buffered_;
    z.next_out = reinterpret_cast<Bytef*>(buffer_.data() + buffered_);
    z.avail_out = static_cast<uInt>(space);
    const int rc = deflate(&z, flush);
    const std::size_t produced = space - z.avail_out;
    buffered_ += produced;
    position_ += produced;
    entries_.back().compressed += produced;
    // Z_BUF_ERROR only says no progress was possible this round, which the loop resolves.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Broken(Error(std::string("zip: ") + (z.msg ? z.msg : zError(rc))));
    }
    if (buffered_ == buffer_.size()) {
      if (auto flushed = Flush(); !flushed) return flushed;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

Status ZipWriter::EndEntry() {
  Entry& entry = entries_.back();
  if (feed_ != Feed::kPieces) {
    if (auto deflated = Deflate(Z_FINISH); !deflated) return deflated;
  } else if (!stream_ended_) {
    // After a sync flush the stream stands on a byte boundary: a final empty block (fixed
    // codes, end of block) ends it there.
    constexpr std::string_view FinalEmptyBlock("\x03\x00", 2);
    entry.compressed += FinalEmptyBlock.size();
    if (auto put = Put(FinalEmptyBlock); !put) return put;
  }
  in_entry_ = false;
  Bytes descriptor;
  descriptor.U32(DescriptorSignature).U32(entry.crc);
  if (Large(entry.compressed) || Large(entry.size)) {
    descriptor.U64(entry.compressed).U64(entry.size);
  } else {
    descriptor.U32(entry.compressed).U32(entry.size);
  }
  return Put(descriptor.str());
}

Status ZipWriter::WriteCentralDirectory() {
  const std::uint64_t start = position_;
  for (const Entry& entry : entries_) {
    const bool largeSizes = Large(entry.compressed) || Large(entry.size);
    const bool largeOffset = Large(entry.offset);
    // The ZIP64 extra field holds exactly the numbers whose own fields say 0xFFFFFFFF, in this
    // order. Both sizes go there together, as in the data descriptor.
    Bytes zip64;
    if (largeSizes) zip64.U64(entry.size).U64(entry.compressed);
    if (largeOffset) zip64.U64(entry.offset);
    Bytes extra;
    if (!zip64.str().empty()) extra.U16(Zip64ExtraId).U16(zip64.str().size()).Raw(zip64.str());
    const std::uint16_t version = extra.str().empty() ? Version : Zip64Version;

    Bytes record;
    record.U32(CentralHeaderSignature)
        .U16(version)  // made by: MS-DOS host, whose names take backslashes as separators
        .U16(version)
        .U16(Flags(entry.name))
        .U16(DeflateMethod)
        .U16(0)  // time
        .U16(0)  // date
        .U32(entry.crc)
        .U32(largeSizes ? Unknown32 : entry.compressed)
        .U32(largeSizes ? Unknown32 : entry.size)
        .U16(entry.name.size())
        .U16(extra.str().size())
        .U16(0)  // comment length
        .U16(0)  // disk number
        .U16(0)  // internal attributes
        .U32(0)  // external attributes
        .U32(largeOffset ? Unknown32 : entry.offset)
        .Raw(entry.name)
        .Raw(extra.str());
    if (auto put = Put(record.str()); !put) return put;
  }
  const std::uint64_t size = position_ - start;
  const std::uint64_t count = entries_.size();

  if (count >= MaxPlainEntries || Large(size) || Large(start)) {
    const std::uint64_t zip64End = position_;
    Bytes records;
    records.U32(Zip64EndSignature)
        .U64(44)  // size of the rest of this record
        .U16(Zip64Version)
        .U16(Zip64Version)
        .U32(0)  // this disk
        .U32(0)  // disk of the central directory
        .U64(count)
        .U64(count)
        .U64(size)
        .U64(start);
    records.U32(Zip64LocatorSignature)
        .U32(0)  // disk of the ZIP64 end record
        .U64(zip64End)
        .U32(1);  // disks in all
    if (auto put = Put(records.str()); !put) return put;
  }

  Bytes end;
  end.U32(EndSignature)
      .U16(0)  // this disk
      .U16(0)  // disk of the central directory
      .U16(std::min(count, MaxPlainEntries))
      .U16(std::min(count, MaxPlainEntries))
      .U32(Large(size) ? Unknown32 : size)
      .U32(Large(start) ? Unknown32 : start)
      .U16(0);  // comment length
  return Put(end.str());
}

Status ZipWriter::Finish() {
  if (auto usable = CheckUsable(); !usable) return usable;
  if (in_entry_) {
    if (auto ended = EndEntry(); !ended) return ended;
  }
  if (auto written = WriteCentralDirectory(); !written) return written;
  if (auto flushed = Flush(); !flushed) return flushed;
  finished_ = true;
  deflater_.reset();
  entries_.clear();
  entries_.shrink_to_fit();
  return {};
}

Status ZipWriter::Put(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes.data(), n);
    buffered_ += n;
    position_ += n;
    bytes.remove_prefix(n);
    if (buffered_ == buffer_.size()) {
      if (auto flushed = Flush(); !flushed) return flushed;
    }
  }
  return {};
}

Status ZipWriter::Flush() {
  if (buffered_ == 0) return {};
  auto written = out_.WriteAll(std::string_view(buffer_.data(), buffered_));
  buffered_ = 0;
  if (!written) return Broken(written.error());
  return {};
}

}  // namespace qc::helpers
