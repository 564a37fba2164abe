// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "platform/process.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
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

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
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
  // Nothing of ours beyond the three standard streams (and the descriptors
  // passed on as 3, 4, ..., close-on-exec cleared by the dup) reaches the child.
  // The passed descriptors are first copied above the numbers they take in
  // the child, so that no dup of one overwrites another still to be copied.
  std::vector<int> passed = options.pass_fds;
  if (options.pass_fd) passed.insert(passed.begin(), *options.pass_fd);
  const int first_free = 3 + static_cast<int>(passed.size());
  struct HighCopies {
    std::vector<int> fds;
    ~HighCopies() {
      for (int& fd : fds) close_fd(fd);
    }
  } high;
  for (std::size_t i = 0; i < passed.size(); ++i) {
    const int copy = ::fcntl(passed[i], F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return cleanup(), fail(last_system_error());
    high.fds.push_back(copy);
    posix_spawn_file_actions_adddup2(&fa.actions, copy, 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, first_free);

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

  // Every signal at its default disposition and none blocked: what the
  // launcher ignores (SIGPIPE) or blocks on a thread is its own business.
  SpawnAttributes sa;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  bool has_slash = options.program.find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(&pid, options.program.c_str(), &fa.actions, &sa.attr, argv.data(), env_to_use)
                     : posix_spawnp(&pid, options.program.c_str(), &fa.actions, &sa.attr, argv.data(), env_to_use);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    cleanup();
    return fail(Error::system(rc, options.program));
  }
  return ChildProcess(pid, std::exchange(out_pipe[0], -1), std::exchange(err_pipe[0], -1));
}

