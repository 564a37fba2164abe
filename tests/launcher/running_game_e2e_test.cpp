// The game outlives its launcher, with the real binary against the demo
// instance server (offline account "Steve", the window kept while the game
// runs), each case in a fresh HOME:
// - a Ctrl-C or a hang-up of the launcher's terminal (a signal to its
//   process group) ends the launcher and leaves the game running;
// - a launcher started again while that game runs starts no second game in
//   its folder, and its instance cannot be deleted: its saves stay; its
//   --launch is used up, so no game starts when that game ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "config/runtime_config.hpp"
#include "launch/launch.hpp"
#include "runtime/runtime.hpp"
#include "support/demo_server.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"
#include "version/instance_storage.hpp"

#ifdef BRELVIX_DEMO_SERVER_EXE

namespace {

using namespace std::chrono_literals;
using test_support::LauncherProcess;
namespace fs = std::filesystem;

constexpr auto kLaunchLimit = 90s;
constexpr auto kStepLimit = 60s;

class RunningGameOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    // A game that runs until the test ends it.
    server_ = std::make_unique<test_support::DemoServer>(dir / "demo.log", std::vector<std::string>{"--game-seconds", "600"});
    ASSERT_TRUE(server_->ready()) << server_->error();
    test_support::write_demo_offline_setup(data, false);
  }
  void TearDown() override {
    if (game > 0) ::kill(game, SIGKILL);
  }

  std::string file(const fs::path& p) const { return fs::exists(p) ? test_support::read_file(p) : ""; }
  std::string launcher_log() const { return file(data / "logs/launcher.log"); }

  // Starts a launcher with --launch and waits until its game plays.
  std::unique_ptr<LauncherProcess> start_game() {
    auto launcher = std::make_unique<LauncherProcess>(dir.path(), std::vector<std::string>{"--launch"},
                                                      std::map<std::string, std::string>{}, fs::path(), true);
    const bool playing = test_support::eventually(
        [&] {
          return file(test_support::game_log_path(data)).find("is playing") != std::string::npos &&
                 test_support::demo_game_of(launcher->pid());
        },
        kLaunchLimit);
    EXPECT_TRUE(playing) << launcher_log();
    if (playing) game = *test_support::demo_game_of(launcher->pid());
    return launcher;
  }

  test_support::TempDir dir;
  fs::path data = test_support::data_dir_for_home(dir.path());
  std::unique_ptr<test_support::DemoServer> server_;
  pid_t game = -1;
};

TEST_F(RunningGameOnDisplay, ACtrlCOrAHangUpOfTheLaunchersTerminalLeavesTheGameRunning) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto launcher = start_game();
    ASSERT_GT(game, 0);
    launcher->send_group_signal(sig);
    auto run = launcher->wait(kStepLimit);
    EXPECT_TRUE(run.status == 0 || run.status == -sig) << run.status;
    EXPECT_TRUE(test_support::process_lives(game)) << "the game ended with its launcher's terminal";
    ::kill(game, SIGKILL);
    game = -1;
  }
}

TEST_F(RunningGameOnDisplay, ALauncherStartedAgainLeavesTheRunningGameItsInstance) {
  {
    auto first = start_game();
    ASSERT_GT(game, 0);
    first->send_signal(SIGKILL);
    first->wait(kStepLimit);
  }
  ASSERT_TRUE(test_support::process_lives(game));
  const fs::path level = data / "instances/Brelvix Demo/saves/world/level.dat";
  test_support::write_file(level, "the world");
  // All the game says at its start (its last line, the JVM options, ends it).
  const auto said_all = [&] {
    const std::string text = file(test_support::game_log_path(data));
    const auto last = text.find("JVM options: ");
    return last != std::string::npos && text.find('\n', last) != std::string::npos;
  };
  ASSERT_TRUE(test_support::eventually(said_all, kStepLimit)) << file(test_support::game_log_path(data));
  const std::string game_output = file(test_support::game_log_path(data));

  // The second launcher, asked to launch, shows the game as running and starts none.
  LauncherProcess second(dir.path(), {"--launch"}, {{"SPDLOG_LEVEL", "info,launcher::launch=debug"}});
  ASSERT_TRUE(second.wait_for_stderr("The game of instance Brelvix Demo runs, started by another launcher process",
                                     kLaunchLimit))
      << launcher_log();
  ASSERT_TRUE(test_support::eventually([&] { return test_support::visible_window(second.pid()).has_value(); }, kStepLimit));
  auto shot = test_support::screenshot_window(second.pid(), "running_game_second_launcher.png");
  EXPECT_TRUE(shot) << "no screenshot of the launcher window";
  EXPECT_FALSE(test_support::runs_demo_game(second.pid()));
  EXPECT_EQ(file(test_support::game_log_path(data)), game_output) << "a second game started";
  EXPECT_EQ(launcher_log().find("Launching java"), std::string::npos) << "a second game started";

  // A delete from another launcher process on the folder is refused.
  {
    shared::runtime::Runtime runtime{2, 2};
    const auto config = launcher::config::Config::load(data);
    auto storage = runtime.block_on(launcher::version::InstanceStorage::load(config, runtime.blocking_executor()));
    ASSERT_TRUE(storage.get_instance("Brelvix Demo")) << file(data / "local_instances.json");
    auto deleted = runtime.block_on(storage.delete_instance("Brelvix Demo", config, runtime.blocking_executor()));
    ASSERT_FALSE(deleted) << "the instance of the running game was deleted";
    EXPECT_TRUE(deleted.error().is(launcher::launch::LaunchError::GameRunning)) << deleted.error().detailed();
    EXPECT_EQ(test_support::read_file(level), "the world");
    EXPECT_TRUE(test_support::process_lives(game));
  }

  // The game ends while the second launcher runs: its --launch was used up
  // by the game it found, so it starts none now.
  ::kill(game, SIGKILL);
  ASSERT_TRUE(test_support::eventually([&] { return !test_support::process_lives(game); }, kStepLimit));
  game = -1;
  ASSERT_TRUE(second.wait_for_stderr(
      "The game of instance Brelvix Demo that another launcher process started has ended", kStepLimit))
      << launcher_log();
  second.send_signal(SIGINT);
  auto run = second.wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.stderr_text.find("Launching java"), std::string::npos) << "a game started when the other ended:\n"
                                                                        << run.stderr_text;
  EXPECT_EQ(file(test_support::game_log_path(data)), game_output) << "a second game started";
}

}  // namespace

#endif
