// The real launcher stops for a config.json it cannot read or write: a folder
// at config.json, config.json a link to a read-only file (as dotfile managers
// make it), config.json on a full disk; at start (its reading, or the save of
// the Java check that follows the first metadata) and on a save the player
// makes (the language). Each time the player is told in a window, in both
// languages, which file and why, before the process ends with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lang.hpp"
#include "platform/process.hpp"
#include "support/demo_server.hpp"
#include "support/launcher_process.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_files.hpp"

#ifdef BRELVIX_DEMO_SERVER_EXE

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::lang::Lang;
using launcher::lang::LangMessage;
using test_support::eventually;
using test_support::LauncherProcess;

bool xdotool(std::vector<std::string> args) {
  auto run = shared::platform::run_captured({.program = "xdotool", .args = std::move(args),
                                             .stdout_to = shared::platform::Stream::Null,
                                             .stderr_to = shared::platform::Stream::Null},
                                            10s);
  return run && run->status.success();
}

// A whole configuration (a file missing a field is ignored).
std::string config_text(const std::optional<std::string>& selected, const std::optional<fs::path>& launcher_dir) {
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("null"); };
  return R"({
  "java_paths": {}, "assets_dir": null, "data_dir": )" +
         text_or_null(launcher_dir ? std::optional(launcher_dir->string()) : std::nullopt) + R"(,
  "xmx": {}, "use_native_glfw": {}, "selected_instance_name": )" +
         text_or_null(selected) + R"(, "lang": "English",
  "hide_launcher_after_launch": false, "auth_profiles": {}
})";
}

