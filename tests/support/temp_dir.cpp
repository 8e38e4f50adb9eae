/*
 * Creates a folder on construction and deletes its whole tree on destruction, ignoring failures.
 */
#include "support/temp_dir.h"

#include "support/os.h"

namespace qc::testing {

TempDir::TempDir() : path_(os::MakeTemporaryFolder()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qc::testing
