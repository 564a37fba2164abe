// The launch panel in a real window under Xvfb, pressed through the X server
// as a player would.
#include <gtest/gtest.h>
#include <imgui.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <algorithm>
#include <functional>
#include <ranges>
#include <thread>
#include <vector>

#include "app/java_state.hpp"
#include "app/launch_state.hpp"
#include "runtime/runtime.hpp"
#include "support/live_window.hpp"
#include "support/scripted_game.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher::app;
using test_support::TempDir;

// The ready form of the panel where the main window's central panel stands.
class Panel final : public launcher::gui::FrameHandler {
 public:
  Panel(launcher::gui::WindowContext context, shared::runtime::Runtime& runtime, launcher::config::Config& config,
        launcher::launch::LaunchMetadata metadata, WatchSettings watch = {})
      : launch(context, false, watch), java(context, JavaSettings{}), runtime(runtime), config(config) {
    java.status = JavaStatus::Installed;
    input.instance = JavaTarget{"Survival", "17"};
    input.instance_known = true;
    input.ready_to_launch = true;
    input.synced = true;
    input.account = launcher::auth::AuthData("token", std::nullopt, launcher::auth::UserInfo("u-u", "Steve"));
    input.launch_metadata = [metadata] { return metadata; };
    input.schedule_sync = [this] { ++syncs_started; };
    input.cancel_sync = [this] { ++syncs_cancelled; };
  }
  void frame() override {
    ImGui::SetNextWindowPos({127, 100});
    ImGui::SetNextWindowSize({416, 250});
    ImGui::Begin("##central_panel", nullptr, ImGuiWindowFlags_NoDecoration);
    render_launch_panel(launch, java, runtime, config, input);
    ImGui::End();
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) ++releases;
  }
  void rendered() override {
    running = launch.status.is_running();
    requested = launch.launch_requested.has_value();
    std::lock_guard lock(mutex);
    if (const std::string* code = launch.status.error_code()) exit_code = *code;
  }
  std::string code() {
    std::lock_guard lock(mutex);
    return exit_code;
  }

  LaunchState launch;
  JavaState java;
  LaunchPanelInput input;
  shared::runtime::Runtime& runtime;
  launcher::config::Config& config;
  std::atomic<int> releases{0};
  std::atomic<bool> running{false};
  std::atomic<bool> requested{false};
  std::atomic<int> syncs_started{0};
  std::atomic<int> syncs_cancelled{0};
  std::mutex mutex;
  std::string exit_code;
};

// A double-click on Launch starts the game, and its second click, which lands
// on "Kill Minecraft" as soon as that appears under the pointer, leaves the
// game running. A later click on Kill ends it.
TEST(LaunchPanelOnDisplay, ADoubleClickOnLaunchNeverKillsTheGame) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  TempDir dir;
  launcher::config::Config config;
  config.data_directory = dir.path();
  config.hide_launcher_after_launch = false;
  const auto metadata = test_support::survival_game(
      dir.path(), config, "echo $$ > game.pid.tmp && mv game.pid.tmp game.pid\nexec sleep 600\n");
  const fs::path pid_file = dir / "instances/Survival/game.pid";
  shared::runtime::Runtime runtime(2, 1);
  Panel* panel = nullptr;
  pid_t game = 0;
  auto result = test_support::run_live_window(
      "Brelvix launch panel " + std::to_string(::getpid()),
      [&](launcher::gui::WindowContext context) -> shared::Result<std::unique_ptr<launcher::gui::FrameHandler>> {
        auto made = std::make_unique<Panel>(context, runtime, config, metadata);
        panel = made.get();
        return std::unique_ptr<launcher::gui::FrameHandler>(std::move(made));
      },
      [&](test_support::LiveDriver& d) {
        ASSERT_TRUE(d.quiet());
        auto button = d.top("Launch (Offline)");
        ASSERT_TRUE(button) << d.last().describe();
        ASSERT_TRUE(d.xdotool("mousemove --sync --window %1 " + std::to_string(static_cast<int>(button->center().x)) +
                              " " + std::to_string(static_cast<int>(button->center().y))));
        ASSERT_TRUE(d.quiet());
        const int releases_before = panel->releases;
        ASSERT_EQ(std::system("xdotool click --repeat 2 --delay 200 1"), 0);
        // Both clicks have been through the window once it saw both releases;
        // a press on Kill acts in the frame of its release.
        ASSERT_TRUE(d.wait_for([&] { return panel->releases >= releases_before + 2; }));
        ASSERT_TRUE(d.wait_for([&] { return fs::exists(pid_file); })) << "the game never started";
        game = std::stoi(test_support::read_file(pid_file));
        ASSERT_TRUE(d.quiet());
        ASSERT_TRUE(panel->running) << "the double click ended the game: " << d.last().describe();
        EXPECT_EQ(::kill(game, 0), 0) << "the double click killed the game";
        auto kill = d.top("Kill Minecraft");
        ASSERT_TRUE(kill) << d.last().describe();
        // The premise: Kill stands under the pointer of the click on Launch.
        EXPECT_LE(kill->min.y - ImGui::GetStyle().FramePadding.y, button->center().y);
        EXPECT_GE(kill->max.y + ImGui::GetStyle().FramePadding.y, button->center().y);
        test_support::write_screenshot(d.last_image(), "launch_panel_after_double_click.png");

        // A click that begins well after Kill appeared does kill (the wait
        // only lets the button's half second pass).
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ASSERT_TRUE(d.click_at(kill->center()));
        EXPECT_TRUE(d.wait_for([&] { return panel->code() == "-1"; })) << "exit code " << panel->code();
      });
  ASSERT_TRUE(result) << result.error().detailed();
  if (game > 0) ::kill(game, SIGKILL);
}

