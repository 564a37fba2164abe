/*
 * Wraps system calls, with most failures coming back as an error Result or an empty optional. The
 * folder lookups share one helper and only compute paths; ensure_private_dir is what creates a
 * folder and checks it. exchange_paths keeps the errno of a failed swap in its error, and
 * is_exchange_unsupported reads it back to tell a missing call from a real failure. Ctrl-C travels
 * through one process-wide pipe: the signal handler writes a byte, and a detached thread reads it
 * and runs the callback.
 */
#include "platform/system.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace shared::platform {

namespace {

// A relative value counts as unset: XDG_CACHE_HOME=cache with HOME=/home/u gives /home/u/.cache.
std::optional<std::filesystem::path> xdg_folder(const Environment& env, const char* var, const char* fallback) {
  if (auto v = env.get(var); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
  auto home = env.get("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / fallback;
}

int sigint_pipe[2] = {-1, -1};

void on_sigint_signal(int) {
  // The handler can interrupt code that is about to read errno, so write must not leave its own
  // value there.
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(sigint_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::optional<std::filesystem::path> user_data_root(const Environment& env) {
  return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_cache_root(const Environment& env) {
  return xdg_folder(env, "XDG_CACHE_HOME", ".cache");
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(Error::system(ec, dir.parent_path().string()));
  }
  // EEXIST is let through because the checks below decide whether what already stands there is
  // acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_system_error(dir.string()));
  struct stat st {};
  // lstat looks at a link itself, where stat would describe its target. The checks come before
  // chmod, which follows links.
  if (::lstat(dir.c_str(), &st) != 0) return fail(last_system_error(dir.string()));
  if (S_ISLNK(st.st_mode)) return fail(Error::text(dir.string() + " is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return fail(Error::text(dir.string() + " is not a directory"));
  if (st.st_uid != ::geteuid()) return fail(Error::text(dir.string() + " belongs to another user"));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(last_system_error(dir.string()));
  return {};
}

std::optional<std::uint64_t> read_total_memory_kib() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0 || info.totalram == 0) return std::nullopt;
  // totalram counts units of mem_unit bytes: 4194304 units of 4096 bytes give 16777216 KiB.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit / 1024;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::system(ec, "/proc/self/exe"));
  return p;
}

Result<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(__APPLE__)
  // The system's swap of two names (its RENAME_SWAP flag).
  constexpr unsigned int swap_flag = 0x00000002;
  if (::renamex_np(a.c_str(), b.c_str(), swap_flag) == 0) return {};
#elif defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
#else
  // No call was made, so errno is set by hand for the shared error return below.
  errno = ENOSYS;
#endif
  return fail(last_system_error(a.string()));
}

bool is_exchange_unsupported(const Error& error) {
  if (error.kind() != ErrorKind::System) return false;
  const int e = error.errno_value();
  return e == ENOSYS || e == EINVAL || e == ENOTSUP;
}

Result<void> sync_to_disk(const std::filesystem::path& path) {
  // O_PATH descriptors cannot be synced; a link is refused by O_NOFOLLOW.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(last_system_error(path.string()));
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!synced) return fail(Error::system(error, path.string()));
  return {};
}

void end_with_parent() {
#if defined(__linux__)
  // Read before the death signal is requested, so that a different parent id afterwards reveals a
  // parent lost in between.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Ended between the start and the line above: the signal never comes.
  if (::getppid() != parent) ::_exit(0);
#endif
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<void> install_sigint_thread(std::function<void()> on_sigint) {
  // The pipe must exist before the handler is installed, since the handler writes to it.
  if (::pipe2(sigint_pipe, O_CLOEXEC) != 0) return fail(last_system_error());
  struct sigaction sa {};
  sa.sa_handler = on_sigint_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets many blocking calls interrupted by Ctrl-C resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return fail(last_system_error());
  try {
    std::thread([fd = sigint_pipe[0], on_sigint = std::move(on_sigint)] {
      ::pthread_setname_np(::pthread_self(), "ctrl-c");
      for (;;) {
        char byte;
        auto n = ::read(fd, &byte, 1);
        if (n == 1) on_sigint();
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::system(e.code()));
  }
  return {};
}

}  // namespace shared::platform
