/*
 * Starts the launcher as a child process with a controlled environment, collects its output
 * through two pipes, and inspects it and its children through /proc and xdotool. Output is read
 * only while the test calls running, wait_for_stderr or wait, which all go through drain. The exit
 * status is stored once the child has been reaped, and from then on it stands for the process,
 * whose pid may be reused.
 */
#include "support/launcher_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace test_support {

std::filesystem::path data_dir_for_home(const std::filesystem::path& home) {
  return home / ".local/share/brelvix_launcher";
}

// `instance` is pasted into the JSON unescaped, so it must not contain quotes or backslashes. It
// serves both as the selected instance and as the key of its auth profile.
void write_demo_offline_setup(const std::filesystem::path& data_dir, bool hide_launcher_after_launch,
                              const std::string& instance) {
  write_file(data_dir / "config.json", std::string(R"({
  "java_paths": {},
  "assets_dir": null,
  "data_dir": null,
  "xmx": {},
  "use_native_glfw": {},
  "selected_instance_name": ")") + instance + R"(",
  "lang": "English",
  "hide_launcher_after_launch": )" + (hide_launcher_after_launch ? "true" : "false") + R"(,
  "auth_profiles": {")" + instance + R"(": {"auth_backend_id": "offline", "username": "Steve"}}
})");
  // The backend and user keys, "offline" and "Steve", must match the auth profile written to
  // config.json above.
  write_file(data_dir / "auth_data.json",
             R"({"offline":{"Steve":{"access_token":"Steve","refresh_token":null,)"
             R"("user_info":{"uuid":"e9df5bd1-28bb-31c6-8eb0-4ad41f47d874","username":"Steve"}}}})");
}

std::filesystem::path game_log_path(const std::filesystem::path& data_dir) {
  return data_dir / "logs/latest_minecraft_launch.log";
}

// Reads until the end rather than asking for a size, because files in /proc report a size of 0. A
// file that cannot be opened, as when the process is gone, gives an empty text.
std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The kernel lists children under the thread that created them, so the lists of all threads are
// joined. A process that has ended gives an empty result.
std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && task != end;
       task.increment(ec)) {
    std::istringstream in(read_proc_file(task->path() / "children"));
    pid_t child = 0;
    while (in >> child) children.push_back(child);
  }
  return children;
}

std::optional<pid_t> demo_game_of(pid_t pid) {
  for (pid_t child : child_pids(pid)) {
    // Arguments in cmdline each end in a NUL, so including it in the search matches only an
    // argument that ends in "DemoGame", not one that merely contains it.
    auto command_line = read_proc_file("/proc/" + std::to_string(child) + "/cmdline");
    if (command_line.find(std::string("DemoGame") + '\0') != std::string::npos) return child;
  }
  return std::nullopt;
}

bool runs_demo_game(pid_t pid) { return demo_game_of(pid).has_value(); }

bool process_lives(pid_t pid) {
  // A zombie has ended; its stat line says so ("<pid> (<name>) Z ...").
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself contain parentheses, so the last one counts: in "42 (a) b) S 1" the state
  // "S" stands two characters after it. An empty stat, from a process already gone, counts as not
  // living.
  const auto end_of_name = stat.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] != 'Z';
}

std::optional<std::string> visible_window(pid_t pid) {
  auto run = shared::platform::run_captured(
      {.program = "xdotool", .args = {"search", "--onlyvisible", "--pid", std::to_string(pid)},
       .stdout_to = shared::platform::Stream::Pipe, .stderr_to = shared::platform::Stream::Pipe},
      std::chrono::seconds(10));
  if (!run || !run->status.success()) return std::nullopt;
  std::istringstream lines(run->stdout_text);
  std::string id;
  // xdotool prints one window id per line; the first is taken.
  if (lines >> id) return id;
  return std::nullopt;
}