// Opens the panel on `config` and hands `drive` the window and the panel.
shared::Result<void> run_panel(shared::runtime::Runtime& runtime, launcher::config::Config& config,
                               const launcher::launch::LaunchMetadata& metadata, WatchSettings watch,
                               const std::function<void(Panel&)>& setup,
                               const std::function<void(test_support::LiveDriver&, Panel&)>& drive) {
  Panel* panel = nullptr;
  return test_support::run_live_window(
      "Brelvix launch panel " + std::to_string(::getpid()),
      [&](launcher::gui::WindowContext context) -> shared::Result<std::unique_ptr<launcher::gui::FrameHandler>> {
        auto made = std::make_unique<Panel>(context, runtime, config, metadata, watch);
        panel = made.get();
        setup(*panel);
        return std::unique_ptr<launcher::gui::FrameHandler>(std::move(made));
      },
      [&](test_support::LiveDriver& d) {
        ASSERT_TRUE(d.quiet());
        drive(d, *panel);
      });
}

// A click on Launch and, 1.5 s later at the same spot, a click on the "Kill
// Minecraft" that took its place: the second click kills the game, whether
// the pointer stayed still or moved by a pixel all the while.
TEST(LaunchPanelOnDisplay, KillClickedASecondAndAHalfAfterLaunchKills) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  for (const bool jiggle : {false, true}) {
    TempDir dir;
    launcher::config::Config config;
    config.data_directory = dir.path();
    config.hide_launcher_after_launch = false;
    const auto metadata = test_support::survival_game(
        dir.path(), config, "echo $$ > game.pid.tmp && mv game.pid.tmp game.pid\nexec sleep 600\n");
    const fs::path pid_file = dir / "instances/Survival/game.pid";
    shared::runtime::Runtime runtime(2, 1);
    pid_t game = 0;
    auto result = run_panel(runtime, config, metadata, {}, [](Panel&) {}, [&](test_support::LiveDriver& d, Panel& panel) {
      const char* mode = jiggle ? " (pointer moving)" : " (pointer still)";
      auto button = d.top("Launch (Offline)");
      ASSERT_TRUE(button) << d.last().describe();
      const int releases_before = panel.releases;
      ASSERT_TRUE(d.click_twice_at(button->center(), std::chrono::milliseconds(1500), jiggle));
      ASSERT_TRUE(d.wait_for([&] { return panel.releases >= releases_before + 2; }));
      ASSERT_TRUE(d.wait_for([&] { return fs::exists(pid_file); })) << "the game never started" << mode;
      game = std::stoi(test_support::read_file(pid_file));
      EXPECT_TRUE(d.wait_for([&] { return panel.code() == "-1"; }, std::chrono::seconds(10)))
          << "the second click did not kill the game" << mode << ": " << d.last().describe();
    });
    ASSERT_TRUE(result) << result.error().detailed();
    if (game > 0) ::kill(game, SIGKILL);
  }
}

