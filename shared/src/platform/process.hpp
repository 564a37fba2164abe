// Child processes: argument list (never a shell), working directory, output
// redirected to a file, a pipe or nowhere, non-blocking wait and SIGKILL.
// A child inherits no descriptor of ours beyond its standard streams (and the
// one descriptor SpawnOptions::pass_fd names). It starts with every signal at
// its default disposition and none blocked, whatever the launcher ignores or
// blocks for itself (SIGPIPE).
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace shared::platform {

enum class Stream {
  Inherit,  // the launcher's own
  Null,     // /dev/null
  Pipe,     // a pipe the parent reads (ChildProcess::stdout_fd / stderr_fd)
  File,     // appended to SpawnOptions::output_file (stdout and stderr share it)
};

struct SpawnOptions {
  // Run as given when it holds a slash; otherwise looked up along PATH.
  std::string program;
  std::vector<std::string> args;  // without the program name
  std::optional<std::filesystem::path> working_dir;
  Stream stdout_to = Stream::Inherit;
  Stream stderr_to = Stream::Inherit;
  std::optional<std::filesystem::path> output_file;  // for Stream::File, created or truncated
  // Extra variables set in the child; the rest of the environment is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // The child leads a new process group of its own (its id is the child's pid).
  bool new_process_group = false;
  // A descriptor of ours the child receives as its descriptor 3 (for example
  // a DirectoryLock's, so that the lock lasts while either process lives).
  std::optional<int> pass_fd;
  // Descriptors of ours the child receives as its descriptors 3, 4, ... in
  // this order (after `pass_fd`, when that is given too).
  std::vector<int> pass_fds;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code when the process exited
  std::optional<int> signal;  // the signal that ended it otherwise
  bool success() const { return code && *code == 0; }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), stdout_fd_(out_fd), stderr_fd_(err_fd) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; does not wait for or kill the child.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Takes the pipe's descriptor over (the caller closes it).
  int release_stdout();
  int release_stderr();

  // The exit status when the child has ended (reaps it), none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits until the child ends.
  Result<ExitStatus> wait();
  // SIGKILL; a child that has already ended is no error.
  Result<void> kill();
  bool reaped() const { return status_.has_value(); }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

Result<ChildProcess> spawn(const SpawnOptions& options);

// Reads both pipes of a child at once until they close and waits for it.
// With a time limit the child runs in a process group of its own; when the
// limit runs out before the child has ended and both pipes have closed (a
// grandchild may hold them), that group is killed with SIGKILL, the child is
// reaped, and the result has `timed_out` set (with what was read until then).
struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};
Result<CapturedOutput> run_captured(SpawnOptions options,
                                    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Runs a child with both output streams captured and waits for it without
// blocking a thread: the pipes and a pidfd of the child are watched on the
// awaiting coroutine's executor. The child leads a process group of its own.
// When the awaiting coroutine is cancelled (operation_aborted at this
// suspension point) or destroyed, that group is killed with SIGKILL and the
// child reaped before the coroutine goes on, so no orphan keeps running.
asio::awaitable<Result<CapturedOutput>> run_captured_async(SpawnOptions options);

// Kills (SIGKILL) the process group of every child run_captured_async is
// waiting for at this moment: the loader installers. For the program's
// immediate exit on Ctrl-C; safe to call from any thread.
void kill_awaited_process_groups();

// An exclusive advisory lock (flock) on a directory, held until the object is
// destroyed. `try_lock` does not wait: a directory another holder has locked
// (in this process or another) gives an error saying so.
class DirectoryLock {
 public:
  static Result<DirectoryLock> try_lock(const std::filesystem::path& dir);
  DirectoryLock(DirectoryLock&& o) noexcept;
  DirectoryLock& operator=(DirectoryLock&& o) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  // The open descriptor the lock belongs to (a flock is held by the open file
  // description: a child given it through SpawnOptions::pass_fd holds it too).
  int native_handle() const { return fd_; }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Looks a bare program name up along `search_path` (the text of a PATH
// variable): the first entry that holds an executable regular file of that
// name (links followed), joined with the name. Only absolute entries are
// searched: an empty entry, "." or any other relative entry would mean the
// working directory and is skipped. A name that is empty or holds a slash is
// not looked up.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path);

}  // namespace shared::platform
