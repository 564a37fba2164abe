// The real main window under Xvfb creating a Forge and a NeoForge instance
// against loopback fakes (version files, catalogs, a maven with installer
// jars built here), then deleting one of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/launcher_app.hpp"
#include "files.hpp"
#include "gui/window.hpp"
#include "support/fake_forge.hpp"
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

// One step of the script: its action runs once after a frame, then the step
// waits until `ready` has held for three frames and, when named, takes a
// screenshot.
struct Step {
  std::string screenshot;  // empty: none
  std::function<void(LauncherApp&)> action;
  std::function<bool(LauncherApp&)> ready;
  bool open_delete_list = false;  // and the delete window's instance list opened
};

class Script final : public launcher::gui::FrameHandler {
 public:
  Script(std::unique_ptr<LauncherApp> app, std::vector<Step> steps, std::vector<Image>& shots,
         std::atomic<bool>& done, std::atomic<bool>& stop)
      : app_(std::move(app)), steps_(std::move(steps)), shots_(shots), done_(done), stop_(stop) {}
  void frame() override {
    app_->frame();
    if (open_delete_list_) {
      // Opens the delete window's instance list as a click on it would.
      ImGui::Begin("Delete instance###delete_instance_window");
      ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, ImGui::GetID("##instance_to_delete")));
      ImGui::End();
      open_delete_list_ = false;
    }
  }
  void open_delete_list() { open_delete_list_ = true; }
  ImVec4 clear_color() const override { return app_->clear_color(); }
  void rendered() override {
    if (done_) return;
    auto& step = steps_[index_];
    if (!acted_) {
      if (step.action) step.action(*app_);
      if (step.open_delete_list) open_delete_list();
      acted_ = true;
      return;
    }
    ready_frames_ = step.ready(*app_) ? ready_frames_ + 1 : 0;
    if (ready_frames_ < 3) return;
    if (!step.screenshot.empty()) {
      shots_.push_back(launcher::gui::read_framebuffer());
      test_support::write_screenshot(shots_.back(), step.screenshot);
    }
    acted_ = false;
    ready_frames_ = 0;
    if (++index_ == steps_.size()) done_ = true;
  }
  bool wants_close() override { return stop_.load(); }
  std::size_t index() const { return index_; }

 private:
  std::unique_ptr<LauncherApp> app_;
  std::vector<Step> steps_;
  std::vector<Image>& shots_;
  std::atomic<bool>& done_;
  std::atomic<bool>& stop_;
  std::size_t index_ = 0;
  bool open_delete_list_ = false;
  bool acted_ = false;
  int ready_frames_ = 0;
};

bool has_instance(LauncherApp& app, const std::string& name) {
  for (const auto& i : app.instance_storage.instances) {
    if (i.version_info.get_name() == name) return true;
  }
  return false;
}

// The new-instance window opened with a name and a game version, as the
// window's own controls leave it; the loader is picked once the game
// version's catalog has come (its arrival resets the loader).
void choose(LauncherApp& app, const std::string& name) {
  auto& s = app.new_instance_state;
  s.new_instance_window_open = true;
  s.instance_name = name;
  s.game_version = "1.20.1";
  s.per_version_task = app.new_instance_actions().fetch_per_version(s.game_version);
  s.per_version_metadata.state = NewInstanceMetadataState<PerVersionMetadata>::Loading{};
}

void pick_loader(LauncherApp& app, const std::string& loader) {
  app.new_instance_state.loader = loader;
  app.new_instance_state.loader_version.clear();
}

bool per_version_loaded(LauncherApp& app) {
  return app.new_instance_state.per_version_metadata.loaded() != nullptr && !app.new_instance_state.per_version_task;
}

// What the Create button does.
void press_create(LauncherApp& app) {
  auto& s = app.new_instance_state;
  NewInstanceParams params{s.game_version, s.loader, s.loader_version, s.instance_name};
  s.create_task = app.new_instance_actions().create(std::move(params), s.all_versions_metadata.loaded()->version_manifest.versions);
}

// The selected instance's metadata and Java check have ended.
bool settled(LauncherApp& app) {
  return !app.new_instance_state.new_instance_window_open && !app.metadata_state.task &&
         !app.java_state.check_java_task;
}

bool chosen(LauncherApp& app) { return !app.new_instance_state.loader_version.empty(); }