// The stop's message window: shown by a process the launcher starts for it,
// with the text it draws in its environment.
struct MessageWindow {
  pid_t pid;
  std::string window;
  std::string text;
};
std::optional<MessageWindow> message_window_of(pid_t launcher) {
  auto shown = test_support::stop_message_of(launcher);
  if (!shown) return std::nullopt;
  const std::string environment = test_support::read_proc_file("/proc/" + std::to_string(shown->pid) + "/environ");
  const std::string key = std::string("BRELVIX_STOP_MESSAGE") + "=";
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    if (environment.compare(at, key.size(), key) == 0) {
      return MessageWindow{shown->pid, shown->window, environment.substr(at + key.size(), end - at - key.size())};
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Where the bottom bar's language drop-down and its Russian entry are (window points).
constexpr int kLanguageX = 115, kLanguageY = 433;
constexpr int kRussianX = 100, kRussianY = 408;

TEST(StopMessageOnDisplay, AConfigFileThatCannotBeReadOrWrittenIsNamedInAMessage) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  enum class Fault { Folder, ReadOnlyLink, FullDisk };
  struct Row {
    const char* name;
    Fault fault;
    bool at_start;
    LangMessage told;
    const char* reason;
  };
  const Row rows[] = {
      {"a folder at config.json, at start", Fault::Folder, true, LangMessage::ConfigFileUnreadable{}, "Is a directory"},
      {"a folder at config.json, on a save", Fault::Folder, false, LangMessage::ConfigFileUnwritable{},
       "Is a directory"},
      {"a link to a read-only file, at start", Fault::ReadOnlyLink, true, LangMessage::ConfigFileUnwritable{},
       "Permission denied"},
      {"a link to a read-only file, on a save", Fault::ReadOnlyLink, false, LangMessage::ConfigFileUnwritable{},
       "Permission denied"},
      {"a full disk, at start", Fault::FullDisk, true, LangMessage::ConfigFileUnwritable{},
       "No space left on device"},
      {"a full disk, on a save", Fault::FullDisk, false, LangMessage::ConfigFileUnwritable{},
       "No space left on device"},
  };
  int shot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir home;
    const fs::path data = test_support::data_dir_for_home(home.path());
    const fs::path config = data / "config.json";
    fs::create_directories(data);
    // At start the demo instance is selected and its server answers: the
    // Java check after its metadata saves the configuration. On a save
    // nothing answers, and the player changes the language.
    const std::optional<std::string> selected =
        row.at_start ? std::optional<std::string>("Brelvix Demo") : std::nullopt;
    std::optional<test_support::TestMount> disk;
    std::optional<fs::path> launcher_dir;
    switch (row.fault) {
      case Fault::Folder:
        if (row.at_start) fs::create_directory(config);
        else test_support::write_file(config, config_text(selected, std::nullopt));
        break;
      case Fault::ReadOnlyLink: {
        const fs::path kept = home / "dotfiles/config.json";
        fs::create_directories(kept.parent_path());
        test_support::write_file(kept, config_text(selected, std::nullopt));
        ::chmod(kept.c_str(), 0444);
        fs::create_symlink(kept, config);
        break;
      }
      case Fault::FullDisk: {
        // The data folder on a small disk of its own; the launcher folder,
        // where the metadata goes, on another one.
        std::string why;
        disk = test_support::TestMount::tmpfs(data, 1, why);
        if (!disk) GTEST_SKIP() << "cannot mount a file system here: " << why;
        launcher_dir = home / "games";
        fs::create_directories(data / "logs");
        test_support::write_file(config, config_text(selected, launcher_dir));
        if (row.at_start) {
          ASSERT_TRUE(test_support::fill_file_system(data));
        }
        break;
      }
    }
    const std::string before = fs::is_regular_file(config) ? test_support::read_file(config) : "";

    std::unique_ptr<test_support::DemoServer> server;
    if (row.at_start && row.fault != Fault::Folder) {
      server = std::make_unique<test_support::DemoServer>(home / "demo.log");
      ASSERT_TRUE(server->ready()) << server->error();
    }
    LauncherProcess launcher(home.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
    if (!row.at_start) {
      ASSERT_TRUE(launcher.wait_for_stderr("First frame of \"Brelvix Launcher\"", 60s)) << "no main window";
      switch (row.fault) {
        case Fault::Folder:
          fs::remove(config);
          fs::create_directory(config);
          break;
        case Fault::FullDisk: ASSERT_TRUE(test_support::fill_file_system(data)); break;
        case Fault::ReadOnlyLink: break;
      }
      const auto main_window = test_support::visible_window(launcher.pid());
      ASSERT_TRUE(main_window.has_value());
      // The drop-down, then Russian in it; again while the launcher goes on
      // (a click that came before the list was drawn closed it).
      EXPECT_TRUE(eventually(
          [&] {
            if (!launcher.running() || message_window_of(launcher.pid())) return true;
            xdotool({"mousemove", "--window", *main_window, std::to_string(kLanguageX), std::to_string(kLanguageY),
                     "click", "1", "sleep", "0.5", "mousemove", "--window", *main_window, std::to_string(kRussianX),
                     std::to_string(kRussianY), "click", "1", "sleep", "1"});
            return false;
          },
          60s, 100ms))
          << "the language never changed";
    }
    std::optional<MessageWindow> message;
    if (!eventually([&] { return (message = message_window_of(launcher.pid())).has_value(); }, 60s)) {
      ADD_FAILURE() << "no message window; the launcher " << (launcher.running() ? "runs" : "ended") << "\n"
                    << launcher.wait(1s).stderr_text;
      continue;
    }
    // Both languages, the file and the reason.
    for (Lang lang : {Lang::English, Lang::Russian}) {
      EXPECT_NE(message->text.find(row.told.to_string(lang)), std::string::npos) << message->text;
    }
    EXPECT_NE(message->text.find(config.string()), std::string::npos) << message->text;
    EXPECT_NE(message->text.find(row.reason), std::string::npos) << message->text;
    EXPECT_TRUE(launcher.wait_for_stderr("First frame of \"Brelvix Launcher\"", 60s));
    EXPECT_FALSE(test_support::visible_window(launcher.pid()).has_value()) << "the main window stays over the message";
    test_support::screenshot_window(message->pid, "stop_message_" + std::to_string(++shot) + ".png");
    EXPECT_TRUE(launcher.running()) << "the launcher ended before the message was closed";
    // Tab puts the focus on the button, Enter presses it.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", message->window, "key", "--delay", "100", "Tab", "Return"}));
    auto ended = launcher.wait(30s);
    EXPECT_EQ(ended.status, 1) << ended.stderr_text;
    EXPECT_NE(ended.stderr_text.find(row.at_start && row.fault == Fault::Folder ? "Failed to read config file"
                                                                                 : "Failed to write config file"),
              std::string::npos)
        << ended.stderr_text;
    // What was there stays.
    if (!before.empty() && row.fault != Fault::Folder) {
      EXPECT_EQ(test_support::read_file(config), before);
    }
  }
}

}  // namespace

#endif