std::optional<StopMessage> stop_message_of(pid_t launcher) {
  for (pid_t child : child_pids(launcher)) {
    if (auto window = visible_window(child)) return StopMessage{child, *window};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> screenshot_window(pid_t pid, const std::string& name) {
  auto window = visible_window(pid);
  if (!window) return std::nullopt;
  const auto dir = std::filesystem::path(BRELVIX_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  // An old picture of the same name is removed first, so that the existence check below can only
  // be met by this run.
  std::filesystem::remove(path);
  // By full path: /usr/local/bin may hold a stand-in of ImageMagick.
  auto run = shared::platform::run_captured(
      {.program = "/usr/bin/import", .args = {"-window", *window, "png:" + path.string()},
       .stdout_to = shared::platform::Stream::Null, .stderr_to = shared::platform::Stream::Null},
      std::chrono::seconds(20));
  if (!run || !run->status.success() || !std::filesystem::exists(path)) return std::nullopt;
  return path;
}

LauncherProcess::LauncherProcess(const std::filesystem::path& home, std::vector<std::string> args,
                                 std::map<std::string, std::string> env, std::filesystem::path program,
                                 bool own_group) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    // Inherited XDG_ variables could point programs away from the test's HOME. The caller's `env`
    // is merged later and may still set them.
    if (key.starts_with("XDG_") || key == "SPDLOG_LEVEL") continue;
    vars[key] = entry.substr(eq + 1);
  }
  vars["HOME"] = home.string();
  vars["BRELVIX_SKIP_UPDATE"] = "1";
  for (auto& [k, v] : env) vars[k] = v;
  // The value "<unset>" in `env` removes a variable, including an inherited one.
  for (auto it = vars.begin(); it != vars.end();) {
    it = (it->second == "<unset>") ? vars.erase(it) : std::next(it);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_strings, so they are taken only once that vector is complete;
  // growing it could move the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = program.empty() ? std::string(BRELVIX_LAUNCHER_EXE) : program.string();
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies made as descriptors
  // 1 and 2, which do not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // A process group of its own when asked, as a shell starts a job: a
  // signal to the group is what the terminal sends on Ctrl-C or a hang-up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid; it takes effect only with the flag
  // set above.
  posix_spawnattr_setpgroup(&attr, 0);
  // The parent closes its write ends right after this, whether or not it worked; while it held
  // them, reading would never reach the end of the output.
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so rc is used rather than errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  out_fd_ = out[0];
  err_fd_ = err[0];
}

// A child not yet reaped is killed and waited for, so that neither a running process nor a zombie
// outlives the object.
LauncherProcess::~LauncherProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void LauncherProcess::send_group_signal(int sig) {
  // A negative pid addresses the process group of that id, which exists only if the child was
  // started with own_group.
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

void LauncherProcess::send_signal(int sig) { ::kill(pid_, sig); }

bool LauncherProcess::running() {
  if (status_) return false;
  // Emptying the pipes on each check keeps a child that writes a lot from blocking on a full one.
  drain(0);
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
  // An exit code is stored as it is, a fatal signal as its negative number: exit(3) gives 3,
  // SIGKILL gives -9.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return false;
}

// Waits up to `timeout_ms` for output, then reads at most 4096 bytes from each stream. At the end
// of a stream its descriptor is closed and set to -1, which poll ignores from then on.
void LauncherProcess::drain(int timeout_ms) {
  struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    auto n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    else {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

// Searches everything collected so far, so text that arrived before the call counts at once. Gives
// up at the limit, or earlier once both streams have ended.
bool LauncherProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    drain(50);
  }
  return true;
}

LauncherRun LauncherProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    drain(20);
    // After the limit the child is killed, but the loop goes on until running has reaped it; the
    // result then shows -9.
    if (running() && std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
  }
  while (out_fd_ >= 0 || err_fd_ >= 0) drain(200);
  // Both streams have been read to their end by now, so output written just before the exit is
  // included.
  return {*status_, out_, err_};
}

}  // namespace test_support