TEST(NewInstanceCreationOnDisplay, ForgeAndNeoForgeInstancesCreatedThenOneDeleted) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  test_support::TestServer server;
  const std::string game = test_support::read_file(fs::path(BRELVIX_SOURCE_DIR) / "tests/shared/version/data/modern_1.20.1.json");
  shared::files::Sha1 h;
  h.update({reinterpret_cast<const unsigned char*>(game.data()), game.size()});
  server.on_get("/v1/packages/1.20.1.json", Reply::json(game));
  server.on_get("/instances.json", Reply::json(R"({"versions":[]})"));  // the instance server has none
  server.on_get("/mc/version_manifest_v2.json",
                Reply::json(R"({"versions":[{"id":"1.20.1","url":")" + server.url("/v1/packages/1.20.1.json") +
                            R"(","sha1":")" + h.hex_digest() + R"("}]})"));
  server.on_get("/f/net/minecraftforge/forge/maven-metadata.json", Reply::json(R"({"1.20.1":["1.20.1-47.1.0","1.20.1-47.2.0"]})"));
  server.on_get("/f/net/minecraftforge/forge/promotions_slim.json",
                Reply::json(R"({"promos":{"1.20.1-recommended":"47.2.0","1.20.1-latest":"47.2.0"}})"));
  server.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml",
                Reply::text("<m><versioning><versions><version>20.1.5</version></versions></versioning></m>"));
  server.on_get("/fabric/v2/versions/loader/1.20.1", Reply::json("[]"));
  test_support::serve_installer(server, "/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
                                test_support::fake_installer_jar(test_support::FakeInstallerMode::Normal, "1.20.1-forge-47.2.0"));
  test_support::serve_installer(server, "/n/releases/net/neoforged/neoforge/20.1.5/neoforge-20.1.5-installer.jar",
                                test_support::fake_installer_jar(test_support::FakeInstallerMode::Normal, "neoforge-20.1.5"));

  test_support::TempDir dir;
  launcher::config::Config config;
  config.data_directory = dir / "data";
  AppServices services;
  services.fetch.client = *shared::http::Client::create({});
  services.fetch.manifest_url = server.url("/instances.json");
  services.temp_dir = dir / "temp";
  fs::create_directories(services.temp_dir);
  services.opener = std::make_shared<NoOpener>();
  services.file_dialog = std::make_shared<NoDialog>();
  services.credentials = std::make_shared<shared::platform::MemoryCredentialStore>();
  services.check_java = [](const fs::path&, const std::string&) { return false; };
  services.catalogs.version_manifest_url = server.url("/mc/version_manifest_v2.json");
  services.catalogs.forge_files_url = server.url("/f");
  services.catalogs.neoforge_maven_url = server.url("/n");
  services.fabric_meta_url = server.url("/fabric");
  services.forge_maven_url = server.url("/forge");
  const char* path = std::getenv("PATH");
  services.java_context.search_path = path ? path : "";
  services.java_context.search_locations = {};
  services.java_download.metadata_url = test_support::refused_url("/java");
  services.java_download.temp_root = services.temp_dir;

  const std::string forge_name = "Forge 1.20.1";
  const std::string neoforge_name = "NeoForge 1.20.1";
  std::vector<Step> steps = {
      {"", [](LauncherApp& a) { a.new_instance_state.new_instance_window_open = true; },
       [](LauncherApp& a) { return a.new_instance_state.all_versions_metadata.loaded() != nullptr; }},
      {"", [&](LauncherApp& a) { choose(a, forge_name); }, per_version_loaded},
      {"new_instance_forge_chosen.png", [](LauncherApp& a) { pick_loader(a, "Forge"); }, chosen},
      {"new_instance_forge_creating.png", press_create,
       [](LauncherApp& a) { return a.new_instance_state.create_task.has_value(); }},
      {"", nullptr, [&](LauncherApp& a) { return has_instance(a, forge_name); }},
      {"new_instance_forge_created.png", [&](LauncherApp& a) { a.select_instance(forge_name); }, settled},
      {"", [&](LauncherApp& a) { choose(a, neoforge_name); }, per_version_loaded},
      {"new_instance_neoforge_chosen.png", [](LauncherApp& a) { pick_loader(a, "NeoForge"); }, chosen},
      {"", press_create, [&](LauncherApp& a) { return has_instance(a, neoforge_name); }},
      {"new_instance_neoforge_created.png", [&](LauncherApp& a) { a.select_instance(neoforge_name); }, settled},
      {"delete_instance_confirm.png",
       [&](LauncherApp& a) {
         a.new_instance_state.delete_window_open = true;
         a.new_instance_state.instance_to_delete = forge_name;
         a.new_instance_state.delete_confirmed = true;
       },
       [](LauncherApp&) { return true; }},
      // What the window's Delete button does.
      {"",
       [&](LauncherApp& a) {
         a.new_instance_state.instance_to_delete.clear();
         a.new_instance_state.delete_confirmed = false;
         a.config.selected_instance_name.reset();
         a.new_instance_state.delete_window_open = false;
         a.delete_instance(forge_name);
       },
       [&](LauncherApp& a) { return !has_instance(a, forge_name); }},
      // The delete window again: only the NeoForge instance is left to choose.
      {"instance_deleted.png", [](LauncherApp& a) { a.new_instance_state.delete_window_open = true; },
       [](LauncherApp&) { return true; }, true},
  };

  std::vector<Image> shots;
  std::atomic<bool> done{false}, stop{false};
  std::thread pump;
  fs::path launcher_dir;
  auto result = launcher::gui::run_window(
      {.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false}, [&](WindowContext context) {
        auto app = LauncherApp::create(context, config, false, std::move(services));
        EXPECT_TRUE(app);
        launcher_dir = (*app)->config.get_launcher_dir();
        pump = std::thread([&, context] {
          for (int i = 0; i < 6000 && !done; ++i) {
            context.request_repaint();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          stop = true;
          context.request_repaint();
        });
        return std::make_unique<Script>(std::move(*app), std::move(steps), shots, done, stop);
      });
  if (pump.joinable()) pump.join();
  ASSERT_TRUE(result) << result.error().detailed();
  ASSERT_TRUE(done) << "the script stopped after " << shots.size() << " screenshots";
  for (const auto& shot : shots) EXPECT_TRUE(test_support::is_not_blank(shot));
  // On disk: both loaders installed, the Forge instance gone from the list.
  EXPECT_TRUE(fs::exists(launcher_dir / ".forge/1.20.1-47.2.0/forge.lock"));
  EXPECT_TRUE(fs::exists(launcher_dir / ".neoforge/1.20.1-20.1.5/forge.lock"));
  EXPECT_TRUE(fs::exists(launcher_dir / "versions/neoforge-20.1.5/neoforge-20.1.5.json"));
  const auto list = test_support::read_file(launcher_dir / "local_instances.json");
  EXPECT_EQ(list.find("\"name\":\"" + forge_name + "\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"name\":\"" + neoforge_name + "\""), std::string::npos) << list;
}

}  // namespace
