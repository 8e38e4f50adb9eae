// The helper's routes while work is in progress, on the service's own route table and the
// scripted powershell.exe: an update or collection already running answers a second caller at
// once and keeps no control route from starting, and a collection whose 408 went out still
// finishes its bundle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/http/server.h"
#include "common/middleware/timeout.h"
#include "connection/support/session_sandbox.h"
#include "helper/config/constants/constants.h"
#include "helper/controllers/diagnostic/diagnostic.h"
#include "helper/router.h"
#include "support/http_client.h"
#include "support/shell.h"

using namespace qc::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace cmd = qc::commands;
using Clock = std::chrono::steady_clock;

namespace {

json Envelope(bool status, const std::string& code, const std::string& description) {
  return {{"status", status}, {"message", {{"code", code}, {"description", description}}}, {"results", nullptr}};
}

// The helper's route table on an ephemeral port, with the server's default options.
class BusyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    qch::router::Setup(engine_);
    server_ = std::make_unique<qc::http::Server>(engine_, qc::http::ServerOptions{});
    ASSERT_TRUE(server_->Listen().has_value());
    serving_ = std::async(std::launch::async, [this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.valid()) {
      EXPECT_EQ(serving_.wait_for(5s), std::future_status::ready);
    }
    EXPECT_TRUE(sandbox_.WaitForFakesToEnd(20s));
  }

  qc::Result<HttpResult> Call(const std::string& method, const std::string& target, std::chrono::milliseconds limit) {
    const std::vector<qc::http::Header> host = {{"Host", fmt::format("localhost:{}", qch::constants::PortNumber)}};
    return Request(method, "127.0.0.1", server_->bound_port(), target, host, {}, limit);
  }

  SessionSandbox sandbox_;
  qc::http::Engine engine_;
  std::unique_ptr<qc::http::Server> server_;
  std::future<void> serving_;
};

// One POST /log/collect straight through a short time limit, from this (privileged) process.
std::unique_ptr<qc::http::Context> Collect(const qc::http::Handler& collect, const std::string& folder) {
  qc::http::Request request;
  request.method = "POST";
  request.target = request.path = "/log/collect";
  request.body = json{{"path", folder}}.dump();
  qc::platform::PeerProcess self;
  self.pid = static_cast<uint32_t>(::getpid());
  self.executable = fs::canonical("/proc/self/exe").string();
  self.account = "root";
  self.uid = ::geteuid();
  self.privileged = ::geteuid() == 0;
  request.peer = std::make_shared<const qc::http::PeerLookup>(self);
  auto c = std::make_unique<qc::http::Context>(std::move(request));
  collect(*c);
  return c;
}

}  // namespace

TEST_F(BusyRoutes, AnUpdateInProgressHoldsUpNeitherTheNextUpdatesNorServiceControl) {
  // The update that gets in first hangs in its user query; seven more come meanwhile.
  sandbox_.fake()
      .On(cmd::ConsoleUserProfile, FakeReply{.stdoutText = "C:\\Users\\tester\r\n", .delayMs = 4000})
      .On(qc::text::Fill(cmd::ServiceVerbFormat, {cmd::ConnectServiceExe, "stop"}), FakeReply{});
  fs::create_directories(sandbox_.DriveRoot() / "C/Program Files/Quelvar Connect/resources/service");  // where it runs
  const auto sent = Clock::now();
  std::vector<std::future<qc::Result<HttpResult>>> updates;
  for (int i = 0; i < 8; ++i)
    updates.push_back(std::async(std::launch::async, [this] { return Call("POST", "/update-app", 20s); }));
  ASSERT_TRUE(sandbox_.WaitForCalls(cmd::ConsoleUserProfile, 1));

  const auto start = Clock::now();
  auto kill = Call("GET", "/kill-service", 5s);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(kill) << kill.error().text;
  EXPECT_EQ(kill->status, 200);
  EXPECT_EQ(json::parse(kill->body, nullptr, false), Envelope(true, "80002", "Background service killed."));

  // Long before the first one's query returns, the others have their answer: the codes and the
  // text of a failed update.
  int busy = 0;
  for (auto& update : updates) {
    if (update.wait_until(sent + 2s) != std::future_status::ready) continue;
    auto got = update.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 400);
    EXPECT_EQ(json::parse(got->body, nullptr, false),
              Envelope(false, "UpdateError-04", "Installation file is corrupted update process aborted."));
    ++busy;
  }
  EXPECT_EQ(busy, 7);
  EXPECT_EQ(sandbox_.log().WithCode("UpdateError-04").size(), 7u);
  EXPECT_EQ(sandbox_.Calls(cmd::ConsoleUserProfile), 1u) << "a refused update ran something";
  for (auto& update : updates) {
    if (update.valid()) {
      EXPECT_EQ(update.wait_for(20s), std::future_status::ready);
    }
  }
}

TEST_F(BusyRoutes, ACollectionAnswered408StillWritesItsBundleAndASecondIsRefusedAtOnce) {
  sandbox_.fake().On(cmd::NetworkConfiguration, FakeReply{.stdoutText = "Windows IP Configuration\r\n", .delayMs = 1500});
  const fs::path picked = sandbox_.DriveRoot() / "C/Users/tester/Desktop";
  fs::create_directories(picked);
  const std::string pickedPath = "C:\\Users\\tester\\Desktop";
  const qc::http::Handler collect = qc::middleware::Timeout(300ms, qch::controllers::diagnostic::GetCollectLogs);

  EXPECT_EQ(Collect(collect, pickedPath)->response().status, 408);
  const auto start = Clock::now();
  auto second = Collect(collect, pickedPath);
  EXPECT_LT(Clock::now() - start, 300ms);
  EXPECT_EQ(second->response().status, 500);
  EXPECT_EQ(json::parse(second->response().body, nullptr, false),
            Envelope(false, "90002", "Error while zipping and cleaning folder: another collection is still in progress"));

  // The first one goes on to the end: its bundle appears, with the snapshot it was waiting for.
  ASSERT_TRUE(sandbox_.log().WaitFor(
      [](const auto& entries) {
        for (const auto& e : entries)
          if (e.code == "90003") return true;
        return false;
      },
      20s));
  std::vector<fs::path> bundles;
  for (const auto& entry : fs::directory_iterator(picked / "Quelvar_Connect_Diagnostic_Logs"))
    if (entry.path().extension() == ".zip") bundles.push_back(entry.path());
  ASSERT_EQ(bundles.size(), 1u);
  const auto listing = RunShell("unzip -Z1 '" + bundles[0].string() + "'");
  EXPECT_EQ(listing.code, 0);
  EXPECT_NE(listing.output.find("ifconfig.txt"), std::string::npos) << listing.output;
}
