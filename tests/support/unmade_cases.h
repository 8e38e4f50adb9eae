#pragma once
// Cases of a test that this system cannot set up, such as links under Wine, which makes none.
// POSIX makes every link a test asks for, so there a case that cannot be set up fails the test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qc::testing {

class UnmadeCases {
 public:
  // Whether the set-up that reports `failure` (nullopt: none) was made; `what` names the case.
  bool Made(const std::optional<std::string>& failure, const std::string& what) {
    if (!failure) return true;
#ifdef _WIN32
    unmade_.push_back(what + " (" + *failure + ")");
#else
    ADD_FAILURE() << what << ": " << *failure;
#endif
    return false;
  }

  // Call last in the test body: the test is reported skipped when a case was left out, after
  // the cases that were made have been checked.
  void SkipIfAny() const {
    if (unmade_.empty()) return;
    std::string list;
    for (const auto& what : unmade_) list += (list.empty() ? "" : "; ") + what;
    GTEST_SKIP() << "not tried, this system cannot set them up: " << list;
  }

 private:
  std::vector<std::string> unmade_;
};

}  // namespace qc::testing
