#pragma once
// Reads back an archive of the ZIP writer's layout, strict about every field the writer fixes,
// inflating each entry with zlib and checking its CRC and sizes.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qc::fuzz {

struct ReadBackEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::string content;
};

std::expected<std::vector<ReadBackEntry>, std::string> ReadBackZip(const std::string& bytes);

}  // namespace qc::fuzz