Result<CapturedOutput> run_captured(SpawnOptions options, std::optional<std::chrono::milliseconds> time_limit) {
  using Clock = std::chrono::steady_clock;
  options.stdout_to = Stream::Pipe;
  options.stderr_to = Stream::Pipe;
  if (time_limit) options.new_process_group = true;
  auto deadline = Clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
  auto child = spawn(options);
  if (!child) return fail(child.error());
  CapturedOutput out;

  // With a time limit the child's end is watched as well (through a pidfd),
  // since it may close its pipes and go on running. Without a pidfd the end
  // is polled for once the pipes are closed.
  // (glibc 2.36 declares pidfd_open without C linkage: call it directly.)
  int pidfd = time_limit ? static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)) : -1;
  struct PidFd {
    int& fd;
    ~PidFd() { close_fd(fd); }
  } pidfd_guard{pidfd};

  struct pollfd fds[3] = {
      {child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
  std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
  int open_count = 2;
  bool ended = false;
  char buf[8192];
  auto remaining_ms = [&]() -> int {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60'000)) : 0;
  };
  auto kill_on_time_out = [&]() -> Result<CapturedOutput> {
    ::kill(-child->pid(), SIGKILL);
    if (auto k = child->kill(); !k) return fail(k.error());
    auto status = child->wait();
    if (!status) return fail(status.error());
    out.status = *status;
    out.timed_out = true;
    return out;
  };

  while (open_count > 0 || (time_limit && !ended)) {
    int wait_ms = -1;
    if (time_limit) {
      wait_ms = remaining_ms();
      if (wait_ms == 0) return kill_on_time_out();
      if (open_count == 0 && pidfd < 0) wait_ms = std::min(wait_ms, 10);
    }
    int n = ::poll(fds, 3, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (time_limit && !ended && (fds[2].fd < 0 ? open_count == 0 : fds[2].revents != 0)) {
      auto status = child->try_wait();
      if (!status) return fail(status.error());
      ended = status->has_value();
      if (ended) fds[2].fd = -1;
    }
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  out.status = *status;
  return out;
}

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Waits until at least one of the descriptors is readable; true for each
// that is. The others' waits are cancelled before this returns.
template <class... D>
asio::awaitable<std::array<bool, sizeof...(D)>> wait_readable(D&... d) {
  auto result = co_await asio::experimental::make_parallel_group(
                    d.async_wait(Descriptor::wait_read, asio::experimental::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto ready = std::apply([](auto&, auto... ec) { return std::array<bool, sizeof...(D)>{!ec...}; }, result);
  co_return ready;
}

asio::awaitable<std::vector<bool>> wait_any(const std::vector<Descriptor*>& d) {
  std::vector<bool> out;
  if (d.size() == 3) {
    auto r = co_await wait_readable(*d[0], *d[1], *d[2]);
    out.assign(r.begin(), r.end());
  } else if (d.size() == 2) {
    auto r = co_await wait_readable(*d[0], *d[1]);
    out.assign(r.begin(), r.end());
  } else {
    auto r = co_await wait_readable(*d[0]);
    out.assign(r.begin(), r.end());
  }
  co_return out;
}

// The process groups of the children run_captured_async is waiting for.
struct AwaitedGroups {
  std::mutex mutex;
  std::set<pid_t> groups;
};

AwaitedGroups& awaited_groups() {
  static AwaitedGroups groups;
  return groups;
}

// Starts a child in a group of its own and counts that group as awaited. The
// list's lock is held from before the start, so a Ctrl-C that comes while the
// child is starting still finds its group.
Result<ChildProcess> spawn_awaited(const SpawnOptions& options) {
  auto& awaited = awaited_groups();
  std::lock_guard lock(awaited.mutex);
  auto child = spawn(options);
  if (child) awaited.groups.insert(child->pid());
  return child;
}

// Counts the child's group as awaited while it lives; on the way out kills
// that group and reaps the child unless it was reaped.
struct KillOnExit {
  ChildProcess& child;
  ~KillOnExit() {
    {
      auto& awaited = awaited_groups();
      std::lock_guard lock(awaited.mutex);
      awaited.groups.erase(child.pid());
    }
    if (child.reaped()) return;
    ::kill(-child.pid(), SIGKILL);
    (void)child.kill();
    (void)child.wait();
  }
};

// The body of run_captured_async, run on a strand of its own: the waits'
// completions, the cancellation the parallel group sends to the waits that
// are left, and this coroutine's own steps (which end with the descriptors'
// destruction) never overlap, so no cancellation can reach a descriptor that
// is gone. (On a pool of several threads, the group can signal its waits
// after the last of them has completed and its awaiting coroutine has
// already gone on.)
asio::awaitable<Result<CapturedOutput>> run_captured_on_strand(SpawnOptions options) {
  auto child = spawn_awaited(options);
  if (!child) co_return fail(child.error());
  KillOnExit guard{*child};
  // (glibc 2.36 declares pidfd_open without C linkage: call it directly.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  if (pidfd < 0) co_return fail(last_system_error());

  auto executor = co_await asio::this_coro::executor;
  Descriptor out_pipe(executor, child->release_stdout());
  Descriptor err_pipe(executor, child->release_stderr());
  Descriptor ended(executor, pidfd);
  out_pipe.non_blocking(true);
  err_pipe.non_blocking(true);

  CapturedOutput out;
  struct Source {
    Descriptor* d;
    std::string* sink;  // none: the pidfd
  };
  std::vector<Source> sources = {{&out_pipe, &out.stdout_text}, {&err_pipe, &out.stderr_text}, {&ended, nullptr}};
  char buf[16384];
  while (!sources.empty()) {
    std::vector<Descriptor*> waiting;
    for (const auto& s : sources) waiting.push_back(s.d);
    auto ready = co_await wait_any(waiting);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    std::vector<Source> still;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto& s = sources[i];
      bool done = false;
      if (ready[i] && s.sink == nullptr) {
        auto status = child->try_wait();
        if (!status) co_return fail(status.error());
        done = status->has_value();
      } else if (ready[i]) {
        for (;;) {
          auto got = ::read(s.d->native_handle(), buf, sizeof buf);
          if (got > 0) {
            s.sink->append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
      }
      if (!done) still.push_back(s);
    }
    sources = std::move(still);
  }
  auto status = child->wait();
  if (!status) co_return fail(status.error());
  out.status = *status;
  co_return out;
}

}  // namespace

asio::awaitable<Result<CapturedOutput>> run_captured_async(SpawnOptions options) {
  options.stdout_to = Stream::Pipe;
  options.stderr_to = Stream::Pipe;
  options.new_process_group = true;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Our cancellation reaches the body on its strand only.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([strand, signal](asio::cancellation_type_t type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(strand, run_captured_on_strand(std::move(options)),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

void kill_awaited_process_groups() {
  auto& awaited = awaited_groups();
  std::lock_guard lock(awaited.mutex);
  for (pid_t group : awaited.groups) ::kill(-group, SIGKILL);
}

Result<DirectoryLock> DirectoryLock::try_lock(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_system_error(dir.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(Error::text("Another process is working in " + dir.string()));
    return fail(Error::system(err, dir.string()));
  }
  return DirectoryLock(fd);
}

DirectoryLock::DirectoryLock(DirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { close_fd(fd_); }

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    auto colon = search_path.find(':');
    std::string_view entry = search_path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

}  // namespace shared::platform
