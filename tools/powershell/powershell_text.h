#pragma once
// The little PowerShell syntax the stand-in needs: bare words and single-quoted strings, and the
// filling of the "{}" places in the shared command formats.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::standin {

struct Word {
  std::string text;  // single-quoted: without the quotes, a doubled '' read as one '
  bool quoted = false;
};

// Splits at spaces and tabs. nullopt when a quote is not closed or a word runs on after one.
std::optional<std::vector<Word>> SplitWords(std::string_view line);


}  // namespace qc::standin
