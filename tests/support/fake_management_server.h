#pragma once
// OpenVPN's side of the management dialogue, scripted by a test: listens on the management port
// of every address "localhost" resolves to, keeps the lines the monitor sends, and sends the
// notifications the test gives it. One client at a time, as OpenVPN serves it. Like OpenVPN
// started with a management password file, it greets each client with the password prompt and
// takes the first line as the password.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/error.h"

namespace qc::testing {

class FakeManagementServer {
 public:
  static constexpr uint16_t kPort = 7505;
  static constexpr std::string_view kPrompt = "ENTER PASSWORD:";

  enum class Greeting { kPasswordPrompt, kSilent };

  // Listening once this returns successfully; an error names the address that could not be taken.
  static Result<std::unique_ptr<FakeManagementServer>> Start(uint16_t port = kPort,
                                                             Greeting greeting = Greeting::kPasswordPrompt);
  ~FakeManagementServer();
  FakeManagementServer(const FakeManagementServer&) = delete;
  FakeManagementServer& operator=(const FakeManagementServer&) = delete;

  // Connections accepted so far.
  size_t Accepted() const;
  // Waits until the `nth` connection (counted from the start) is accepted and still open.
  bool WaitForClient(size_t nth = 1, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Bytes as they are, to the current client.
  Status Send(std::string_view bytes);
  // One line with OpenVPN's CR LF ending.
  Status SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }

  // Lines received from the client, without their line end; the passwords are not among them.
  std::vector<std::string> Received() const;
  // The password each greeted client gave, in order.
  std::vector<std::string> Passwords() const;
  // Waits until `line` has been received `times` times in all.
  bool WaitForLine(std::string_view line, size_t times = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Ends the current client's connection, as OpenVPN's exit does.
  void CloseClient();

 private:
  FakeManagementServer() = default;
  void Serve();
  void AcceptFrom(int listener);
  void ReadFromClient();
  size_t CountLocked(std::string_view line) const;

  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};  // a byte here ends Serve

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int client_ = -1;
  size_t accepted_ = 0;
  std::string partial_;
  std::vector<std::string> received_;
  Greeting greeting_ = Greeting::kPasswordPrompt;
  bool awaitingPassword_ = false;
  std::vector<std::string> passwords_;

  std::thread thread_;
};

}  // namespace qc::testing
