// A small HTTP client for the callers' check: sends one GET (or a WebSocket handshake, or a POST)
// to 127.0.0.1:<port> and prints the answer's status code. The end-to-end test copies it into
// folders and runs it under other accounts, so it depends on nothing but the C library.
//   caller_probe <port> <target> [websocket]
//   caller_probe <port> <target> post <json body>
//     POSTs the body as JSON and prints the status code, then the answer's body on the next line.
//     It waits up to a minute: a diagnostic bundle takes a while.
//   caller_probe <port> <target> stopped-holder|traced-holder <program>
//     starts <program> (with the argument "sleep") holding the socket too, stops it (or traces
//     it, which leaves it running), and only then connects and sends the request: another program
//     speaking through one that cannot speak for itself.
//   caller_probe sleep
//     waits a few seconds: what a stopped holder runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "sleep") == 0) {
    ::sleep(5);
    return 0;
  }
  if (argc < 3) {
    std::fputs("usage: caller_probe <port> <target> [websocket | post <json body>]\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const bool post = argc > 4 && std::strcmp(argv[3], "post") == 0;
  std::string request = std::string(post ? "POST " : "GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] + "\r\n";
  const bool stopped_holder = argc > 4 && std::strcmp(argv[3], "stopped-holder") == 0;
  const bool traced_holder = argc > 4 && std::strcmp(argv[3], "traced-holder") == 0;
  if (argc > 3 && std::strcmp(argv[3], "websocket") == 0) {
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  } else {
    request += "Connection: close\r\n";
  }
  if (post) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(std::strlen(argv[4])) + "\r\n";
  }
  request += "\r\n";
  if (post) request += argv[4];

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const timeval limit{post ? 60 : 5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t holder = -1;
  if (stopped_holder || traced_holder) {  // without close-on-exec the program inherits it
    holder = ::fork();
    if (holder == 0) {
      ::execl(argv[4], argv[4], "sleep", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(100'000);  // started: its descriptors are its own now
    if (traced_holder) {
      if (::ptrace(PTRACE_SEIZE, holder, nullptr, nullptr) != 0) std::perror("ptrace");
    } else {
      ::kill(holder, SIGSTOP);
      int status = 0;
      ::waitpid(holder, &status, WUNTRACED);
    }
  }
  struct EndHolder {
    pid_t pid;
    ~EndHolder() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } end_holder{holder};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    std::perror("send");
    return 1;
  }
  // The head only; for a POST the whole answer, which ends when the service closes.
  std::string answer;
  char buffer[4096];
  while ((post || answer.find("\r\n\r\n") == std::string::npos) && answer.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 403 Forbidden" -> "403"
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) {
    std::fprintf(stderr, "no answer: %s\n", answer.c_str());
    return 1;
  }
  std::printf("%s\n", answer.substr(9, 3).c_str());
  if (post) {
    const size_t body = answer.find("\r\n\r\n");
    std::printf("%s\n", body == std::string::npos ? "" : answer.c_str() + body + 4);
  }
  return 0;
}
