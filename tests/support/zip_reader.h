#pragma once
// A reader of just the ZIP writer's layout, strict about every field the writer fixes: every
// entry inflated with zlib and checked against its CRC, sizes and descriptor. The writer's tests
// and its fuzz target read their archives back with it.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qc::testing {

struct ReadEntry {
  std::string name;
  std::uint16_t localVersion = 0;
  std::uint16_t madeBy = 0;
  std::uint16_t version = 0;  // needed, central record
  std::uint16_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  bool zip64Sizes = false;   // central sizes in the ZIP64 extra field, descriptor with 64-bit sizes
  bool zip64Offset = false;  // central offset in the ZIP64 extra field
  std::string content;
};

struct ReadArchive {
  std::vector<ReadEntry> entries;
  bool zip64End = false;  // ZIP64 end record and locator present
};

using Parsed = std::expected<ReadArchive, std::string>;

// The archive's entries in order, or what in it breaks the layout.
Parsed ParseZip(const std::string& bytes);

}  // namespace qc::testing
