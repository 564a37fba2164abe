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
#include <thread>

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
        launcher::launch::LaunchMetadata metadata)
      : launch(context, false), java(context, JavaSettings{}), runtime(runtime), config(config) {
    java.status = JavaStatus::Installed;
    input.instance = JavaTarget{"Survival", "17"};
    input.instance_known = true;
    input.instance_up_to_date = true;
    input.synced = true;
    input.account = launcher::auth::AuthData("token", std::nullopt, launcher::auth::UserInfo("u-u", "Steve"));
    input.launch_metadata = [metadata] { return metadata; };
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

}  // namespace
