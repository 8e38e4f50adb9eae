/*
 * Two tables of header names with their exact values, and two checks that walk such a table
 * against an HTTP result. One wants each name once with its value, the other wants the names
 * absent. The checks use EXPECT macros, so one run reports every header that differs instead of
 * stopping at the first.
 */
#pragma once
// The CORS and security headers every answer of both services carries, with their exact values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace qc::testing {

using HeaderTable = std::vector<std::pair<std::string, std::string>>;

inline const HeaderTable kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
     "X-Requested-With"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE"},
};
inline const HeaderTable kSecurity = {
    {"X-XSS-Protection", "1; mode=block"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'self';"},
    {"X-Permitted-Cross-Domain-Policies", "none"},
    {"Referrer-Policy", "no-referrer"},
    {"Feature-Policy", "microphone 'none'; camera 'none'"},
};

// Each header present exactly once with its value.
inline void ExpectHeaders(const HttpResult& r, const HeaderTable& expected) {
  for (const auto& [name, value] : expected) {
    // Counted apart from the value, because a repeated header could still show the right value
    // below.
    EXPECT_EQ(r.HeaderCount(name), 1u) << name;
    EXPECT_EQ(r.Header(name).value_or("<none>"), value) << name;
  }
}
inline void ExpectNoHeaders(const HttpResult& r, const HeaderTable& absent) {
  // Only the name matters here; the table's value is ignored.
  for (const auto& [name, value] : absent) EXPECT_FALSE(r.Header(name)) << name;
}

}  // namespace qc::testing
