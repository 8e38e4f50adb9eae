#pragma once
// What every fuzz target shares: a quiet logger, a scratch folder of the process, and a way to
// stop at once on a broken property (libFuzzer reports an abort with the input that caused it).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace qc::fuzz {

// Log entries are still formatted, then dropped: the fuzzer's output stays readable and fast.
void SilenceLogger();

// A folder of this process under the system's temp folder, removed when the process ends.
const std::filesystem::path& ScratchDir();

[[noreturn]] inline void Violated(std::string_view what) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Require(bool holds, std::string_view what) {
  if (!holds) Violated(what);
}

}  // namespace qc::fuzz
