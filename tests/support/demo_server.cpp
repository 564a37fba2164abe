#include "support/demo_server.hpp"

#include <string>

#include "config/build_config.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

std::uint16_t demo_port() {
  return static_cast<std::uint16_t>(std::stoi(std::string(launcher::build_config::demo_port)));
}

#ifdef BRELVIX_DEMO_SERVER_EXE
DemoServer::DemoServer(const std::filesystem::path& log_file, std::vector<std::string> args) : log_file_(log_file) {
  auto spawned = shared::platform::spawn({.program = BRELVIX_DEMO_SERVER_EXE,
                                          .args = std::move(args),
                                          .stdout_to = shared::platform::Stream::File,
                                          .stderr_to = shared::platform::Stream::File,
                                          .output_file = log_file});
  if (spawned) {
    child_.emplace(std::move(*spawned));
  } else {
    error_ = spawned.error().detailed();
  }
}

bool DemoServer::ready(std::chrono::milliseconds limit) {
  if (!child_) return false;
  if (wait_until_listening(demo_port(), limit)) return true;
  error_ = "the demo server does not listen on port " + std::to_string(demo_port()) + "; its output:\n" + log();
  return false;
}

void DemoServer::stop() {
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
}

std::string DemoServer::log() const { return std::filesystem::exists(log_file_) ? read_file(log_file_) : ""; }
#endif

}  // namespace test_support
