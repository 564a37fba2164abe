// An offline account added in the real window (the real binary against the
// demo instance server, xdotool clicking and typing) is stored and survives a
// restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/demo_server.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"

#ifdef BRELVIX_DEMO_SERVER_EXE

namespace {

using namespace std::chrono_literals;
using test_support::LauncherProcess;
using test_support::TempDir;
using test_support::eventually;

void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

TEST(OfflineAccountOnDisplay, AddedInTheRealWindowIsStoredAndSurvivesARestart) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  TempDir dir;
  // The server goes with the test, whatever way it ends.
  test_support::DemoServer server(dir / "demo.log");
  ASSERT_TRUE(server.ready()) << server.error();
  auto data = test_support::data_dir_for_home(dir.path());
  // The server offers two instances, so none is chosen on its own: the demo
  // instance is selected beforehand, with no account yet.
  test_support::write_file(data / "config.json", R"({"java_paths": {}, "assets_dir": null, "data_dir": null,
  "xmx": {}, "use_native_glfw": {}, "selected_instance_name": "Brelvix Demo", "lang": "English",
  "hide_launcher_after_launch": true, "auth_profiles": {}})");
  {
    LauncherProcess launcher(dir.path(), {});
    // The instance is offered, selected and its metadata read: the account row
    // then offers "Add offline account" (the demo instance needs one).
    ASSERT_TRUE(eventually([&] {
      return server.log().find("GET /versions/demo-1.0.json 200") != std::string::npos;
    })) << "the launcher never asked the demo server for the instance";
    // No window manager: the main window stands at the screen's corner, and
    // the nickname window opens at its first place, the top left. A busy
    // machine may draw the account row late, so the steps are tried again.
    bool stored = false;
    for (int attempt = 0; attempt < 4 && !stored; ++attempt) {
      std::this_thread::sleep_for(1s);
      xdotool("mousemove 335 215 click 1");  // "Add offline account"
      std::this_thread::sleep_for(700ms);
      xdotool("mousemove 198 45 click 1");   // the nickname field
      xdotool("key ctrl+a");
      xdotool("type --delay 20 Steve_1");
      std::this_thread::sleep_for(300ms);
      xdotool("mousemove 146 70 click 1");   // "Add account"
      stored = eventually([&] { return std::filesystem::exists(data / "auth_data.json"); }, 4s);
    }
    ASSERT_TRUE(stored) << "no account was stored";
    launcher.send_signal(SIGINT);
    EXPECT_EQ(launcher.wait().status, 0);
  }
  auto store = test_support::read_file(data / "auth_data.json");
  EXPECT_NE(store.find(R"({"offline":{"Steve_1":{"access_token":"Steve_1","refresh_token":null,)"), std::string::npos)
      << store;
  struct stat st {};
  ASSERT_EQ(::stat((data / "auth_data.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto config = test_support::read_file(data / "config.json");
  EXPECT_NE(config.find("\"Brelvix Demo\": {\n      \"auth_backend_id\": \"offline\",\n      \"username\": \"Steve_1\""),
            std::string::npos)
      << config;

  // A second start finds the account where it was.
  LauncherProcess again(dir.path(), {});
  std::this_thread::sleep_for(2s);
  again.send_signal(SIGINT);
  EXPECT_EQ(again.wait().status, 0);
  EXPECT_EQ(test_support::read_file(data / "auth_data.json"), store);
}

}  // namespace

#endif