// A quick tap on Launch (press and release together) shows the running game
// within that tap: nothing else asks the window to draw while the game runs.
TEST(LaunchPanelOnDisplay, AQuickTapOnLaunchShowsTheRunningGameAtOnce) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  TempDir dir;
  launcher::config::Config config;
  config.data_directory = dir.path();
  config.hide_launcher_after_launch = false;
  const auto metadata = test_support::survival_game(dir.path(), config, "echo $$ > game.pid\nexec sleep 600\n");
  shared::runtime::Runtime runtime(2, 1);
  pid_t game = 0;
  auto result = run_panel(
      runtime, config, metadata, {}, [](Panel&) {},
      [&](test_support::LiveDriver& d, Panel& panel) {
        auto launch = d.top("Launch (Offline)");
        ASSERT_TRUE(launch) << d.last().describe();
        ASSERT_TRUE(d.tap_at(launch->center()));
        ASSERT_TRUE(d.wait_for([&] { return panel.running.load(); })) << "the game never started";
        EXPECT_TRUE(d.wait_for([&] { return !d.last().find("Kill Minecraft").empty(); }, std::chrono::seconds(10)))
            << "the running game is not shown: " << d.last().describe();
        const fs::path pid_file = dir / "instances/Survival/game.pid";
        if (d.wait_for([&] { return fs::exists(pid_file) && !test_support::read_file(pid_file).empty(); })) {
          game = std::stoi(test_support::read_file(pid_file));
        }
      });
  ASSERT_TRUE(result) << result.error().detailed();
  if (game > 0) ::kill(game, SIGKILL);
}

// Two clicks 80 ms apart on "Download and launch" (the instance not synced
// yet): the first starts the sync, the second, which lands on "Cancel
// launch" drawn in its place, cancels nothing.
TEST(LaunchPanelOnDisplay, ADoubleClickOnDownloadAndLaunchStartsTheDownloadOnly) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    SCOPED_TRACE(lang == launcher::lang::Lang::English ? "English" : "Russian");
    TempDir dir;
    launcher::config::Config config;
    config.data_directory = dir.path();
    config.lang = lang;
    const auto metadata = test_support::survival_game(dir.path(), config, "exit 0\n");
    shared::runtime::Runtime runtime(2, 1);
    auto result = run_panel(
        runtime, config, metadata, {},
        [](Panel& panel) {
          panel.input.ready_to_launch = false;
          panel.input.synced = false;
        },
        [&](test_support::LiveDriver& d, Panel& panel) {
          const std::string download = launcher::lang::LangMessage::DownloadAndLaunch{}.to_string(lang);
          auto button = d.top(download);
          ASSERT_TRUE(button) << d.last().describe();
          const int releases_before = panel.releases;
          ASSERT_TRUE(d.double_click_at(button->center()));
          ASSERT_TRUE(d.wait_for([&] { return panel.releases >= releases_before + 2; }));
          ASSERT_TRUE(d.quiet());
          EXPECT_EQ(panel.syncs_started, 1);
          EXPECT_EQ(panel.syncs_cancelled, 0) << "the second click cancelled the sync";
          EXPECT_TRUE(panel.requested) << "the launch request was dropped: " << d.last().describe();
          EXPECT_FALSE(d.last().find(launcher::lang::LangMessage::CancelLaunch{}.to_string(lang)).empty())
              << d.last().describe();
          test_support::write_screenshot(d.last_image(), lang == launcher::lang::Lang::English
                                                             ? "launch_panel_after_double_click_on_download_en.png"
                                                             : "launch_panel_after_double_click_on_download_ru.png");
        });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// An instance whose class path passes Linux's limit for one argument (2,001
