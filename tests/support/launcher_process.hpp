// Runs the real launcher binary in a fresh HOME for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct LauncherRun {
  int status = -1;  // exit code, or -signal
  std::string stdout_text;
  std::string stderr_text;
};

class LauncherProcess {
 public:
  // Starts the launcher with HOME set to `home` (and no XDG variables), the
  // given arguments and extra variables; BRELVIX_SKIP_UPDATE is set unless
  // `env` says otherwise.
  LauncherProcess(const std::filesystem::path& home, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {});
  ~LauncherProcess();

  pid_t pid() const { return pid_; }
  void send_signal(int sig);
  // Waits for the process to end (killing it after `limit`); gathers its output.
  LauncherRun wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True once `needle` appears in what the process wrote to stderr so far.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void drain(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The data directory the launcher uses for a HOME.
std::filesystem::path data_dir_for_home(const std::filesystem::path& home);

}  // namespace test_support
