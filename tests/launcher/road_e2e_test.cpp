// The whole road with the real binary against the demo instance server: a
// first start with --launch and a prepared configuration and account store
// fetches the list and metadata, syncs every file, finds Java 17, starts the
// game, and ends with status 0 after the game's clean exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/process.hpp"
#include "config/build_config.hpp"
#include "support/demo_server.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"

#ifdef BRELVIX_DEMO_SERVER_EXE

namespace {

using namespace std::chrono_literals;

TEST(RoadOnDisplay, FirstStartWithLaunchSyncsStartsTheGameAndEndsWithIt) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test_support::TempDir dir;
  auto server = shared::platform::spawn({.program = BRELVIX_DEMO_SERVER_EXE,
                                         .stdout_to = shared::platform::Stream::File,
                                         .stderr_to = shared::platform::Stream::File,
                                         .output_file = dir / "demo.log"});
  ASSERT_TRUE(server) << server.error().detailed();
  struct Stop {
    shared::platform::ChildProcess& child;
    ~Stop() {
      (void)child.kill();
      (void)child.wait();
    }
  } stop{*server};
  // The launcher's first request must find it listening, or it starts offline.
  ASSERT_TRUE(test_support::wait_until_listening(
      static_cast<std::uint16_t>(std::stoi(std::string(launcher::build_config::demo_port)))));

  auto data = test_support::data_dir_for_home(dir.path());
  test_support::write_file(data / "config.json", R"({
  "java_paths": {},
  "assets_dir": null,
  "data_dir": null,
  "xmx": {},
  "use_native_glfw": {},
  "selected_instance_name": "Brelvix Demo",
  "lang": "English",
  "hide_launcher_after_launch": true,
  "auth_profiles": {"Brelvix Demo": {"auth_backend_id": "offline", "username": "Steve"}}
})");
  test_support::write_file(data / "auth_data.json",
                           R"({"offline":{"Steve":{"access_token":"Steve","refresh_token":null,)"
                           R"("user_info":{"uuid":"e9df5bd1-28bb-31c6-8eb0-4ad41f47d874","username":"Steve"}}}})");

  test_support::LauncherProcess launcher(dir.path(), {"--launch"});
  auto run = launcher.wait(90s);
  EXPECT_EQ(run.status, 0) << run.stderr_text;

  auto game_log = test_support::read_file(data / "logs/latest_minecraft_launch.log");
  EXPECT_NE(game_log.find("Brelvix demo game: Steve is playing"), std::string::npos) << game_log;
  EXPECT_NE(game_log.find("--uuid e9df5bd128bb31c68eb04ad41f47d874"), std::string::npos) << game_log;
  EXPECT_NE(game_log.find("Working directory: " + (data / "instances/Brelvix Demo").string()), std::string::npos)
      << game_log;
  // Every file of the instance is in place, with the client jar last on the class path.
  for (const char* file : {"versions/demo-1.0/demo-1.0.jar", "libraries/dev/brelvix/demo-lib-a/1.0/demo-lib-a-1.0.jar",
                           "libraries/dev/brelvix/demo-lib-b/1.0/demo-lib-b-1.0.jar",
                           "instances/Brelvix Demo/config/demo.properties", "assets/indexes/demo.json"}) {
    EXPECT_TRUE(std::filesystem::exists(data / file)) << file;
  }
  EXPECT_NE(game_log.find("versions/demo-1.0/demo-1.0.jar\n"), std::string::npos) << game_log;
  EXPECT_NE(test_support::read_file(data / "local_instances.json").find("UpToDate"), std::string::npos);
}

}  // namespace

#endif
