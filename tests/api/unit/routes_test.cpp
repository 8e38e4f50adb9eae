// Each service's route table and its API document list the same routes, both ways: a route
// registered but not described fails, and so does one described but not registered.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/http/router.h"
#include "helper/router.h"
#include "service/router.h"

namespace {

using Routes = std::set<std::pair<std::string, std::string>>;  // (method, path)

std::string ApiDocument(std::string_view name) { return std::string(QUELVAR_SOURCE_DIR) + "/docs/api/" + std::string(name); }

// The operations of an OpenAPI document as (METHOD, path).
Routes Described(const std::string& file) {
  static constexpr std::array<std::string_view, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                               "options", "head", "patch", "trace"};
  Routes routes;
  const YAML::Node paths = YAML::LoadFile(file)["paths"];
  for (const auto& path : paths) {
    for (std::string_view method : kMethods) {
      if (!path.second[std::string(method)]) continue;
      std::string upper(method);
      for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
      routes.emplace(std::move(upper), path.first.as<std::string>());
    }
  }
  return routes;
}

Routes Registered(const qc::http::Engine& engine) {
  const auto routes = engine.Routes();
  return Routes(routes.begin(), routes.end());
}

// What differs, one line per route, so that a failure says what to add where.
std::string Differences(const Routes& registered, const Routes& described) {
  std::string out;
  for (const auto& [method, path] : registered)
    if (!described.contains({method, path})) out += "registered, not described: " + method + " " + path + "\n";
  for (const auto& [method, path] : described)
    if (!registered.contains({method, path})) out += "described, not registered: " + method + " " + path + "\n";
  return out;
}

void ExpectSameRoutes(const qc::http::Engine& engine, std::string_view document) {
  const Routes registered = Registered(engine);
  ASSERT_FALSE(registered.empty());
  Routes described;
  try {
    described = Described(ApiDocument(document));
  } catch (const YAML::Exception& e) {
    FAIL() << document << ": " << e.what();
  }
  EXPECT_EQ(Differences(registered, described), "") << "docs/api/" << document;
}

}  // namespace

TEST(ApiDescription, ConnectionServiceDescribesEveryRouteItRegisters) {
  qcs::modules::SessionRegistry sessions([] { return qcs::modules::SessionSeams{}; });
  qc::http::Engine engine;
  qcs::router::Setup(engine, sessions);
  ExpectSameRoutes(engine, "connection-service.yaml");
}

TEST(ApiDescription, HelperServiceDescribesEveryRouteItRegisters) {
  qc::http::Engine engine;
  qch::router::Setup(engine);
  ExpectSameRoutes(engine, "helper-service.yaml");
}
