// The real main window under Xvfb, against a loopback instance server offering three instances.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/launcher_app.hpp"
#include "files.hpp"
#include "gui/window.hpp"
#include "runtime/runtime.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace launcher::app;
using launcher::config::Config;
using launcher::gui::Image;
using launcher::gui::WindowContext;
using test_support::TempDir;
using test_support::TestServer;

namespace {

struct NoDialog final : shared::platform::FileDialog {
  std::optional<fs::path> pick_file(const std::string&) override { return std::nullopt; }
};
struct NoOpener final : shared::platform::Opener {
  void open(const std::string&) override {}
};

// The three instances; "Vanilla 1.20.1" has a real version document so its metadata is ready.
struct InstanceServer {
  TestServer server;
  InstanceServer() {
    auto doc = test_support::read_file(fs::path(BRELVIX_SOURCE_DIR) / "tests/shared/version/data/modern_1.20.1.json");
    shared::files::Sha1 sha;
    sha.update(std::span(reinterpret_cast<const unsigned char*>(doc.data()), doc.size()));
    server.on_get("/versions/1.20.1.json", test_support::Reply::json(doc));
    std::string manifest = R"({"versions":[)"
                           R"({"id":"1.20.1","name":"Vanilla 1.20.1","url":")" +
                           server.url("/versions/1.20.1.json") + R"(","sha1":")" + sha.hex_digest() +
                           R"("},{"id":"forge-47","name":"Forge Pack","url":")" + server.url("/missing.json") +
                           R"(","sha1":"0000000000000000000000000000000000000000"},)"
                           R"({"id":"fabric-0.15","name":"Fabric Pack","url":")" +
                           server.url("/missing.json") + R"(","sha1":"0000000000000000000000000000000000000000"}]})";
    server.on_get("/data/version_manifest.json", test_support::Reply::json(manifest));
  }
};

// Draws the real main window and takes one picture once `ready` holds.
class Recorder final : public launcher::gui::FrameHandler {
 public:
  Recorder(std::unique_ptr<LauncherApp> app, std::function<bool(LauncherApp&)> ready, Image& shot,
           std::atomic<bool>& taken, std::atomic<bool>& stop)
      : app_(std::move(app)), ready_(std::move(ready)), shot_(shot), taken_(taken), stop_(stop) {}
  void frame() override {
    app_->frame();
    ++frames;
  }
  ImVec4 clear_color() const override { return app_->clear_color(); }
  void rendered() override {
    if (!taken_ && ready_(*app_) && ++ready_frames_ >= 3) {  // a few frames to settle the layout
      shot_ = launcher::gui::read_framebuffer();
      taken_ = true;
    }
  }
  bool wants_close() override { return stop_.load(); }

 private:
  std::unique_ptr<LauncherApp> app_;
  std::function<bool(LauncherApp&)> ready_;
  Image& shot_;
  std::atomic<bool>& taken_;
  std::atomic<bool>& stop_;
  int ready_frames_ = 0;

 public:
  std::atomic<int> frames{0};
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

AppServices services_for(const InstanceServer& s, const TempDir& dir) {
  AppServices services;
  services.fetch.client = *shared::http::Client::create({});
  services.fetch.manifest_url = s.server.url("/data/version_manifest.json");
  services.temp_dir = dir / "temp";
  fs::create_directories(services.temp_dir);
  services.opener = std::make_shared<NoOpener>();
  services.file_dialog = std::make_shared<NoDialog>();
  services.credentials = std::make_shared<shared::platform::MemoryCredentialStore>();
  services.check_java = [](const fs::path&, const std::string&) { return false; };
  return services;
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
    Image shot;
    std::atomic<bool> taken{false}, stop{false};
    std::thread pump;
    auto result = launcher::gui::run_window(
        {.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false}, [&](WindowContext context) {
          auto app = LauncherApp::create(context, config, false, services_for(s, dir));
          EXPECT_TRUE(app);
          pump = std::thread([&, context] {
            for (int i = 0; i < 1000 && !taken; ++i) {
              context.request_repaint();
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stop = true;
            context.request_repaint();
          });
          return std::make_unique<Recorder>(
              std::move(*app),
              [](LauncherApp& a) {
                return a.manifest_state.status == FetchStatus::Fetched &&
                       a.metadata_state.status == MetadataStatus::Ready;
              },
              shot, taken, stop);
        });
    if (pump.joinable()) pump.join();
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(taken) << "the instance list and metadata never became ready";
    EXPECT_EQ(shot.width, 670);
    EXPECT_EQ(shot.height, 450);
    EXPECT_TRUE(test_support::is_not_blank(shot));
    test_support::write_screenshot(shot, lang == launcher::lang::Lang::English ? "main_window_en.png"
                                                                              : "main_window_ru.png");
  }
}

TEST(MainWindowOnDisplay, IdleWindowDrawsNothingAndUsesNoCpu) {
  SKIP_WITHOUT_DISPLAY();
  InstanceServer s;
  TempDir dir;
  Config config;
  config.data_directory = dir / "data";
  config.selected_instance_name = "Vanilla 1.20.1";
  Image shot;
  std::atomic<bool> taken{false}, stop{false};
  Recorder* recorder = nullptr;
  int idle_frames = -1;
  double idle_cpu = -1;
  std::thread pump;
  auto result = launcher::gui::run_window(
      {.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false}, [&](WindowContext context) {
        auto app = LauncherApp::create(context, config, false, services_for(s, dir));
        EXPECT_TRUE(app);
        auto r = std::make_unique<Recorder>(
            std::move(*app),
            [](LauncherApp& a) {
              // Everything started at creation has ended: nothing left to wake the window.
              return a.manifest_state.status == FetchStatus::Fetched && !a.manifest_state.task &&
                     a.metadata_state.status == MetadataStatus::Ready && !a.metadata_state.task &&
                     !a.java_state.check_java_task;
            },
            shot, taken, stop);
        recorder = r.get();
        pump = std::thread([&, context] {
          for (int i = 0; i < 1500 && !taken; ++i) {
            context.request_repaint();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          // A late event of the window system on a busy machine may wake it once:
          // a few rounds, one of which must be quiet.
          for (int round = 0; round < 8 && idle_frames != 0; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const int before = recorder->frames.load();
            const double cpu_before = cpu_seconds();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            idle_frames = recorder->frames.load() - before;
            idle_cpu = cpu_seconds() - cpu_before;
          }
          stop = true;
          context.request_repaint();
        });
        return r;
      });
  if (pump.joinable()) pump.join();
  ASSERT_TRUE(result) << result.error().detailed();
  ASSERT_TRUE(taken) << "the window's start-up work never ended";
  EXPECT_EQ(idle_frames, 0);
  // Two idle seconds cost next to nothing: no thread spins.
  EXPECT_LT(idle_cpu, 0.1);
}

}  // namespace
