// The whole road with the real binary against the demo instance server, each
// case in a fresh HOME with a prepared configuration and account store (the
// offline account "Steve" selected for the demo instance):
// - a first start with --launch fetches the list and metadata, syncs every
//   file, finds Java 17, starts the game, and ends with status 0 after the
//   game's clean exit;
// - a second start with the server stopped launches from the files on disk;
// - a library served with bytes not matching its SHA-1 fails the sync, puts
//   nothing in place and starts no game;
// - a game ending with status 3 leaves the launcher up, showing the code;
// - the legacy demo instance (natives as a map of per-system jars) starts
//   with the Linux native files, and only those, in its natives folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>

#include "support/demo_server.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_files.hpp"

#ifdef BRELVIX_DEMO_SERVER_EXE

namespace {

using namespace std::chrono_literals;
using test_support::LauncherProcess;
namespace fs = std::filesystem;

// Time limits: generous, as CI runs every test at once; polling ends as soon
// as the condition holds.
constexpr auto kLaunchLimit = 90s;
constexpr auto kStepLimit = 60s;

class RoadOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  }

  // Starts the demo server with `args` and waits until it listens.
  test_support::DemoServer& start_server(std::vector<std::string> args = {}) {
    server_ = std::make_unique<test_support::DemoServer>(dir / "demo.log", std::move(args));
    EXPECT_TRUE(server_->ready()) << server_->error();
    return *server_;
  }

  std::string game_log() const {
    auto path = test_support::game_log_path(data);
    return fs::exists(path) ? test_support::read_file(path) : "";
  }
  std::string launcher_log() const {
    auto path = data / "logs/launcher.log";
    return fs::exists(path) ? test_support::read_file(path) : "";
  }

  test_support::TempDir dir;
  fs::path data = test_support::data_dir_for_home(dir.path());
  std::unique_ptr<test_support::DemoServer> server_;
};

TEST_F(RoadOnDisplay, FirstStartWithLaunchSyncsStartsTheGameAndEndsWithIt) {
  start_server();
  ASSERT_FALSE(HasFailure());
  test_support::write_demo_offline_setup(data, true);

  LauncherProcess launcher(dir.path(), {"--launch"});
  auto run = launcher.wait(kLaunchLimit);
  EXPECT_EQ(run.status, 0) << run.stderr_text << launcher_log();

  auto game = game_log();
  EXPECT_NE(game.find("Brelvix demo game: Steve is playing"), std::string::npos) << game;
  EXPECT_NE(game.find("--uuid e9df5bd128bb31c68eb04ad41f47d874"), std::string::npos) << game;
  EXPECT_NE(game.find("Working directory: " + (data / "instances/Brelvix Demo").string()), std::string::npos) << game;
  // Every file of the instance is in place, with the client jar last on the class path.
  for (const char* file : {"versions/demo-1.0/demo-1.0.jar", "libraries/dev/brelvix/demo-lib-a/1.0/demo-lib-a-1.0.jar",
                           "libraries/dev/brelvix/demo-lib-b/1.0/demo-lib-b-1.0.jar",
                           "instances/Brelvix Demo/config/demo.properties", "assets/indexes/demo.json"}) {
    EXPECT_TRUE(fs::exists(data / file)) << file;
  }
  EXPECT_NE(game.find("versions/demo-1.0/demo-1.0.jar\n"), std::string::npos) << game;
  EXPECT_NE(test_support::read_file(data / "local_instances.json").find("UpToDate"), std::string::npos);
}

TEST_F(RoadOnDisplay, SecondStartWithTheServerStoppedLaunchesFromTheFilesOnDisk) {
  auto& server = start_server({"--game-seconds", "0"});
  ASSERT_FALSE(HasFailure());
  test_support::write_demo_offline_setup(data, true);
  {
    LauncherProcess first(dir.path(), {"--launch"});
    auto run = first.wait(kLaunchLimit);
    ASSERT_EQ(run.status, 0) << run.stderr_text << launcher_log();
    ASSERT_NE(game_log().find("Steve is playing"), std::string::npos) << game_log();
  }
  server.stop();
  ASSERT_FALSE(test_support::wait_until_listening(test_support::demo_port(), 0ms));
  fs::remove(test_support::game_log_path(data));

  LauncherProcess second(dir.path(), {"--launch"});
  auto run = second.wait(kLaunchLimit);
  EXPECT_EQ(run.status, 0) << run.stderr_text << launcher_log();
  auto game = game_log();
  EXPECT_NE(game.find("Brelvix demo game: Steve is playing"), std::string::npos) << game << launcher_log();
  EXPECT_NE(game.find("versions/demo-1.0/demo-1.0.jar\n"), std::string::npos) << game;
}