// libraries) and whose Java, as the Java check found it, is Java 8, which
// reads no argument file: a click on Launch starts nothing, and the panel
// says why under "Error launching", in either language.
TEST(LaunchPanelOnDisplay, ACommandLineTooLongForTheInstancesJavaIsShownWithItsReason) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  using launcher::lang::LangMessage;
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    SCOPED_TRACE(lang == launcher::lang::Lang::English ? "English" : "Russian");
    TempDir dir;
    launcher::config::Config config;
    config.data_directory = dir.path();
    config.hide_launcher_after_launch = false;
    config.lang = lang;
    auto metadata = test_support::survival_game(dir.path(), config, "echo started > started\n");
    metadata.java_version = "8";
    metadata.arguments->jvm = {std::string("-cp"), std::string("${classpath}")};
    test_support::add_modpack_libraries(dir.path(), metadata, 2001, "jar");
    shared::runtime::Runtime runtime(2, 1);
    auto result = run_panel(
        runtime, config, metadata, {}, [](Panel& panel) { panel.input.instance = JavaTarget{"Survival", "8"}; },
        [&](test_support::LiveDriver& d, Panel& panel) {
          const std::string launch =
              LangMessage::Launch{}.to_string(lang) + " (" + LangMessage::Offline{}.to_string(lang) + ")";
          auto button = d.top(launch);
          ASSERT_TRUE(button) << d.last().describe();
          ASSERT_TRUE(d.click_at(button->center()));
          const std::string why = LangMessage::CommandLineTooLong{"8"}.to_string(lang);
          ASSERT_TRUE(d.wait_for([&] { return !d.last().find(why).empty(); })) << d.last().describe();
          ASSERT_TRUE(d.quiet());
          EXPECT_FALSE(d.last().find(LangMessage::LaunchError{}.to_string(lang)).empty()) << d.last().describe();
          EXPECT_FALSE(panel.running);
          EXPECT_FALSE(fs::exists(dir / "instances/Survival/started")) << "the game was started";
          test_support::write_screenshot(d.last_image(), lang == launcher::lang::Lang::English
                                                             ? "launch_panel_command_line_too_long_en.png"
                                                             : "launch_panel_command_line_too_long_ru.png");
        });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// Two clicks 80 ms apart on "Kill Minecraft": the game ends, and the second
// click, which lands on the Launch button drawn in Kill's place as soon as
// the watcher has seen the end, starts nothing.
TEST(LaunchPanelOnDisplay, ADoubleClickOnKillNeverStartsTheGameAgain) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  TempDir dir;
  launcher::config::Config config;
  config.data_directory = dir.path();
  config.hide_launcher_after_launch = false;
  const auto metadata = test_support::survival_game(dir.path(), config, "echo $$ >> starts\nexec sleep 600\n");
  const fs::path starts = dir / "instances/Survival/starts";
  auto count_starts = [&] {
    if (!fs::exists(starts)) return 0;
    const std::string text = test_support::read_file(starts);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  shared::runtime::Runtime runtime(2, 1);
  std::vector<pid_t> games;
  // The watcher sees the end of the game at once.
  auto result = run_panel(
      runtime, config, metadata, WatchSettings{.poll_interval = std::chrono::milliseconds(5)}, [](Panel&) {},
      [&](test_support::LiveDriver& d, Panel& panel) {
        auto launch = d.top("Launch (Offline)");
        ASSERT_TRUE(launch) << d.last().describe();
        ASSERT_TRUE(d.click_at(launch->center()));
        ASSERT_TRUE(d.wait_for([&] { return count_starts() == 1; })) << "the game never started";
        ASSERT_TRUE(d.wait_for([&] { return !d.last().find("Kill Minecraft").empty(); })) << d.last().describe();
        ASSERT_TRUE(d.quiet());
        auto kill = d.top("Kill Minecraft");
        ASSERT_TRUE(kill);
        // Past the button's half second of grace.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const int releases_before = panel.releases;
        ASSERT_TRUE(d.double_click_at(kill->center()));
        ASSERT_TRUE(d.wait_for([&] { return panel.releases >= releases_before + 2; }));
        ASSERT_TRUE(d.wait_for([&] { return !panel.code().empty(); })) << "the game was not killed";
        ASSERT_TRUE(d.quiet());
        for (const auto& line : std::views::split(test_support::read_file(starts), '\n')) {
          if (!line.empty()) games.push_back(std::stoi(std::string(line.begin(), line.end())));
        }
        EXPECT_EQ(count_starts(), 1) << "the second click started the game again";
        EXPECT_FALSE(panel.running) << d.last().describe();
        EXPECT_FALSE(d.last().find("Launch (Offline)").empty()) << d.last().describe();
      });
  ASSERT_TRUE(result) << result.error().detailed();
  for (pid_t game : games) ::kill(game, SIGKILL);
}

}  // namespace
