// The real main window under Xvfb, against a loopback instance server offering three instances.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/launcher_app.hpp"
#include "gui/window.hpp"
#include "runtime/runtime.hpp"
#include "support/app_script.hpp"
#include "support/app_services.hpp"
#include "support/digest.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace launcher::app;
using launcher::config::Config;
using launcher::gui::WindowContext;
using test_support::TempDir;
using test_support::TestServer;

namespace {

// The three instances; "Vanilla 1.20.1" has a real version document so its metadata is ready.
struct InstanceServer {
  TestServer server;
  InstanceServer() {
    auto doc = test_support::read_file(fs::path(BRELVIX_SOURCE_DIR) / "tests/shared/version/data/modern_1.20.1.json");
    server.on_get("/versions/1.20.1.json", test_support::Reply::json(doc));
    std::string manifest = R"({"versions":[)"
                           R"({"id":"1.20.1","name":"Vanilla 1.20.1","url":")" +
                           server.url("/versions/1.20.1.json") + R"(","sha1":")" + test_support::sha1(doc) +
                           R"("},{"id":"forge-47","name":"Forge Pack","url":")" + server.url("/missing.json") +
                           R"(","sha1":"0000000000000000000000000000000000000000"},)"
                           R"({"id":"fabric-0.15","name":"Fabric Pack","url":")" +
                           server.url("/missing.json") + R"(","sha1":"0000000000000000000000000000000000000000"}]})";
    server.on_get("/data/version_manifest.json", test_support::Reply::json(manifest));
  }
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

AppServices services_for(const InstanceServer& s, const TempDir& dir) {
  return test_support::app_services(s.server.url("/data/version_manifest.json"), dir / "temp");
}

#define SKIP_WITHOUT_DISPLAY() \
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display"

TEST(MainWindowOnDisplay, ScreenshotsInEnglishAndRussianWithAnInstanceSelected) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    InstanceServer s;
    TempDir dir;
    Config config;
    config.data_directory = dir / "data";
    config.selected_instance_name = "Vanilla 1.20.1";
    config.lang = lang;
    test_support::AppScriptRun run;
    auto result = test_support::run_app_script(
        run, [&](WindowContext context) { return LauncherApp::create(context, config, false, services_for(s, dir)); },
        {{lang == launcher::lang::Lang::English ? "main_window_en.png" : "main_window_ru.png", nullptr,
          [](LauncherApp& a) {
            return a.manifest_state.status == FetchStatus::Fetched && a.metadata_state.status == MetadataStatus::Ready;
          }}});
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(run.done) << "the instance list and metadata never became ready";
    ASSERT_EQ(run.shots.size(), 1u);
    EXPECT_EQ(run.shots[0].width, 670);
    EXPECT_EQ(run.shots[0].height, 450);
    EXPECT_TRUE(test_support::is_not_blank(run.shots[0]));
  }
}

TEST(MainWindowOnDisplay, IdleWindowDrawsNothingAndUsesNoCpu) {
  SKIP_WITHOUT_DISPLAY();
  InstanceServer s;
  TempDir dir;
  Config config;
  config.data_directory = dir / "data";
  config.selected_instance_name = "Vanilla 1.20.1";
  test_support::AppScriptRun run;
  int idle_frames = -1;
  double idle_cpu = -1;
  auto result = test_support::run_app_script(
      run, [&](WindowContext context) { return LauncherApp::create(context, config, false, services_for(s, dir)); },
      {{"", nullptr,
        [](LauncherApp& a) {
          // Everything started at creation has ended: nothing left to wake the window.
          return a.manifest_state.status == FetchStatus::Fetched && !a.manifest_state.task &&
                 a.metadata_state.status == MetadataStatus::Ready && !a.metadata_state.task &&
                 !a.java_state.check_java_task;
        }}},
      {.max_repaints = 1500}, [&] {
        // A late event of the window system on a busy machine may wake it once:
        // a few rounds, one of which must be quiet.
        for (int round = 0; round < 8 && idle_frames != 0; ++round) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          const int before = run.frames.load();
          const double cpu_before = cpu_seconds();
          std::this_thread::sleep_for(std::chrono::seconds(2));
          idle_frames = run.frames.load() - before;
          idle_cpu = cpu_seconds() - cpu_before;
        }
      });
  ASSERT_TRUE(result) << result.error().detailed();
  ASSERT_TRUE(run.done) << "the window's start-up work never ended";
  EXPECT_EQ(idle_frames, 0);
  // Two idle seconds cost next to nothing: no thread spins.
  EXPECT_LT(idle_cpu, 0.1);
}

}  // namespace
