// Runs the real launcher binary in a fresh HOME for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct LauncherRun {
  int status = -1;  // exit code, or -signal
  std::string stdout_text;
  std::string stderr_text;
};

class LauncherProcess {
 public:
  // Starts the launcher (the build's, unless `program` names another copy)
  // with HOME set to `home` (and no XDG variables), the given arguments and
  // extra variables; BRELVIX_SKIP_UPDATE is set unless `env` says otherwise.
  // With `own_group`, it leads a process group of its own, as a terminal's
  // job does (for `send_group_signal`).
  LauncherProcess(const std::filesystem::path& home, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {}, std::filesystem::path program = {},
                  bool own_group = false);
  ~LauncherProcess();

  pid_t pid() const { return pid_; }
  // True while the process has not ended (an ended one is reaped, and wait()
  // then returns at once).
  bool running();
  void send_signal(int sig);
  // To the launcher's process group (made with `own_group`): what the
  // terminal sends on Ctrl-C (SIGINT) or a hang-up (SIGHUP).
  void send_group_signal(int sig);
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

// A data directory prepared for a demo instance: config.json selecting
// `instance` with the offline account "Steve", and auth_data.json holding
// that account.
void write_demo_offline_setup(const std::filesystem::path& data_dir, bool hide_launcher_after_launch,
                              const std::string& instance = "Brelvix Demo");

// The game's output file in a data directory.
std::filesystem::path game_log_path(const std::filesystem::path& data_dir);

// The text of a /proc file; empty once its process has gone (reading a
// vanished process's file fails with ESRCH, which streams would throw).
std::string read_proc_file(const std::string& path);

// The ids of the processes `pid` has started that are still there.
std::vector<pid_t> child_pids(pid_t pid);

// True when `pid` has a child process running the demo game (its main class
// on the command line); its other children, such as Java probes, do not count.
bool runs_demo_game(pid_t pid);
// The id of that child, if any.
std::optional<pid_t> demo_game_of(pid_t pid);
// True while process `pid` runs (neither gone nor a zombie).
bool process_lives(pid_t pid);

// The id of a mapped X window of process `pid` (xdotool), none when it has none.
std::optional<std::string> visible_window(pid_t pid);

// The message of a launcher that stops: the process it starts to show it,
// and that process's mapped window; none while there is none.
struct StopMessage {
  pid_t pid = -1;
  std::string window;
};
std::optional<StopMessage> stop_message_of(pid_t launcher);

// Saves the pixels of a mapped window of process `pid` as
// build/screenshots/<name> (ImageMagick's import) and returns the path; none
// when the process has no mapped window or the capture failed.
std::optional<std::filesystem::path> screenshot_window(pid_t pid, const std::string& name);

// Polls `done` every `interval` until it holds or `limit` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace test_support
