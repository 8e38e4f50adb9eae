#include "support/answer_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace qc::testing {
namespace {

// Bodies are text, but a test may provoke bytes that are not UTF-8: those become U+FFFD rather
// than lose the record.
void Append(nlohmann::json record) {
  static const char* file = std::getenv("QUELVAR_API_RECORD");
  if (file == nullptr || *file == '\0') return;
  // The test that received it, for the one who reads a failure.
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
    record["test"] = std::string(test->test_suite_name()) + "." + test->name();
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  static std::mutex mutex;  // a test's threads may answer at once; one line each, whole
  std::lock_guard lock(mutex);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line;
}

}  // namespace

void RecordHttpAnswer(uint16_t port, std::string_view method, std::string_view target, int status,
                      const std::vector<http::Header>& headers, std::string_view body) {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& header : headers) fields.push_back({header.name, header.value});
  Append({{"kind", "http"},
          {"port", port},
          {"method", method},
          {"target", target},
          {"status", status},
          {"headers", std::move(fields)},
          {"body", body}});
}

void RecordWebSocketMessage(uint16_t port, std::string_view path, bool binary, std::string_view data) {
  Append({{"kind", "ws"}, {"port", port}, {"path", path}, {"binary", binary}, {"data", data}});
}

std::pair<std::string_view, std::string_view> RequestLineOf(std::string_view bytes) {
  const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return {line.substr(0, first), line.substr(first + 1, second - first - 1)};
}

}  // namespace qc::testing
