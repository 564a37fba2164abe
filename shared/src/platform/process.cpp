#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace shared::platform {

namespace {

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      status_(std::move(o.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    pid_ = std::exchange(o.pid_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    status_ = std::move(o.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

int ChildProcess::release_stdout() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::release_stderr() { return std::exchange(stderr_fd_, -1); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>{};
  if (r < 0) return fail(last_system_error());
  status_ = decode(raw);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(last_system_error());
  }
  status_ = decode(raw);
  return *status_;
}

Result<void> ChildProcess::kill() {
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(last_system_error());
  return {};
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  FileActions fa;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };

  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  auto wire = [&](Stream how, int target, int (&pipe_fds)[2]) -> Result<void> {
    switch (how) {
      case Stream::Inherit:
        return {};
      case Stream::Null:
        posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", O_WRONLY, 0);
        return {};
      case Stream::Pipe:
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_system_error());
        posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[1], target);
        return {};
      case Stream::File:
        if (!options.output_file) return fail(Error::text("no output file given"));
        if (target == 1 || options.stdout_to != Stream::File) {
          posix_spawn_file_actions_addopen(&fa.actions, target, options.output_file->c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0666);
        } else {
          posix_spawn_file_actions_adddup2(&fa.actions, 1, target);  // stderr shares stdout's file
        }
        return {};
    }
    return {};
  };
  if (auto r = wire(options.stdout_to, 1, out_pipe); !r) return cleanup(), fail(r.error());
  if (auto r = wire(options.stderr_to, 2, err_pipe); !r) return cleanup(), fail(r.error());
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str());
  // Nothing of ours beyond the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env_to_use = environ;
  if (!options.env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [k, v] : options.env) {
        if (entry.size() > k.size() && entry.starts_with(k) && entry[k.size()] == '=') replaced = true;
      }
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    env_to_use = envp.data();
  }

  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.program);
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool has_slash = options.program.find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(&pid, options.program.c_str(), &fa.actions, nullptr, argv.data(), env_to_use)
                     : posix_spawnp(&pid, options.program.c_str(), &fa.actions, nullptr, argv.data(), env_to_use);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    cleanup();
    return fail(Error::system(rc, options.program));
  }
  return ChildProcess(pid, std::exchange(out_pipe[0], -1), std::exchange(err_pipe[0], -1));
}

Result<CapturedOutput> run_captured(SpawnOptions options) {
  options.stdout_to = Stream::Pipe;
  options.stderr_to = Stream::Pipe;
  auto child = spawn(options);
  if (!child) return fail(child.error());
  CapturedOutput out;
  struct pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  out.status = *status;
  return out;
}

}  // namespace shared::platform
