// Times checkDownloadedFile on one file and reports the process's peak resident memory, so
// run.sh can put it next to openssl dgst -sha512 on the same file.
//   installer_hash_bench <folder> <file name in <folder>\pending>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/platform/files.h"
#include "helper/modules/updater/updater.h"

namespace {

// Peak resident set of this process in KiB, from /proc.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <file name in folder/pending>\n", argv[0]);
    return 2;
  }
  auto folder = qc::platform::Folder::Open(argv[1], "");
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().text.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto digest = qch::modules::digestDownloadedFile(*folder, argv[2]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().text.c_str());
    return 1;
  }
  std::printf("%s\n%.3f s, %.0f MiB/s, peak RSS %ld KiB\n", digest->sha512.c_str(), seconds,
              static_cast<double>(digest->size) / (1 << 20) / seconds, PeakRssKiB());
  return 0;
}
