#pragma once
// The answers the tests' HTTP and WebSocket clients receive, appended as JSON lines to the file
// that QUELVAR_API_RECORD names (nothing happens without it), so that a later step can hold
// each against the API documents. One line per answer, with the test that received it:
//   {"kind":"http","port":..,"method":..,"target":..,"status":..,"headers":[[name,value],..],"body":..}
//   {"kind":"ws","port":..,"path":..,"binary":..,"data":..}
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/http.h"

namespace qc::testing {

void RecordHttpAnswer(uint16_t port, std::string_view method, std::string_view target, int status,
                      const std::vector<http::Header>& headers, std::string_view body);
void RecordWebSocketMessage(uint16_t port, std::string_view path, bool binary, std::string_view data);

// The method and target of the first request line in `bytes` ("GET /x HTTP/1.1"); empty texts
// when `bytes` do not start with one.
std::pair<std::string_view, std::string_view> RequestLineOf(std::string_view bytes);

}  // namespace qc::testing
