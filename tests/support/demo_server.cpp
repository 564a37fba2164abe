/*
 * Runs the demo server as a child process whose output goes to a log file, and that file is also
 * how readiness is detected. The constructor spawns the process, ready() polls the log for the
 * server's own listening line, and stop() kills and reaps it. An engaged child_ means there is a
 * process still to be ended.
 */
#include "support/demo_server.hpp"

#include <string>

#include "config/build_config.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

std::uint16_t demo_port() {
  return static_cast<std::uint16_t>(std::stoi(std::string(launcher::build_config::demo_port)));
}

#ifdef BRELVIX_DEMO_SERVER_EXE
DemoServer::DemoServer(const std::filesystem::path& log_file, std::vector<std::string> args, std::uint16_t port)
    : log_file_(log_file), port_(port) {
  args.insert(args.end(), {"--port", std::to_string(port), "--parent-pid", std::to_string(::getpid())});
  auto spawned = shared::platform::spawn({.program = BRELVIX_DEMO_SERVER_EXE,
                                          .args = std::move(args),
                                          .stdout_to = shared::platform::Stream::File,
                                          .stderr_to = shared::platform::Stream::File,
                                          .output_file = log_file});
  if (spawned) {
    child_.emplace(std::move(*spawned));
  } else {
    // The constructor does not throw for this; ready() then returns false and error() gives the
    // reason.
    error_ = spawned.error().detailed();
  }
}

bool DemoServer::ready(std::chrono::milliseconds limit) {
  if (!child_) return false;
  // Its own line, not a connection: another program on the port would accept one too.
  const std::string listening = "demo instance server on http://127.0.0.1:" + std::to_string(port_) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (log().find(listening) == std::string::npos) {
    auto ended = child_->try_wait();
    // A failed query and an ended process both stop the wait at once instead of using up the
    // limit.
    if (!ended || *ended) {
      error_ = "the demo server could not listen on port " + std::to_string(port_) +
               " (another program holds it?); its output:\n" + log();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the demo server does not listen on port " + std::to_string(port_) + "; its output:\n" + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DemoServer::stop() {
  // Empty after a failed spawn or an earlier stop(), so the destructor can call this again.
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
}

// A missing file reads as empty, which lets ready() poll before any output exists.
std::string DemoServer::log() const { return std::filesystem::exists(log_file_) ? read_file(log_file_) : ""; }
#endif

}  // namespace test_support
