// The real service with its descriptor limit at 4096 under more idle connections than that.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "connection/support/running_service.h"
#include "connection/support/service_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

using namespace qc::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kConnections = 5000;
constexpr const char* kLimitLine = "[HTTP] Cannot accept connections: too many open files";

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Starts a connect without waiting for it; -1 when no socket could be made.
int StartConnect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kServicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Waits (up to `limit`) until every connect has finished, one way or the other.
void WaitConnected(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  std::vector<pollfd> pending;
  for (int fd : fds) pending.push_back({fd, POLLOUT, 0});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    if (::poll(pending.data(), pending.size(), 100) < 0) break;
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
    for (auto& p : pending) p.revents = 0;
  }
}

}  // namespace

TEST(DescriptorLimit, MoreIdleConnectionsThanDescriptorsLeaveTheServiceServing) {
  // This process needs a descriptor per connection as well.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t wanted = kConnections + 1000;
  if (own.rlim_cur < wanted) {
    own.rlim_cur = wanted;
    own.rlim_max = std::max(own.rlim_max, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0) << "cannot raise this test's own descriptor limit";
  }

  TempDir root;
  ServiceProcess service({.env = ServiceTestEnv(root.str()), .open_file_limit = 4096});
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.WaitForPort(kServicePort)) << service.Log();

  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = StartConnect();
    ASSERT_GE(fd, 0) << "socket " << i;
    fds.push_back(fd);
  }
  WaitConnected(fds, 10s);

  EXPECT_TRUE(service.WaitForLog(kLimitLine, 10s)) << "the service never ran out of descriptors";
  std::this_thread::sleep_for(500ms);  // the connections stay open and idle
  EXPECT_FALSE(service.WaitExit(0ms).has_value()) << service.Log();
  EXPECT_EQ(Count(service.Log(), kLimitLine), 1u) << "one line per episode";

  for (int fd : fds) ::close(fd);
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {  // the service notices the closed connections
    auto welcome = Request("GET", "127.0.0.1", kServicePort, "/", {}, {}, 1s);
    served = welcome && welcome->status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served) << service.Log().substr(0, 2000);
  EXPECT_FALSE(service.WaitExit(0ms).has_value());
}
