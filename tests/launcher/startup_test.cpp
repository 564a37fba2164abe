// The real binary, started in a fresh HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "paths.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using test_support::LauncherProcess;
using test_support::TempDir;

namespace {

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

TEST(StartupOnDisplay, HelpGoesToStdoutWithStatusZero) {
  TempDir home;
  auto run = LauncherProcess(home.path(), {"--help"}).wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.stdout_text.find("Brelvix Launcher"), std::string::npos) << run.stdout_text;
  EXPECT_NE(run.stdout_text.find("--launch"), std::string::npos);
  EXPECT_NE(run.stdout_text.find("Launch the game in the last used configuration"), std::string::npos);
  EXPECT_NE(run.stdout_text.find("brelvix_launcher"), std::string::npos);
  EXPECT_EQ(run.stdout_text.find("generate-instance"), std::string::npos);
}

TEST(StartupOnDisplay, UnknownArgumentEndsWithStatusTwoBeforeConfigIsRead) {
  TempDir home;
  // A config.json that would stop the program if it were read.
  fs::create_directories(test_support::data_dir_for_home(home.path()) / "config.json");
  auto run = LauncherProcess(home.path(), {"--no-such-flag"}).wait();
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.stderr_text.find("--no-such-flag"), std::string::npos) << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("Failed to read config file"), std::string::npos);
}

TEST(StartupOnDisplay, UnreadableConfigStopsWithItsMessage) {
  TempDir home;
  fs::create_directories(test_support::data_dir_for_home(home.path()) / "config.json");
  LauncherProcess launcher(home.path(), {});
  // With a display the player is told in a window, until it is closed.
  if (has_display()) {
    std::optional<test_support::StopMessage> message;
    auto shown = [&] { return (message = test_support::stop_message_of(launcher.pid())).has_value(); };
    ASSERT_TRUE(test_support::eventually(shown, std::chrono::seconds(60))) << "no message";
    const std::string keys = "xdotool windowfocus --sync " + message->window + " key --delay 100 Tab Return";
    ASSERT_EQ(std::system(keys.c_str()), 0);
  }
  auto run = launcher.wait();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.stderr_text.find("Failed to read config file: "), std::string::npos) << run.stderr_text;
}

TEST(StartupOnDisplay, CtrlCEndsWithStatusZeroAndRunsAppendToOneLog) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  TempDir home;
  auto log = test_support::data_dir_for_home(home.path()) / "logs/launcher.log";
  for (const char* flag : {"--launch", "-l"}) {
    LauncherProcess p(home.path(), {flag});
    ASSERT_TRUE(p.wait_for_stderr("INFO - ")) << "no record written";
    p.send_signal(SIGINT);
    auto run = p.wait();
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("INFO - Exiting...\n"), std::string::npos) << run.stderr_text;
  }
  auto text = test_support::read_file(log);
  // Both runs appended: two "Exiting..." lines, every line in the "LEVEL - message" form.
  std::size_t exits = 0;
  for (std::size_t pos = 0; (pos = text.find("INFO - Exiting...\n", pos)) != std::string::npos; ++pos) ++exits;
  EXPECT_EQ(exits, 2u) << text;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end - start);
    bool levelled = line.starts_with("ERROR - ") || line.starts_with("WARN - ") || line.starts_with("INFO - ") ||
                    line.starts_with("DEBUG - ") || line.starts_with("TRACE - ");
    EXPECT_TRUE(levelled) << line;
    start = end + 1;
  }
}

TEST(StartupOnDisplay, WarnFilterHidesExitingButStillEndsWithZero) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  TempDir home;
  LauncherProcess p(home.path(), {}, {{"SPDLOG_LEVEL", "warn"}});
  // The Ctrl-C handler is installed before the log is opened.
  auto log = test_support::data_dir_for_home(home.path()) / "logs/launcher.log";
  for (int i = 0; i < 400 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(log));
  p.send_signal(SIGINT);
  auto run = p.wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.stderr_text.find("Exiting..."), std::string::npos);
}

// A start removes what a killed launcher left in its launcher folder.
TEST(StartupOnDisplay, AStartRemovesAKilledLaunchersLeftovers) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  TempDir home;
  const fs::path data = test_support::data_dir_for_home(home.path());
  test_support::write_file(data / "natives/1.20.1/liblwjgl.so.ab12cd34.tmp", "half");
  test_support::write_file(data / ".deleted_instances/Pack_0/saves/world/level.dat", "old world");
  test_support::write_file(data / "instances/Pack/mods/m.jar.tmp", "the player's");
  LauncherProcess p(home.path(), {});
  // The deleted instance's folder goes last.
  ASSERT_TRUE(p.wait_for_stderr("Removed what an earlier run left: " + (data / ".deleted_instances/Pack_0").string()))
      << "no removal logged";
  p.send_signal(SIGINT);
  auto run = p.wait();
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_FALSE(fs::exists(data / "natives/1.20.1/liblwjgl.so.ab12cd34.tmp"));
  EXPECT_FALSE(fs::exists(data / ".deleted_instances/Pack_0"));
  EXPECT_TRUE(fs::exists(data / "instances/Pack/mods/m.jar.tmp"));
}