TEST_F(RoadOnDisplay, LibraryWithAWrongSha1FailsTheSyncAndStartsNoGame) {
  start_server({"--corrupt-library"});
  ASSERT_FALSE(HasFailure());
  test_support::write_demo_offline_setup(data, true);
  const fs::path library = data / "libraries/dev/brelvix/demo-lib-b/1.0/demo-lib-b-1.0.jar";

  LauncherProcess launcher(dir.path(), {"--launch"});
  ASSERT_TRUE(test_support::eventually([&] { return launcher_log().find("Error syncing instance:") != std::string::npos; },
                                       kLaunchLimit))
      << launcher_log();
  // The error names the file, the digest expected and the one received.
  auto log = launcher_log();
  EXPECT_NE(log.find("ERROR - Error syncing instance:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SHA-1 mismatch for http://127.0.0.1:" + std::to_string(test_support::demo_port()) +
                     "/files/demo-lib-b-1.0.jar: expected "),
            std::string::npos)
      << log;
  // The window shows the sync error; the launcher waits for the user.
  ASSERT_TRUE(test_support::eventually([&] { return test_support::visible_window(launcher.pid()).has_value(); }, kStepLimit));
  auto shot = test_support::screenshot_window(launcher.pid(), "road_wrong_sha1.png");
  EXPECT_TRUE(shot) << "no screenshot of the launcher window";

  EXPECT_FALSE(fs::exists(library));
  EXPECT_TRUE(test_support::temp_files_beside(library).empty());
  EXPECT_FALSE(fs::exists(test_support::game_log_path(data)));
  EXPECT_FALSE(test_support::runs_demo_game(launcher.pid()));
  EXPECT_EQ(test_support::read_file(data / "local_instances.json").find("UpToDate"), std::string::npos);
  EXPECT_TRUE(launcher.running());
  launcher.send_signal(SIGINT);
  EXPECT_EQ(launcher.wait().status, 0);
}

TEST_F(RoadOnDisplay, GameEndingWithStatus3ShowsTheExitCodeAndTheLauncherStays) {
  start_server({"--game-exit-code", "3", "--game-seconds", "0"});
  ASSERT_FALSE(HasFailure());
  test_support::write_demo_offline_setup(data, true);
  // A stand-in for the desktop's opener records what the launcher opens.
  const fs::path bin = dir / "bin", opened = dir / "opened.txt";
  test_support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  // The command line goes to the log at debug level.
  LauncherProcess launcher(dir.path(), {"--launch"},
                           {{"SPDLOG_LEVEL", "info,launcher::launch=debug"},
                            {"PATH", bin.string() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(test_support::eventually([&] { return game_log().find("is playing") != std::string::npos; }, kLaunchLimit))
      << launcher_log();
  EXPECT_NE(launcher_log().find("-Dbrelvix.demo.exit=3"), std::string::npos) << launcher_log();
  // The game ends; the launcher, hidden while it ran, shows its window again.
  ASSERT_TRUE(test_support::eventually([&] { return !test_support::runs_demo_game(launcher.pid()); }, kStepLimit));
  ASSERT_TRUE(test_support::eventually([&] { return test_support::visible_window(launcher.pid()).has_value(); }, kStepLimit));

  // Below "Process exited with code: 3" stands "Open logs folder", drawn only
  // after a non-zero exit: pressing it opens the launcher's logs folder. The
  // click goes to the button's place in the window (centred in the launch
  // panel, in the middle of the window); a busy machine may draw late, so it
  // is tried again.
  auto window = test_support::visible_window(launcher.pid());
  ASSERT_TRUE(window);
  bool pressed = false;
  for (int attempt = 0; attempt < 5 && !pressed; ++attempt) {
    ASSERT_EQ(std::system(("xdotool mousemove --window " + *window + " 335 311 click 1").c_str()), 0);
    pressed = test_support::eventually([&] { return fs::exists(opened); }, 2s);
  }
  ASSERT_TRUE(pressed) << "no \"Open logs folder\" button after the game's exit";
  EXPECT_EQ(test_support::read_file(opened), (data / "logs").string() + "\n");
  auto shot = test_support::screenshot_window(launcher.pid(), "road_exit_code_3.png");
  EXPECT_TRUE(shot) << "no screenshot of the launcher window";

  EXPECT_TRUE(launcher.running()) << launcher_log();
  launcher.send_signal(SIGINT);
  EXPECT_EQ(launcher.wait().status, 0);
}

TEST_F(RoadOnDisplay, LegacyInstanceStartsWithTheLinuxNativesOnly) {
  start_server({"--game-seconds", "0"});
  ASSERT_FALSE(HasFailure());
  test_support::write_demo_offline_setup(data, true, "Brelvix Legacy");

  LauncherProcess launcher(dir.path(), {"--launch"});
  auto run = launcher.wait(kLaunchLimit);
  EXPECT_EQ(run.status, 0) << run.stderr_text << launcher_log();

  // The game found the native library it loads; the natives folder holds the
  // files of the Linux jar and nothing of the other systems' jars.
  auto game = game_log();
  EXPECT_NE(game.find("Brelvix demo game: Steve is playing"), std::string::npos) << game << launcher_log();
  EXPECT_NE(game.find("Native library found: liblwjgl.so"), std::string::npos) << game;
  std::set<std::string> natives;
  for (const auto& entry : fs::recursive_directory_iterator(data / "natives/demo-legacy")) {
    natives.insert(entry.path().lexically_relative(data / "natives/demo-legacy").string());
  }
  EXPECT_EQ(natives, (std::set<std::string>{"liblwjgl.so", "libopenal.so"}));
  // Only this system's native jar was fetched, and not the macOS-only library.
  const fs::path libraries = data / "libraries/dev/brelvix";
  EXPECT_TRUE(fs::exists(libraries / "lwjgl-platform/2.9.4/natives-linux/lwjgl-platform-2.9.4-natives-linux.jar"));
  EXPECT_FALSE(fs::exists(libraries / "lwjgl-platform/2.9.4/natives-osx"));
  EXPECT_FALSE(fs::exists(libraries / "lwjgl-platform/2.9.4/natives-windows"));
  EXPECT_TRUE(fs::exists(libraries / "lwjgl/2.9.4/lwjgl-2.9.4.jar"));
  EXPECT_FALSE(fs::exists(libraries / "lwjgl/2.9.2"));
}

}  // namespace

#endif
