// Two real launchers on one data folder, or on two data folders that name one
// launcher folder: the second one shows the first one's window, hidden as
// during a game, and ends writing nothing; when the first one does not
// answer, the second one says in every language that the launcher is already
// running. A lock file or a log that cannot be opened stops the start with
// a message that names it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::LauncherProcess;
using test_support::visible_window;

// Every file below the data folder (the logs aside) with its size and time.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto relative = fs::relative(it->path(), dir).string();
    if (relative.starts_with("logs")) continue;
    std::error_code e;
    const auto size = it->is_regular_file(e) ? fs::file_size(it->path(), e) : 0;
    const auto time = fs::last_write_time(it->path(), e).time_since_epoch().count();
    files[relative] = std::to_string(size) + "@" + std::to_string(time);
  }
  return files;
}

bool xdotool(std::vector<std::string> args) {
  auto run = shared::platform::run_captured({.program = "xdotool", .args = std::move(args),
                                             .stdout_to = shared::platform::Stream::Null,
                                             .stderr_to = shared::platform::Stream::Null},
                                            10s);
  return run && run->status.success();
}

TEST(SingleLauncherOnDisplay, ASecondLauncherShowsTheFirstOneAndEnds) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/test)";
  test_support::TempDir home;
  LauncherProcess first(home.path(), {});
  ASSERT_TRUE(eventually([&] { return visible_window(first.pid()).has_value(); }, 60s)) << "no window";
  // Hidden, as while a game runs.
  const auto window = visible_window(first.pid());
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(xdotool({"windowunmap", "--sync", *window}));
  ASSERT_TRUE(eventually([&] { return !visible_window(first.pid()).has_value(); }, 20s));
  const fs::path data = test_support::data_dir_for_home(home.path());
  const auto before = files_of(data);

  LauncherProcess second(home.path(), {});
  auto ended = second.wait(60s);
  EXPECT_EQ(ended.status, 0) << ended.stderr_text;
  EXPECT_NE(ended.stderr_text.find("The launcher already runs on this data folder: asked it to show its window"),
            std::string::npos)
      << ended.stderr_text;
  EXPECT_TRUE(first.wait_for_stderr("Another launcher was started on this data folder", 20s));
  EXPECT_TRUE(eventually([&] { return visible_window(first.pid()).has_value(); }, 20s)) << "not shown again";
  EXPECT_EQ(files_of(data), before) << "the second launcher wrote to the data folder";

  // A holder that does not answer (stopped): the message, in both languages.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  // (Its window's first frame is logged at debug level: the screenshot waits for it.)
  LauncherProcess third(home.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
  EXPECT_TRUE(third.wait_for_stderr("does not answer", 60s));
  EXPECT_TRUE(eventually([&] { return visible_window(third.pid()).has_value(); }, 60s)) << "no message";
  EXPECT_TRUE(third.wait_for_stderr("First frame of", 60s));
  test_support::screenshot_window(third.pid(), "already_running.png");
  ::kill(first.pid(), SIGCONT);
  third.send_signal(SIGINT);
  EXPECT_EQ(third.wait().status, 0);
  EXPECT_EQ(files_of(data), before);
  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait().status, 0);
}

// A start that waits for the launcher holding its data folder (one still on
// its way to its window, here a stand-in that keeps saying "not ready") shows
// that the launcher is starting, in both languages, until the wait ends; then
// it goes on to its own window.
TEST(SingleLauncherOnDisplay, AStartWaitingForTheHolderShowsThatTheLauncherIsStarting) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/test)";
  test_support::TempDir home;
  const fs::path data = test_support::data_dir_for_home(home.path());
  fs::create_directories(data);
  // The holder: the lock, and the socket answering as a launcher before its window.
  const std::string script = R"(
