/*
 * Tests what becomes of a launch once the game process is started, watched and ended, and what the
 * launch panel draws and triggers meanwhile. A watcher task polls a real shell process on the
 * runtime, its callback signals the end, and take_game_exit turns the result into a status and an
 * action for the main loop. Window changes are posted as commands, so a test draws a headless
 * frame before it checks visibility. The panel tests reuse the same fixture, feed the panel plain
 * inputs and count the callbacks it makes. A table test at the end checks the Java status line
 * without a window.
 */
#include "app/launch_state.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "support/headless_gui.hpp"
#include "support/scripted_game.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::app::GameExitAction;
using launcher::app::GameProcess;
using launcher::app::JavaState;
using launcher::app::JavaStatus;
using launcher::app::LaunchState;
using launcher::app::Rgba;
using launcher::lang::LangMessage;

class LaunchStateTest : public ::testing::Test {
 public:
  // The launch state is built from the window's context, so gui has to be declared before launch.
  LaunchStateTest() : runtime(2, 1), launch(gui.context(), false, watch()) {
    config.data_directory = dir.path();
    config.hide_launcher_after_launch = false;
  }
  // Static, since the constructor's initializer list calls it before the fixture is complete.
  // Polling each 5 ms keeps the tests short, and 3 failures bound the case of a process that
  // cannot be waited for.
  static launcher::app::WatchSettings watch() {
    launcher::app::WatchSettings w;
    w.poll_interval = std::chrono::milliseconds(5);
    w.max_poll_failures = 3;
    return w;
  }

  // The process is handed out as a shared pointer because the watcher and the Running status both
  // hold it.
  std::shared_ptr<GameProcess> spawn_shell(const std::string& script) {
    shared::platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    auto child = shared::platform::spawn(options);
    EXPECT_TRUE(child) << child.error().detailed();
    return std::make_shared<GameProcess>(std::move(*child));
  }
  // Starts a watcher on `process` as run_launch does and waits for its end.
  void watch_until_end(std::shared_ptr<GameProcess> process) {
    // The promise is shared with the callback, which runs on a runtime thread: it stays alive
    // there even if this function has already returned after the wait.
    auto done = std::make_shared<std::promise<void>>();
    launch.child_watcher_task = launcher::app::BackgroundTask<int>::with_callback(
        LaunchState::child_watcher(process, gui.context(), watch()), runtime, [done] { done->set_value(); });
    // Set by hand, as run_launch is not used here; take_game_exit then finds a running game whose
    // watcher has finished.
    launch.status.value = launcher::app::LaunchStatus::Running{process};
    done->get_future().wait();
  }
  // Lets the posted window commands run.
  void settle() { gui.frame(); }
  // The instance "Survival" whose Java is a shell script with the body `java_script`.
  launcher::launch::LaunchMetadata survival_game(const std::string& java_script) {
    return test_support::survival_game(dir.path(), config, java_script);
  }

  // Members are destroyed in reverse order, so the directory goes last, after the launch state,
  // the runtime and the window that may still use it.
  test_support::TempDir dir;
  test_support::HeadlessGui gui;
  shared::runtime::Runtime runtime;
  launcher::config::Config config;
  LaunchState launch;
};

