// The demo instance server for end-to-end tests, and waiting for a loopback
// server to accept connections.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace test_support {

// True once 127.0.0.1:`port` accepts a connection (within `limit`).
inline bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The port the launcher of this build asks for its instance server.
std::uint16_t demo_port();

#ifdef BRELVIX_DEMO_SERVER_EXE
// The build's demo instance server on `port`, started with `args` (see
// demo/server.cpp), its request log in `log_file`; stopped with SIGKILL at the
// latest when this object goes, and by the kernel when the test process ends
// in any other way (an interrupted run leaves no server behind).
class DemoServer {
 public:
  DemoServer(const std::filesystem::path& log_file, std::vector<std::string> args = {},
             std::uint16_t port = demo_port());
  ~DemoServer() { stop(); }
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // False when the server could not be started, ended (it could not have the
  // port: another program holds it) or does not listen within `limit` (the
  // reason in `error()`). The launcher's first request must find it
  // listening, or the launcher starts offline.
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& error() const { return error_; }
  // Ends the server and waits until it has ended.
  void stop();
  // What the server logged so far (one line per request: "GET /path 200").
  std::string log() const;

 private:
  std::filesystem::path log_file_;
  std::uint16_t port_;
  std::optional<shared::platform::ChildProcess> child_;
  std::string error_;
};
#endif

}  // namespace test_support
