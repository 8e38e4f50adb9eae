/*
 * Cuts a command line into words in one left-to-right pass, remembering for each whether it was
 * quoted.
 */
#include "powershell_text.h"

namespace qc::standin {

std::optional<std::vector<Word>> SplitWords(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  auto isBlank = [&](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  while (i < line.size()) {
    if (isBlank(i)) {
      ++i;
      continue;
    }
    Word word;
    // Only a quote that starts a word opens a string; inside a bare word, as in a'b, it is an
    // ordinary character.
    if (line[i] == '\'') {
      word.quoted = true;
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        if (line[i] != '\'') {
          word.text.push_back(line[i]);
        } else if (i + 1 < line.size() && line[i + 1] == '\'') {
          word.text.push_back('\'');
          ++i;
        } else {
          closed = true;
          ++i;
          break;
        }
      }
      // 'a'b fails here, while '' passes as an empty quoted word.
      if (!closed || (i < line.size() && !isBlank(i))) return std::nullopt;
    } else {
      while (i < line.size() && !isBlank(i)) word.text.push_back(line[i++]);
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace qc::standin
