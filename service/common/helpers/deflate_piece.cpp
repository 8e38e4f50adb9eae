/*
 * Turns one stretch of input into a fragment of a raw deflate stream through a zlib state of its
 * own, so calls share nothing. The input's CRC and size travel with the fragment for whoever joins
 * the fragments. Failures, from zlib or from a piece over the limit, come back as an error text
 * starting with "zip: ".
 */
#include "common/helpers/deflate_piece.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace qc::helpers {

namespace {

// Pieces are far below this; zlib counts in 32 bits.
constexpr std::size_t MaxPiece = std::size_t{1} << 30;

Error ZlibError(const z_stream& z, int rc) { return Error(std::string("zip: ") + (z.msg ? z.msg : zError(rc))); }

}  // namespace

Result<DeflatedPiece> DeflatePiece(std::string_view data, std::string_view dictionary, bool last) {
  if (data.size() > MaxPiece) return Fail("zip: piece too large");
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(ZlibError(z, rc));
  // Declared only after a successful init, so every return from here on releases the zlib state.
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};

  // Keeps the tail, nearest the data: of 40 KiB the first 8 KiB are dropped.
  if (dictionary.size() > DeflateWindow) dictionary = dictionary.substr(dictionary.size() - DeflateWindow);
  if (!dictionary.empty()) {
    rc = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
    if (rc != Z_OK) return Fail(ZlibError(z, rc));
  }

  DeflatedPiece piece;
  piece.size = data.size();
  piece.last = last;
  piece.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // deflateBound covers a finished stream; a sync flush adds its empty block on top.
  piece.bytes.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.bytes.data());
  z.avail_out = static_cast<uInt>(piece.bytes.size());
  rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // Z_OK with no output room left may mean the flush is incomplete, so a middle piece must leave
  // spare room.
  if (last ? rc != Z_STREAM_END : (rc != Z_OK || z.avail_in != 0 || z.avail_out == 0)) {
    return Fail(rc == Z_OK || rc == Z_STREAM_END ? Error("zip: deflate output did not fit") : ZlibError(z, rc));
  }
  piece.bytes.resize(piece.bytes.size() - z.avail_out);
  return piece;
}

}  // namespace qc::helpers
