#pragma once
// Deflate on several processors: a file is cut into pieces, each deflated on its own thread, and
// the pieces, joined in order, are one raw deflate stream (what a ZIP entry holds). Each piece
// starts from the 32 KiB before it as its dictionary, so matches reach across the cuts much as in
// one stream, and every piece but the last ends on a byte boundary (a sync flush), so the next
// can follow at once. A piece costs a few bytes more than the same bytes inside one stream.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::helpers {

// How far back deflate looks: the dictionary a piece needs.
inline constexpr std::size_t DeflateWindow = std::size_t{32} << 10;

struct DeflatedPiece {
  std::string bytes;       // the piece of the raw deflate stream
  std::uint32_t crc = 0;   // CRC-32 of the input bytes of this piece alone
  std::uint64_t size = 0;  // input bytes
  bool last = false;       // ends the stream
};

// `dictionary`: the input just before `data` (its last DeflateWindow bytes count), empty for the
// first piece. Compression level and window as the ZIP writer's own.
Result<DeflatedPiece> DeflatePiece(std::string_view data, std::string_view dictionary, bool last);

}  // namespace qc::helpers