import fcntl, os, socket, sys
folder = sys.argv[1]
lock = open(os.path.join(folder, "launcher.lock"), "a+")
fcntl.flock(lock, fcntl.LOCK_EX)
listener = socket.socket(socket.AF_UNIX)
listener.bind(os.path.join(folder, "holder.sock"))
listener.listen(8)
os.rename(os.path.join(folder, "holder.sock"), os.path.join(folder, "launcher.sock"))
while True:
    connection, _ = listener.accept()
    connection.recv(16)
    connection.sendall(("not ready %d 0\n" % os.getpid()).encode())
    connection.close()
)";
  LauncherProcess holder(home.path(), {"-c", script, data.string()}, {}, "/usr/bin/python3");
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "launcher.sock") || !holder.running(); }, 30s));
  ASSERT_TRUE(holder.running());

  LauncherProcess start(home.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
  ASSERT_TRUE(start.wait_for_stderr("has not reached its window yet: waiting for it", 60s));
  ASSERT_TRUE(eventually([&] { return visible_window(start.pid()).has_value(); }, 90s)) << "no window while waiting";
  EXPECT_TRUE(holder.running()) << "the window came only once the holder was gone";
  EXPECT_TRUE(start.wait_for_stderr("First frame of", 60s));
  test_support::screenshot_window(start.pid(), "launcher_starting.png");

  // The holder goes: the start takes the folder and goes on to its windows.
  holder.send_signal(SIGKILL);
  EXPECT_TRUE(start.wait_for_stderr("Skipping auto update", 60s)) << "the start did not go on";
  EXPECT_TRUE(eventually([&] { return visible_window(start.pid()).has_value(); }, 60s)) << "no main window";
  EXPECT_TRUE(start.running());
  start.send_signal(SIGINT);
  EXPECT_EQ(start.wait().status, 0);
}

// A configuration whose launcher folder is `launcher_dir`.
void write_config_naming(const fs::path& data_dir, const fs::path& launcher_dir) {
  test_support::write_file(data_dir / "config.json", R"({
  "java_paths": {}, "assets_dir": null, "data_dir": ")" + launcher_dir.string() + R"(",
  "xmx": {}, "use_native_glfw": {}, "selected_instance_name": null, "lang": "English",
  "hide_launcher_after_launch": false, "auth_profiles": {}
})");
}

// Two rows: the second launcher starts once the holder has drawn its first
// frame, or while the holder is still on its way to its window (held there
// by its account store, a pipe the test fills only once the holder has
// answered the second one "not ready"): either way the second one shows the
// holder and ends.
TEST(SingleLauncherOnDisplay, ALauncherOnAHeldLauncherFolderShowsTheOneThatHoldsItAndEnds) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/test)";
  for (const bool before_first_frame : {false, true}) {
    SCOPED_TRACE(before_first_frame ? "started before the holder's first frame" : "started after its first frame");
    test_support::TempDir first_home;
    test_support::TempDir second_home;
    test_support::TempDir shared;
    write_config_naming(test_support::data_dir_for_home(first_home.path()), shared.path());
    write_config_naming(test_support::data_dir_for_home(second_home.path()), shared.path());
    const fs::path account_store = shared / "auth_data.json";
    if (before_first_frame) ASSERT_EQ(::mkfifo(account_store.c_str(), 0600), 0);

    LauncherProcess first(first_home.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
    std::map<std::string, std::string> before;
    std::optional<LauncherProcess> second;
    if (before_first_frame) {
      // The socket is made once the launcher folder's lock is held.
      ASSERT_TRUE(eventually([&] { return fs::is_socket(fs::symlink_status(shared / "launcher.sock")); }, 60s));
      second.emplace(second_home.path(), std::vector<std::string>{});
      ASSERT_TRUE(first.wait_for_stderr(
          "Another launcher was started on this launcher folder before this one's window: it waits", 60s));
      // The holder goes on to its window.
      const int fifo = ::open(account_store.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fifo, 0);
      ASSERT_EQ(::write(fifo, "{}", 2), 2);
      ::close(fifo);
    } else {
      ASSERT_TRUE(first.wait_for_stderr("First frame of", 60s));
      const auto window = visible_window(first.pid());
      ASSERT_TRUE(window.has_value()) << "no window";
      ASSERT_TRUE(xdotool({"windowunmap", "--sync", *window}));
      ASSERT_TRUE(eventually([&] { return !visible_window(first.pid()).has_value(); }, 20s));
      before = files_of(shared.path());
      second.emplace(second_home.path(), std::vector<std::string>{});
    }
    auto ended = second->wait(60s);
    EXPECT_EQ(ended.status, 0) << "the second launcher did not end: two launchers on one launcher folder\n"
                               << ended.stderr_text;
    EXPECT_NE(ended.stderr_text.find("The launcher already runs on this launcher folder: asked it to show its window"),
              std::string::npos)
        << ended.stderr_text;
    EXPECT_TRUE(first.wait_for_stderr("Another launcher was started on this launcher folder: showing this one's window",
                                      20s));
    EXPECT_TRUE(eventually([&] { return visible_window(first.pid()).has_value(); }, 20s)) << "not shown again";
    if (!before_first_frame) {
      EXPECT_EQ(files_of(shared.path()), before) << "the second launcher wrote to the launcher folder";

      // A holder that does not answer (stopped): the message.
      ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
      LauncherProcess third(second_home.path(), {});
      EXPECT_TRUE(third.wait_for_stderr("The launcher already runs on this launcher folder and does not answer", 60s));
      EXPECT_TRUE(eventually([&] { return visible_window(third.pid()).has_value(); }, 60s)) << "no message";
      ::kill(first.pid(), SIGCONT);
      third.send_signal(SIGINT);
      EXPECT_EQ(third.wait().status, 0);
      EXPECT_EQ(files_of(shared.path()), before);
    }
    first.send_signal(SIGINT);
    EXPECT_EQ(first.wait().status, 0);
  }
}

