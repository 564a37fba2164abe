// The real main window with the new-instance window open under Xvfb: the
// catalogs loading, offline and loaded, against loopback fakes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/launcher_app.hpp"
#include "gui/window.hpp"
#include "support/app_script.hpp"
#include "support/app_services.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace launcher::app;
using launcher::gui::WindowContext;
using test_support::Reply;

namespace {

using Catalog = NewInstanceMetadataState<AllVersionsMetadata>;

// Each case builds a whole launcher against its own catalog addresses, waits for that case's
// condition on the app's state, and then checks the one picture taken.
TEST(NewInstanceWindowOnDisplay, CatalogLoadingOfflineAndLoaded) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  // One server answers for every catalog. The path prefixes /mc, /f, /n and /stall tell the
  // services apart, so a case picks a behaviour just by picking a prefix.
  test_support::TestServer catalogs;
  catalogs.on_get("/mc/game/version_manifest_v2.json",
                  Reply::json(R"({"versions":[{"id":"1.21.1","url":"http://127.0.0.1:1/a.json","sha1":"0000000000000000000000000000000000000000"},)"
                              R"({"id":"1.20.1","url":"http://127.0.0.1:1/b.json","sha1":"0000000000000000000000000000000000000000"}]})"));
  catalogs.on_get("/f/net/minecraftforge/forge/maven-metadata.json", Reply::json(R"({"1.20.1":["1.20.1-47.2.0"]})"));
  catalogs.on_get("/f/net/minecraftforge/forge/promotions_slim.json", Reply::json(R"({"promos":{}})"));
  catalogs.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml",
                  Reply::text("<m><versioning><versions><version>21.1.5</version></versions></versioning></m>"));
  // Holds back the NeoForge answer alone, so that the catalog task is still running when the
  // loading case looks for it.
  catalogs.on_get("/stall/releases/net/neoforged/neoforge/maven-metadata.xml",
                  Reply::misbehave(test_support::Behaviour::DelayHead));
  // The server lives only inside this lambda, so nothing answers at the returned address once it
  // is used. Offline needs a failed connection; an error status from a live server would lead to
  // the Error state instead.
  const std::string closed = [] {
    test_support::TestServer gone;
    return gone.base_url();
  }();

  struct Case {
    std::string name;
    std::string manifest;
    std::string neoforge;
    // Asked about the running app; the case is reached once this returns true.
    std::function<bool(LauncherApp&)> ready;
  };
  // The loading case looks for a task, the other two for what the task left behind: the Offline
  // alternative, or metadata that loaded() returns as a non-null pointer.
  const std::vector<Case> cases = {
      {"new_instance_loading.png", catalogs.url("/mc/game/version_manifest_v2.json"), catalogs.url("/stall"),
       [](LauncherApp& a) { return a.new_instance_state.all_versions_task.has_value(); }},
      {"new_instance_offline.png", closed + "/mc/game/version_manifest_v2.json", closed,
       [](LauncherApp& a) { return std::holds_alternative<Catalog::Offline>(a.new_instance_state.all_versions_metadata.state); }},
      {"new_instance_loaded.png", catalogs.url("/mc/game/version_manifest_v2.json"), catalogs.url("/n"),
       [](LauncherApp& a) { return a.new_instance_state.all_versions_metadata.loaded() != nullptr; }},
  };
  // Directory, config and services are made anew for each case, so no file or cached catalog of
  // one case can decide the next.
  for (const auto& c : cases) {
    test_support::TempDir dir;
    launcher::config::Config config;
    config.data_directory = dir / "data";
    AppServices services = test_support::app_services(catalogs.url("/no_instances.json"), dir / "temp");
    services.catalogs.version_manifest_url = c.manifest;
    // Forge has no field in Case and follows the manifest: the offline case's manifest starts with
    // the closed address, so Forge goes there too, while the other two cases use /f.
    services.catalogs.forge_files_url = c.manifest.starts_with(closed) ? closed : catalogs.url("/f");
    services.catalogs.neoforge_maven_url = c.neoforge;
    test_support::AppScriptRun run;
    auto result = test_support::run_app_script(
        run,
        [&](WindowContext context) {
          // The services are moved out of the loop's variable, so this callback can build only one
          // app per iteration.
          auto app = LauncherApp::create(context, config, false, std::move(services));
          // The state is touched only if creation succeeded; a failed result is handed back as it
          // is.
          if (app) {
            (*app)->new_instance_state.new_instance_window_open = true;
            (*app)->new_instance_state.instance_name = "My instance";
          }
          return app;
        },
        {{c.name, nullptr, c.ready}});
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(run.done) << c.name << ": the state was never reached";
    // Must be an ASSERT: the next line indexes the first shot, which would be out of range on an
    // empty list.
    ASSERT_EQ(run.shots.size(), 1u);
    EXPECT_TRUE(test_support::is_not_blank(run.shots[0]));
  }
}

// A name the launcher keeps for a folder of its own below instances/ is
// refused as an invalid name, in either language, with no Create button.
TEST(NewInstanceWindowOnDisplay, ANameOfAFolderOfTheLaunchersIsRefused) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test_support::TestServer catalogs;
  catalogs.on_get("/mc/game/version_manifest_v2.json",
                  Reply::json(R"({"versions":[{"id":"1.20.1","url":"http://127.0.0.1:1/b.json","sha1":"0000000000000000000000000000000000000000"}]})"));
  catalogs.on_get("/f/net/minecraftforge/forge/maven-metadata.json", Reply::json(R"({"1.20.1":["1.20.1-47.2.0"]})"));
  catalogs.on_get("/f/net/minecraftforge/forge/promotions_slim.json", Reply::json(R"({"promos":{}})"));
  catalogs.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml",
                  Reply::text("<m><versioning><versions><version>21.1.5</version></versions></versioning></m>"));
  // Runs in both languages because the refusal and the button are looked up by their translated
  // text.
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    const bool english = lang == launcher::lang::Lang::English;
    test_support::TempDir dir;
    launcher::config::Config config;
    config.data_directory = dir / "data";
    config.lang = lang;
    AppServices services = test_support::app_services(catalogs.url("/no_instances.json"), dir / "temp");
    services.catalogs.version_manifest_url = catalogs.url("/mc/game/version_manifest_v2.json");
    services.catalogs.forge_files_url = catalogs.url("/f");
    services.catalogs.neoforge_maven_url = catalogs.url("/n");
    test_support::AppScriptRun run;
    auto result = test_support::run_app_script(
        run,
        [&](WindowContext context) {
          auto app = LauncherApp::create(context, config, false, std::move(services));
          if (app) {
            // Everything but the name is made ready for creation: game version, loader and
            // per-version data. Otherwise the missing Create button could be explained by an
            // unfinished choice rather than by the refused name.
            auto& state = (*app)->new_instance_state;
            state.new_instance_window_open = true;
            state.instance_name = ".deleted_instances";
            state.game_version = "1.20.1";
            state.loader = "Vanilla";
            // Empty metadata is enough here, since Vanilla needs no loader build from it.
            state.per_version_metadata.state = NewInstanceMetadataState<PerVersionMetadata>::Loaded{PerVersionMetadata{}};
          }
          return app;
        },
        {{english ? "new_instance_launcher_folder_name.png" : "new_instance_launcher_folder_name_ru.png", nullptr,
          [](LauncherApp& a) { return a.new_instance_state.all_versions_metadata.loaded() != nullptr; }}});
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(run.done) << "the state was never reached";
    // The script has one step, so one drawn frame is recorded; the checks below index it.
    ASSERT_EQ(run.drawn.size(), 1u);
    // The expected words come from the same message type the launcher translates, so rewording it
    // does not break this test.
    const auto refusal = launcher::lang::LangMessage::InvalidInstanceName{}.to_string(lang);
    EXPECT_EQ(run.drawn[0].find(refusal).size(), 1u) << run.drawn[0].describe();
    EXPECT_TRUE(run.drawn[0].find(launcher::lang::LangMessage::CreateInstance{}.to_string(lang)).empty())
        << run.drawn[0].describe();
  }
}

}  // namespace