TEST_F(LaunchStateTest, GameExitsAreTakenOnce) {
  struct Case {
    std::string script;
    bool hide;
    GameExitAction action;
    std::optional<std::string> code;  // ProcessErrorCode afterwards, none: NotLaunched (or the program ends)
  };
  // Only a clean exit with hiding switched on ends the program. Exit 1 with hiding on continues,
  // so that the code can be shown. In the last case the shell kills itself with signal 9, so there
  // is no exit code and -1 stands in for it.
  std::vector<Case> cases = {
      {"exit 0", false, GameExitAction::Continue, std::nullopt},
      {"exit 0", true, GameExitAction::EndProgram, std::nullopt},
      {"exit 1", true, GameExitAction::Continue, "1"},
      {"kill -9 $$", false, GameExitAction::Continue, "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    config.hide_launcher_after_launch = c.hide;
    // Hidden by hand in each case, also where hiding is off, to see that the watcher brings the
    // window back by itself.
    gui.set_visible(false);
    watch_until_end(spawn_shell(c.script));
    EXPECT_EQ(launch.take_game_exit(config), c.action);
    // Taking the exit drops the task, which is why the second call below returns None.
    EXPECT_FALSE(launch.child_watcher_task);
    if (c.action == GameExitAction::Continue) {
      if (c.code) {
        ASSERT_TRUE(launch.status.error_code());
        EXPECT_EQ(*launch.status.error_code(), *c.code);
      } else {
        EXPECT_TRUE(launch.status.is_not_launched());
      }
    }
    settle();
    EXPECT_TRUE(gui.visible());
    EXPECT_EQ(launch.take_game_exit(config), GameExitAction::None);
  }
}

TEST_F(LaunchStateTest, KillEndsTheGameAndTheWatcherReportsMinusOne) {
  // With exec, sleep replaces the shell and keeps its pid, so the kill reaches sleep itself and
  // leaves no orphan behind.
  auto process = spawn_shell("exec sleep 600");
  auto done = std::make_shared<std::promise<void>>();
  launch.child_watcher_task = launcher::app::BackgroundTask<int>::with_callback(
      LaunchState::child_watcher(process, gui.context(), watch()), runtime, [done] { done->set_value(); });
  launch.status.value = launcher::app::LaunchStatus::Running{process};
  // The kill does not settle the outcome here: the watcher still has to notice the end, and
  // take_game_exit then reports it as -1.
  launch.kill();
  done->get_future().wait();
  EXPECT_EQ(launch.take_game_exit(config), GameExitAction::Continue);
  EXPECT_EQ(*launch.status.error_code(), "-1");
}

TEST_F(LaunchStateTest, AWatcherWithoutAnExitStatusIsAnUnknownExitAndTheWindowComesBack) {
  config.hide_launcher_after_launch = true;
  // Cancelled while the game runs.
  {
    auto process = spawn_shell("exec sleep 600");
    gui.set_visible(false);
    auto done = std::make_shared<std::promise<void>>();
    auto ctx = gui.context();
    // Built by hand, as the cancel must fall between the start and the wait. The callback posts
    // the window command before it fulfils the promise, so the frame drawn after the wait is sure
    // to find it.
    launch.child_watcher_task = launcher::app::BackgroundTask<int>::with_callback(
        LaunchState::child_watcher(process, ctx, watch()), runtime, [done, ctx] {
          ctx.set_visible(true);
          done->set_value();
        });
    launch.child_watcher_task->cancel();
    done->get_future().wait();
    EXPECT_EQ(launch.take_game_exit(config), GameExitAction::Continue);  // never EndProgram
    EXPECT_EQ(*launch.status.error_code(), "-1");
    settle();
    EXPECT_TRUE(gui.visible());
    // Cancelling stops the watching and not the game, so the test ends the process itself and
    // waits for it to leave no zombie. The mutex guards the child, which is shared with the
    // watcher.
    std::lock_guard lock(process->mutex);
    ASSERT_TRUE(process->child.kill());
    ASSERT_TRUE(process->child.wait());
  }
  // A process that cannot be waited for (not our child any more).
  {
    gui.set_visible(false);
    // The pid is 9,999,999, above the highest pid Linux hands out (4,194,304), so it cannot belong
    // to a real process. Hiding is still on from above, so Continue shows that an unknown end does
    // not count as a clean exit.
    watch_until_end(std::make_shared<GameProcess>(shared::platform::ChildProcess(999'999'9, -1, -1)));
    EXPECT_EQ(launch.take_game_exit(config), GameExitAction::Continue);
    EXPECT_EQ(*launch.status.error_code(), "-1");
    settle();
    EXPECT_TRUE(gui.visible());
  }
}

TEST_F(LaunchStateTest, LaunchRunHidesTheWindowUntilTheGameEnds) {
  // The short sleep keeps the game running while the hidden window is checked; status 5 then shows
  // that the game's own code comes through unchanged.
  const auto metadata = survival_game("sleep 0.2\nexit 5\n");
  config.hide_launcher_after_launch = true;
  launcher::auth::AuthData auth;
  launch.launch_requested = "Survival";
  launch.launch_on_start = true;

  launch.run_launch(runtime, metadata, config, auth, false);
  ASSERT_TRUE(launch.status.is_running());
  // Starting the game uses up both requests, or the same request could start another game later.
  EXPECT_FALSE(launch.launch_requested);
  EXPECT_FALSE(launch.launch_on_start);
  settle();
  EXPECT_FALSE(gui.visible());
  while (!launch.child_watcher_task->has_result()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(launch.take_game_exit(config), GameExitAction::Continue);
  EXPECT_EQ(*launch.status.error_code(), "5");
  settle();
  EXPECT_TRUE(gui.visible());
}

// The watcher run_launch starts, cancelled while the game runs: its own
// callback brings the window back and the end counts as unknown (-1).
TEST_F(LaunchStateTest, ACancelledWatcherOfALaunchBringsTheWindowBack) {
  // The pid is written under another name and then moved, so game.pid appears complete or not at
  // all. Its presence tells the test that the script has really begun.
  const auto metadata = survival_game("echo $$ > game.pid.tmp && mv game.pid.tmp game.pid\nexec sleep 600\n");
  config.hide_launcher_after_launch = true;
  launch.run_launch(runtime, metadata, config, launcher::auth::AuthData(), false);
  ASSERT_TRUE(launch.status.is_running());
  settle();
  EXPECT_FALSE(gui.visible());
  // Copied out now, because take_game_exit replaces the Running status that holds it, and the test
  // still has to kill and reap the child at the end.
  const auto process = std::get<launcher::app::LaunchStatus::Running>(launch.status.value).process;
  const fs::path pid_file = dir / "instances/Survival/game.pid";
  // Gives up after 2000 rounds of 5 ms, about 10 seconds, so a script that never starts fails the
  // test and does not hang it.
  for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(pid_file));

  launch.child_watcher_task->cancel();
  for (int i = 0; i < 2000 && !launch.child_watcher_task->has_result(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(launch.child_watcher_task->has_result());
  settle();
  EXPECT_TRUE(gui.visible());
  EXPECT_EQ(launch.take_game_exit(config), GameExitAction::Continue);  // never EndProgram
  ASSERT_TRUE(launch.status.error_code());
  EXPECT_EQ(*launch.status.error_code(), "-1");
  std::lock_guard lock(process->mutex);
  ASSERT_TRUE(process->child.kill());
  ASSERT_TRUE(process->child.wait());
}

TEST_F(LaunchStateTest, FailedLaunchIsLoggedAndKeepsTheWindow) {
  std::vector<shared::logs::Record> records;
  // Declared after the vector it captures by reference, so it is destroyed first. The target
  // filter keeps records of other modules out of the count.
  auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
    if (r.target == "launcher::app::launch_state") records.push_back(r);
  });
  // Nothing was put on disk for this version, so the launch fails before any process exists and no
  // watcher is started.
  launcher::launch::LaunchMetadata metadata;
  metadata.name = "Survival";
  metadata.id = "1.20.1";
  metadata.parent_id = "1.20.1";
  config.hide_launcher_after_launch = true;
  launch.run_launch(runtime, metadata, config, launcher::auth::AuthData(), true);
  EXPECT_TRUE(launch.status.is_failed());
  EXPECT_FALSE(launch.child_watcher_task);
  settle();
  EXPECT_TRUE(gui.visible());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("Error launching Minecraft:\nMissing library ")) << records[0].message;
}