// A file the start cannot do without cannot be opened at all: the lock file
// (here a link, which is never followed) or the launcher's log (here a
// folder, as good as a file another user left): the launcher says so in a
// window, naming the file and the reason, and ends with status 1 once it is
// closed.
TEST(SingleLauncherOnDisplay, AFileTheStartCannotOpenIsNamedInAMessage) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/test)";
  struct Row {
    const char* file;
    const char* stderr_says;
  };
  for (const Row& row : {Row{"launcher.lock", "Failed to lock the data folder"},
                         Row{"logs/launcher.log", "Is a directory"}}) {
    SCOPED_TRACE(row.file);
    const bool log_row = fs::path(row.file).filename() == "launcher.log";
    test_support::TempDir home;
    const fs::path data = test_support::data_dir_for_home(home.path());
    const fs::path file = data / row.file;
    fs::create_directories(file.parent_path());
    if (log_row) fs::create_directory(file);
    else fs::create_symlink(home.path() / "elsewhere", file);
    LauncherProcess launcher(home.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
    EXPECT_TRUE(launcher.wait_for_stderr(file.string(), 60s));
    // Shown by a process the launcher starts for it.
    ASSERT_TRUE(eventually([&] { return test_support::stop_message_of(launcher.pid()).has_value(); }, 60s))
        << "no message";
    const auto message = test_support::stop_message_of(launcher.pid());
    ASSERT_TRUE(message.has_value());
    const auto window = std::optional<std::string>(message->window);
    // Tab puts the focus on the button, Enter presses it. Without a log no
    // first frame is told, so the keys go again until the window has ended.
    const auto press = [&] {
      return xdotool({"windowfocus", "--sync", *window, "key", "--delay", "100", "Tab", "Return"});
    };
    if (log_row) {
      EXPECT_TRUE(eventually([&] { return !press() || !launcher.running(); }, 60s, 1s));
    } else {
      EXPECT_TRUE(launcher.wait_for_stderr("First frame of", 60s));
      test_support::screenshot_window(message->pid, "lock_file_unusable.png");
      ASSERT_TRUE(press());
    }
    auto ended = launcher.wait(30s);
    EXPECT_EQ(ended.status, 1) << ended.stderr_text;
    EXPECT_NE(ended.stderr_text.find(row.stderr_says), std::string::npos) << ended.stderr_text;
    EXPECT_FALSE(fs::exists(data / "config.json"));
  }
}

}  // namespace
