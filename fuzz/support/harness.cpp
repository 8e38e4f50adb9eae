#include "harness.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "common/helpers/log.h"

namespace qc::fuzz {
namespace {

class NullWriter : public helpers::LogWriter {
 public:
  Status Write(std::string_view) override { return {}; }
};

struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelvar-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Violated("cannot make a scratch folder");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

void SilenceLogger() { helpers::logger().SetWriter(std::make_unique<NullWriter>()); }

const std::filesystem::path& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

}  // namespace qc::fuzz