// The panel drawn in a headless window, with the main window's state given
// as plain inputs.
class LaunchPanelTest : public LaunchStateTest {
 public:
  // The Java settings need the server's address and the temporary directory: the base class is
  // built first, and server is declared before java.
  LaunchPanelTest() : java(gui.context(), java_settings()) {
    input.instance = launcher::app::JavaTarget{"Survival", "17"};
    input.instance_known = true;
    input.account = launcher::auth::AuthData("token", std::nullopt, launcher::auth::UserInfo("u-u", "Steve"));
    input.online = true;
    input.schedule_sync = [this] { ++syncs; };
    input.cancel_sync = [this] { ++sync_cancels; };
    input.launch_metadata = [this] {
      ++launches;
      launcher::launch::LaunchMetadata m;
      m.name = "Survival";
      m.id = "missing";  // no client jar: the launch fails at once
      m.parent_id = "missing";
      return m;
    };
    // Runs in each frame and reads the inputs by reference, so a changed input counts from the
    // next frame on. The action is overwritten each time: last_action holds that of the latest
    // frame only.
    gui.set_draw([this] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({670, 450});
      ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
      last_action = launcher::app::render_launch_panel(launch, java, runtime, config, input);
      ImGui::End();
    });
  }
  launcher::app::JavaSettings java_settings() {
    launcher::app::JavaSettings s;
    // With nowhere to search, the result does not depend on a Java installed on the machine.
    s.context.search_locations = {};
    server.on("/meta", test_support::Reply::misbehave(test_support::Behaviour::DelayHead));  // the download waits
    s.download.metadata_url = server.url("/meta");
    s.download.temp_root = dir.path();
    return s;
  }
  bool shows(std::string_view text) { return !gui.find_text(text).empty(); }

  test_support::TestServer server;
  JavaState java;
  launcher::app::LaunchPanelInput input;
  int syncs = 0, sync_cancels = 0, launches = 0;
  GameExitAction last_action = GameExitAction::None;
};