// The folder of a deleted instance that a killed launcher left (a world or
// a modpack holds a great many files) is removed after the window is up,
// not before it.
TEST(StartupOnDisplay, TheWindowComesBeforeTheRemovalOfADeletedInstance) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  TempDir home;
  const fs::path data = test_support::data_dir_for_home(home.path());
  const fs::path deleted = data / "instances" / std::string(shared::paths::DELETED_INSTANCES_DIR) / "Pack_0";
  for (int i = 0; i < 20000; ++i) {
    test_support::write_file(deleted / "saves/world/region" / std::to_string(i / 1000) / (std::to_string(i) + ".mca"), "r");
  }
  LauncherProcess p(home.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
  const std::string removed = "Removed what an earlier run left: " + deleted.string();
  ASSERT_TRUE(p.wait_for_stderr(removed, std::chrono::seconds(120))) << "no removal logged";
  p.send_signal(SIGINT);
  auto run = p.wait();
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  const auto first_frame = run.stderr_text.find("First frame of \"Brelvix Launcher\" drawn");
  ASSERT_NE(first_frame, std::string::npos) << run.stderr_text;
  EXPECT_LT(first_frame, run.stderr_text.find(removed)) << "the window waited for the removal:\n" << run.stderr_text;
  EXPECT_FALSE(fs::exists(deleted));
}

// Earlier builds moved a deleted instance's folder into the launcher's
// cache folder, as <name>_<n>: such folders go once the window is up (on
// the thread that removes the folders of deleted instances, which starts
// after the first frame), and what else is there (a Java download's folder,
// look-alikes of other shapes, a file) stays.
TEST(StartupOnDisplay, DeletedFoldersEarlierBuildsLeftInTheCacheGoOnceTheWindowIsUp) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  TempDir home;
  const fs::path cache = home / ".cache/brelvix_launcher";
  const std::vector<fs::path> deleted = {cache / "Brelvix Demo_0", cache / "Pack_12"};
  for (const auto& d : deleted) test_support::write_file(d / "saves/world/level.dat", "old world");
  const std::vector<fs::path> kept = {cache / "temp_java_download/zulu17.tar.gz", cache / "Pack_01/level.dat",
                                      cache / "Pack_x/level.dat", cache / "_0/level.dat", cache / "Notes_0"};
  for (const auto& f : kept) test_support::write_file(f, "kept");
  LauncherProcess p(home.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
  ASSERT_TRUE(p.wait_for_stderr("First frame of \"Brelvix Launcher\" drawn")) << "no window";
  for (const auto& d : deleted) {
    ASSERT_TRUE(p.wait_for_stderr("Removed what an earlier run left: " + d.string())) << d << " not removed";
  }
  p.send_signal(SIGINT);
  auto run = p.wait();
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  for (const auto& d : deleted) EXPECT_FALSE(fs::exists(d)) << d;
  for (const auto& f : kept) EXPECT_EQ(test_support::read_file(f), "kept") << f;
}

// An instance named like the folder earlier builds kept deleted instances
// in (synced and played with one of them) keeps its files at every start;
// that folder goes only when no listed instance has that name.
TEST(StartupOnDisplay, ARestartKeepsTheFilesOfAnInstanceNamedLikeTheLaunchersOwnFolder) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "not listed");
    TempDir home;
    const fs::path data = test_support::data_dir_for_home(home.path());
    const fs::path folder = data / "instances/.deleted_instances";
    test_support::write_file(data / "local_instances.json",
                             listed ? R"([{"version_info":{"id":"demo-1.0","url":"http://127.0.0.1:1/demo-1.0.json",)"
                                      R"("sha1":"0000000000000000000000000000000000000000","name":".deleted_instances",)"
                                      R"("inherits_from":[],"extra_metadata_url":null,"extra_metadata_sha1":null},)"
                                      R"("status":"UpToDate"}])"
                                    : "[]");
    test_support::write_file(folder / "saves/My World/level.dat", "the player's world");
    test_support::write_file(folder / "options.txt", "the player's options");
    test_support::write_file(data / "instances/Pack/saves/w/level.dat", "another world");
    // The start is over once what an earlier build left in the cache is gone.
    const fs::path signal = home / ".cache/brelvix_launcher/Gone_0";
    test_support::write_file(signal / "level.dat", "old");
    LauncherProcess p(home.path(), {});
    EXPECT_TRUE(p.wait_for_stderr("Removed what an earlier run left: " + signal.string())) << "no removal logged";
    p.send_signal(SIGINT);
    auto run = p.wait();
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(test_support::read_file(data / "instances/Pack/saves/w/level.dat"), "another world");
    if (listed) {
      EXPECT_EQ(test_support::read_file(folder / "saves/My World/level.dat"), "the player's world") << run.stderr_text;
      EXPECT_EQ(test_support::read_file(folder / "options.txt"), "the player's options");
    } else {
      EXPECT_FALSE(fs::exists(folder)) << run.stderr_text;
    }
  }
}

}  // namespace
