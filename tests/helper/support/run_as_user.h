#pragma once
// Runs a program under another local account (the test runs as root), as a desktop program of
// that account would: no groups but the account's own, an empty environment, bounded in time.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qc::testing {

// What the program printed on standard output, or nullopt when the account is unknown, the
// program did not end within `limit` (it is killed then) or ended with anything but 0.
std::optional<std::string> RunAsUser(const std::string& user, const std::string& program,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace qc::testing
