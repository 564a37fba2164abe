// The real main window with the new-instance window open under Xvfb: the
// catalogs loading, offline and loaded, against loopback fakes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/launcher_app.hpp"
#include "gui/window.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace launcher::app;
using launcher::gui::Image;
using launcher::gui::WindowContext;
using test_support::Reply;

namespace {

struct NoDialog final : shared::platform::FileDialog {
  std::optional<fs::path> pick_file(const std::string&) override { return std::nullopt; }
};
struct NoOpener final : shared::platform::Opener {
  void open(const std::string&) override {}
};

class Recorder final : public launcher::gui::FrameHandler {
 public:
  Recorder(std::unique_ptr<LauncherApp> app, std::function<bool(LauncherApp&)> ready, Image& shot,
           std::atomic<bool>& taken, std::atomic<bool>& stop)
      : app_(std::move(app)), ready_(std::move(ready)), shot_(shot), taken_(taken), stop_(stop) {}
  void frame() override { app_->frame(); }
  ImVec4 clear_color() const override { return app_->clear_color(); }
  void rendered() override {
    if (!taken_ && ready_(*app_) && ++ready_frames_ >= 3) {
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
};

using Catalog = NewInstanceMetadataState<AllVersionsMetadata>;

TEST(NewInstanceWindowOnDisplay, CatalogLoadingOfflineAndLoaded) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test_support::TestServer catalogs;
  catalogs.on_get("/mc/game/version_manifest_v2.json",
                  Reply::json(R"({"versions":[{"id":"1.21.1","url":"http://127.0.0.1:1/a.json","sha1":"0000000000000000000000000000000000000000"},)"
                              R"({"id":"1.20.1","url":"http://127.0.0.1:1/b.json","sha1":"0000000000000000000000000000000000000000"}]})"));
  catalogs.on_get("/f/net/minecraftforge/forge/maven-metadata.json", Reply::json(R"({"1.20.1":["1.20.1-47.2.0"]})"));
  catalogs.on_get("/f/net/minecraftforge/forge/promotions_slim.json", Reply::json(R"({"promos":{}})"));
  catalogs.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml",
                  Reply::text("<m><versioning><versions><version>21.1.5</version></versions></versioning></m>"));
  catalogs.on_get("/stall/releases/net/neoforged/neoforge/maven-metadata.xml",
                  Reply::misbehave(test_support::Behaviour::DelayHead));
  const std::string closed = [] {
    test_support::TestServer gone;
    return gone.base_url();
  }();

  struct Case {
    std::string name;
    std::string manifest;
    std::string neoforge;
    std::function<bool(LauncherApp&)> ready;
  };
  const std::vector<Case> cases = {
      {"new_instance_loading.png", catalogs.url("/mc/game/version_manifest_v2.json"), catalogs.url("/stall"),
       [](LauncherApp& a) { return a.new_instance_state.all_versions_task.has_value(); }},
      {"new_instance_offline.png", closed + "/mc/game/version_manifest_v2.json", closed,
       [](LauncherApp& a) { return std::holds_alternative<Catalog::Offline>(a.new_instance_state.all_versions_metadata.state); }},
      {"new_instance_loaded.png", catalogs.url("/mc/game/version_manifest_v2.json"), catalogs.url("/n"),
       [](LauncherApp& a) { return a.new_instance_state.all_versions_metadata.loaded() != nullptr; }},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    launcher::config::Config config;
    config.data_directory = dir / "data";
    AppServices services;
    services.fetch.client = *shared::http::Client::create({});
    services.fetch.manifest_url = catalogs.url("/no_instances.json");
    services.temp_dir = dir / "temp";
    fs::create_directories(services.temp_dir);
    services.opener = std::make_shared<NoOpener>();
    services.file_dialog = std::make_shared<NoDialog>();
    services.credentials = std::make_shared<shared::platform::MemoryCredentialStore>();
    services.check_java = [](const fs::path&, const std::string&) { return false; };
    services.catalogs.version_manifest_url = c.manifest;
    services.catalogs.forge_files_url = c.manifest.starts_with(closed) ? closed : catalogs.url("/f");
    services.catalogs.neoforge_maven_url = c.neoforge;
    Image shot;
    std::atomic<bool> taken{false}, stop{false};
    std::thread pump;
    auto result = launcher::gui::run_window(
        {.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false}, [&](WindowContext context) {
          auto app = LauncherApp::create(context, config, false, std::move(services));
          EXPECT_TRUE(app);
          (*app)->new_instance_state.new_instance_window_open = true;
          (*app)->new_instance_state.instance_name = "My instance";
          pump = std::thread([&, context] {
            for (int i = 0; i < 1000 && !taken; ++i) {
              context.request_repaint();
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stop = true;
            context.request_repaint();
          });
          return std::make_unique<Recorder>(std::move(*app), c.ready, shot, taken, stop);
        });
    if (pump.joinable()) pump.join();
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(taken) << c.name << ": the state was never reached";
    EXPECT_TRUE(test_support::is_not_blank(shot));
    test_support::write_screenshot(shot, c.name);
  }
}

}  // namespace