TEST_F(LaunchPanelTest, DownloadAndLaunchStartsSyncAndJavaThenCancelLaunchStopsThem) {
  java.status = JavaStatus::NotInstalled;
  gui.frame();
  EXPECT_TRUE(shows("Java 17 not installed")) << gui.describe();
  ASSERT_TRUE(gui.click_text("Download and launch"));
  EXPECT_EQ(syncs, 1);
  ASSERT_TRUE(java.download_java_task);
  EXPECT_TRUE(launch.launch_requested);
  gui.frame();
  EXPECT_TRUE(shows("Downloading Java...")) << gui.describe();
  // One press drops the request, cancels the sync and stops the download. The task still has to
  // finish before update can take its result, and the status returns to NotInstalled, not to an
  // error.
  ASSERT_TRUE(gui.click_text("Cancel launch"));
  EXPECT_FALSE(launch.launch_requested);
  EXPECT_EQ(sync_cancels, 1);
  while (!java.download_java_task->has_result()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  java.update(runtime, *input.instance, config);
  EXPECT_EQ(java.status, JavaStatus::NotInstalled);
}

TEST_F(LaunchPanelTest, WithoutAnAccountNothingCanBePressed) {
  java.status = JavaStatus::NotInstalled;
  input.account.reset();
  launch.launch_on_start = true;
  gui.frame();
  // The result of the click is ignored on purpose; what counts is that no sync and no download
  // follow.
  gui.click_text("Download and launch");
  EXPECT_EQ(syncs, 0);
  EXPECT_FALSE(java.download_java_task);
  EXPECT_TRUE(launch.launch_on_start);  // waits for the button to be enabled
}

TEST_F(LaunchPanelTest, ReadyFormLaunchesOnStartOnceAndShowsTheFailure) {
  java.status = JavaStatus::Installed;
  input.ready_to_launch = true;
  input.online = false;
  launch.launch_on_start = true;
  gui.frame();
  EXPECT_EQ(launches, 1);
  // The first frame used up launch_on_start, so this one must not launch again, although the form
  // is still ready and the first attempt failed.
  gui.frame();
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(shows("Launch (Offline)")) << gui.describe();
  EXPECT_TRUE(shows("Error launching")) << gui.describe();
  EXPECT_TRUE(shows("Java 17 installed")) << gui.describe();
  ASSERT_TRUE(gui.click_text("Launch (Offline)"));
  EXPECT_EQ(launches, 2);
  // The button worked a moment ago with the same inputs, so the unchanged count comes from busy
  // alone.
  input.busy = true;
  gui.click_text("Launch (Offline)");
  EXPECT_EQ(launches, 2);
}

TEST_F(LaunchPanelTest, FinishedGameShowsItsCodeOrEndsTheProgram) {
  java.status = JavaStatus::Installed;
  input.ready_to_launch = true;
  watch_until_end(spawn_shell("exit 1"));
  gui.frame();
  EXPECT_TRUE(shows("Process exited with code: 1")) << gui.describe();
  EXPECT_TRUE(shows("Open logs folder"));
  config.hide_launcher_after_launch = true;
  // A new Running status replaces the exit code shown before, so one fixture can go through both
  // ends.
  watch_until_end(spawn_shell("exit 0"));
  gui.frame();
  EXPECT_EQ(last_action, GameExitAction::EndProgram);
}

TEST(JavaStatusLine, TextsAndColours) {
  using launcher::app::java_status_line;
  struct Row {
    std::optional<std::string> version;
    JavaStatus status;
    bool downloading;
    LangMessage message;
    Rgba dark;
    Rgba light;
  };
  const Rgba info_dark{173, 216, 230}, info_light{0, 128, 128};
  // The rows also fix the precedence. A missing version wins over Installed, a running download
  // wins over NotInstalled, but the two error states win over the download flag.
  std::vector<Row> rows = {
      {std::nullopt, JavaStatus::Installed, false, LangMessage::UnknownJavaVersion{}, info_dark, info_light},
      {"17", JavaStatus::Checking, false, LangMessage::CheckingJava{}, info_dark, info_light},
      {"17", JavaStatus::NotInstalled, true, LangMessage::DownloadingJava{}, info_dark, info_light},
      {"17", JavaStatus::NotInstalled, false, LangMessage::NeedJava{"17"}, {255, 255, 224}, {128, 128, 0}},
      {"17", JavaStatus::Installed, false, LangMessage::JavaInstalled{"17"}, {64, 254, 0, 128}, {64, 254, 0, 128}},
      {"17", JavaStatus::DownloadError, true, LangMessage::UnknownErrorDownloadingJava{}, {255, 0, 0}, {128, 0, 0}},
      {"17", JavaStatus::NoConnection, true, LangMessage::NoConnectionToJavaServer{}, {255, 255, 0}, {128, 128, 0}},
  };
  for (const auto& row : rows) {
    auto line = java_status_line(row.version, row.status, row.downloading);
    SCOPED_TRACE(row.message.debug_string());
    EXPECT_EQ(line.message, row.message);
    EXPECT_EQ(line.dark, row.dark);
    EXPECT_EQ(line.light, row.light);
  }
  // Ties the message to the English text that the panel tests look for in the window.
  EXPECT_EQ(java_status_line("17", JavaStatus::NotInstalled, false).message.to_string(launcher::lang::Lang::English),
            "Java 17 not installed");
}

}  // namespace
