// The real main window under Xvfb creating a Forge and a NeoForge instance
// against loopback fakes (version files, catalogs, a maven with installer
// jars built here), then deleting one of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>

#include "app/launcher_app.hpp"
#include "gui/window.hpp"
#include "lang.hpp"
#include "shared/loader_generator/fixtures.hpp"
#include "shared/loader_generator/real_forge_catalog.hpp"
#include "support/app_script.hpp"
#include "support/app_services.hpp"
#include "support/digest.hpp"
#include "support/fake_forge.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace launcher::app;
using launcher::gui::WindowContext;
using test_support::Reply;

namespace {

// Opens the delete window's instance list as a click on it would.
void open_delete_list() {
  ImGui::Begin("Delete instance###delete_instance_window");
  ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, ImGui::GetID("##instance_to_delete")));
  ImGui::End();
}

bool has_instance(LauncherApp& app, const std::string& name) {
  for (const auto& i : app.instance_storage.instances) {
    if (i.version_info.get_name() == name) return true;
  }
  return false;
}

// The new-instance window opened with a name and a game version, as the
// window's own controls leave it; the loader is picked once the game
// version's catalog has come (its arrival resets the loader).
void choose(LauncherApp& app, const std::string& name, const std::string& game_version = "1.20.1") {
  auto& s = app.new_instance_state;
  s.new_instance_window_open = true;
  // The name field took the keyboard when the window opened, and a field
  // being edited keeps its own text: it is left first, as a click elsewhere would.
  ImGui::ClearActiveID();
  s.instance_name = name;
  s.game_version = game_version;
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
  s.create_params = NewInstanceParams{s.game_version, s.loader, s.loader_version, s.instance_name};
  s.create_task = app.new_instance_actions().create(s.create_params, s.all_versions_metadata.loaded()->version_manifest.versions);
}

// The selected instance's metadata and Java check have ended.
bool settled(LauncherApp& app) {
  return !app.new_instance_state.new_instance_window_open && !app.metadata_state.task &&
         !app.java_state.check_java_task;
}

bool chosen(LauncherApp& app) { return !app.new_instance_state.loader_version.empty(); }

// Runs the main window through `steps`; the launcher folder it used.
shared::Result<fs::path> run_window(test_support::AppScriptRun& run, const launcher::config::Config& config,
                                    AppServices services, std::vector<test_support::AppStep> steps) {
  fs::path launcher_dir;
  auto result = test_support::run_app_script(
      run,
      [&](WindowContext context) {
        auto app = LauncherApp::create(context, config, false, std::move(services));
        if (app) launcher_dir = (*app)->config.get_launcher_dir();
        return app;
      },
      std::move(steps), {.max_repaints = 6000});
  if (!result) return shared::fail(std::move(result.error()));
  return launcher_dir;
}

// The services of a launcher whose instance server, catalogs and maven are
// the loopback server's paths below, with the Java runtimes of this machine.
AppServices loopback_services(test_support::TestServer& server, const test_support::TempDir& dir) {
  AppServices services = test_support::app_services(server.url("/instances.json"), dir / "temp");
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
  return services;
}

TEST(NewInstanceCreationOnDisplay, ForgeAndNeoForgeInstancesCreatedThenOneDeleted) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  test_support::TestServer server;
  const std::string game = test_support::read_file(fs::path(BRELVIX_SOURCE_DIR) / "tests/shared/version/data/modern_1.20.1.json");
  server.on_get("/v1/packages/1.20.1.json", Reply::json(game));
  server.on_get("/instances.json", Reply::json(R"({"versions":[]})"));  // the instance server has none
  server.on_get("/mc/version_manifest_v2.json",
                Reply::json(R"({"versions":[{"id":"1.20.1","url":")" + server.url("/v1/packages/1.20.1.json") +
                            R"(","sha1":")" + test_support::sha1(game) + R"("}]})"));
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
  AppServices services = loopback_services(server, dir);

  const std::string forge_name = "Forge 1.20.1";
  const std::string neoforge_name = "NeoForge 1.20.1";
  std::vector<test_support::AppStep> steps = {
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
       [](LauncherApp&) { return true; }, open_delete_list},
  };

  test_support::AppScriptRun run;
  auto launcher_dir = run_window(run, config, std::move(services), std::move(steps));
  ASSERT_TRUE(launcher_dir) << launcher_dir.error().detailed();
  ASSERT_TRUE(run.done) << "the script stopped after " << run.shots.size() << " screenshots";
  for (const auto& shot : run.shots) EXPECT_TRUE(test_support::is_not_blank(shot));
  // On disk: both loaders installed, the Forge instance gone from the list.
  EXPECT_TRUE(fs::exists(*launcher_dir / ".forge/1.20.1-47.2.0/forge.lock"));
  EXPECT_TRUE(fs::exists(*launcher_dir / ".neoforge/1.20.1-20.1.5/forge.lock"));
  EXPECT_TRUE(fs::exists(*launcher_dir / "versions/neoforge-20.1.5/neoforge-20.1.5.json"));
  const auto list = test_support::read_file(*launcher_dir / "local_instances.json");
  EXPECT_EQ(list.find("\"name\":\"" + forge_name + "\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"name\":\"" + neoforge_name + "\""), std::string::npos) << list;
}

// Opens the new-instance window's loader list as a click on it would.
void open_loader_list() {
  ImGui::Begin("###new_instance_window");
  ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, ImGui::GetID("##loader")));
  ImGui::End();
}

// Forge as the real public catalog lists it (its maven-metadata.json and
// promotions_slim.json). 1.7.2 offers no Forge: none of its builds can be
// played. For 1.10 the promotion names 12.18.0.2000, which the list only has
// as "1.10-12.18.0.2000-1.10.0": the window pre-fills that row and the
// instance is created from it, by an installer whose profile is laid out
// as that build's real one. A build whose installer is missing is named as
// not found, and one whose installer's profile says its document stands
// alone as too old, in English and in Russian.
TEST(NewInstanceCreationOnDisplay, AForge110InstanceFromThePrefilledBuild) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  test_support::TestServer server;
  const std::string game = generator_test::old_game_document("1.10", "1.10", server);
  server.on_get("/v1/packages/1.10.json", Reply::json(game));
  server.on_get("/instances.json", Reply::json(R"({"versions":[]})"));
  server.on_get("/mc/version_manifest_v2.json",
                Reply::json(R"({"versions":[{"id":"1.10","url":")" + server.url("/v1/packages/1.10.json") +
                            R"(","sha1":")" + test_support::sha1(game) + R"("},{"id":"1.7.2","url":")" +
                            server.url("/v1/packages/1.7.2.json") + R"(","sha1":")" + test_support::sha1("1.7.2") +
                            R"("}]})"));
  server.on_get("/f/net/minecraftforge/forge/maven-metadata.json", Reply::json(generator_test::real_forge_maven_metadata()));
  server.on_get("/f/net/minecraftforge/forge/promotions_slim.json", Reply::json(generator_test::real_forge_promotions()));
  server.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml",
                Reply::text("<m><versioning><versions><version>20.1.5</version></versions></versioning></m>"));
  server.on_get("/fabric/v2/versions/loader/1.10", Reply::json("[]"));
  server.on_get("/fabric/v2/versions/loader/1.7.2", Reply::json("[]"));
  const std::string build = "1.10-12.18.0.2000-1.10.0";
  test_support::serve_installer(
      server, "/forge/net/minecraftforge/forge/" + build + "/forge-" + build + "-installer.jar",
      test_support::fake_installer_jar(test_support::FakeInstallerMode::Old, "1.10-forge1.10-12.18.0.2000-1.10.0", "1.10",
                                       generator_test::install_profile_1_10_2000()));
  // 12.18.0.1999-1.10.0's installer is missing (404). 12.18.0.1998-1.10.0's
  // is made here with a profile whose document stands alone (no real 1.10
  // installer has one): refused before it runs.
  const std::string older = "1.10-12.18.0.1998-1.10.0";
  const std::string standalone = generator_test::legacy_install_profile(
      "1.10", "12.18.0.1998-1.10.0", "1.10-forge1.10-12.18.0.1998-1.10.0",
      R"("minecraftArguments":")" + std::string(generator_test::ARGUMENTS_1_10_FORGE) + R"(","assets":"1.10",)");
  test_support::serve_installer(
      server, "/forge/net/minecraftforge/forge/" + older + "/forge-" + older + "-installer.jar",
      test_support::fake_installer_jar(test_support::FakeInstallerMode::Normal, "1.10-forge1.10-12.18.0.1998-1.10.0",
                                       "1.10", standalone));

  test_support::TempDir dir;
  launcher::config::Config config;
  config.data_directory = dir / "data";
  AppServices services = loopback_services(server, dir);
  generator_test::java8_stand_in(dir / "java8");  // 1.10 names Java 8
  services.java_context.search_path = (dir / "java8").string() + ":" + services.java_context.search_path;

  using launcher::lang::Lang;
  using launcher::lang::LangMessage;
  const std::string name = "Forge 1.10";
  std::string prefilled;
  auto refused_as = [](CreateStatus status) {
    return [status](LauncherApp& a) {
      return !a.new_instance_state.create_task && a.new_instance_state.create_status == status;
    };
  };
  auto in_russian = [](LauncherApp& a) { a.config.lang = Lang::Russian; };
  auto in_english = [](LauncherApp& a) { a.config.lang = Lang::English; };
  std::vector<test_support::AppStep> steps = {
      {"", [](LauncherApp& a) { a.new_instance_state.new_instance_window_open = true; },
       [](LauncherApp& a) { return a.new_instance_state.all_versions_metadata.loaded() != nullptr; }},
      {"", [&](LauncherApp& a) { choose(a, "Pack 1.7.2", "1.7.2"); }, per_version_loaded},
      {"new_instance_forge_1.7.2_none.png", nullptr, [](LauncherApp&) { return true; }, open_loader_list},
      {"", [&](LauncherApp& a) { choose(a, name, "1.10"); }, per_version_loaded},
      {"new_instance_forge_1.10_chosen.png", [](LauncherApp& a) { pick_loader(a, "Forge"); }, chosen},
      {"",
       [&](LauncherApp& a) {
         prefilled = a.new_instance_state.loader_version;
         press_create(a);
       },
       [&](LauncherApp& a) { return has_instance(a, name); }},
      {"", [&](LauncherApp& a) { choose(a, "Forge 1.10 missing", "1.10"); }, per_version_loaded},
      {"",
       [](LauncherApp& a) {
         pick_loader(a, "Forge");
         a.new_instance_state.loader_version = "12.18.0.1999-1.10.0";
       },
       chosen},
      {"new_instance_forge_not_found.png", press_create, refused_as(CreateStatus::NotFound)},
      {"new_instance_forge_not_found_ru.png", in_russian, [](LauncherApp&) { return true; }},
      {"", in_english, [](LauncherApp&) { return true; }},
      {"", [&](LauncherApp& a) { choose(a, "Forge 1.10 older", "1.10"); }, per_version_loaded},
      {"",
       [](LauncherApp& a) {
         pick_loader(a, "Forge");
         a.new_instance_state.loader_version = "12.18.0.1998-1.10.0";
       },
       chosen},
      {"new_instance_forge_too_old.png", press_create, refused_as(CreateStatus::TooOld)},
      {"new_instance_forge_too_old_ru.png", in_russian, [](LauncherApp&) { return true; }},
  };

  test_support::AppScriptRun run;
  auto launcher_dir = run_window(run, config, std::move(services), std::move(steps));
  ASSERT_TRUE(launcher_dir) << launcher_dir.error().detailed();
  ASSERT_TRUE(run.done) << "the script stopped after " << run.shots.size() << " screenshots";
  ASSERT_EQ(run.drawn.size(), 6u);
  // 1.7.2's loader list: Vanilla alone.
  EXPECT_FALSE(run.drawn[0].find("Vanilla").empty()) << run.drawn[0].describe();
  EXPECT_TRUE(run.drawn[0].find("Forge").empty()) << run.drawn[0].describe();
  EXPECT_EQ(prefilled, "12.18.0.2000-1.10.0");
  const struct {
    std::size_t shot;
    std::string text;
  } messages[] = {
      {2, "Forge 12.18.0.1999-1.10.0 for 1.10 was not found on the loader's server"},
      {3, "Сборка Forge 12.18.0.1999-1.10.0 для 1.10 не найдена на сервере лоадера"},
      {4, "Forge 12.18.0.1998-1.10.0 for 1.10 is too old for this launcher"},
      {5, "Сборка Forge 12.18.0.1998-1.10.0 для 1.10 слишком старая для этого лаунчера"},
  };
  for (const auto& m : messages) {
    EXPECT_FALSE(run.drawn[m.shot].find(m.text).empty()) << m.text << "\n" << run.drawn[m.shot].describe();
    for (Lang lang : {Lang::English, Lang::Russian}) {
      EXPECT_TRUE(run.drawn[m.shot].find(LangMessage::InstanceGenerateError{}.to_string(lang)).empty())
          << run.drawn[m.shot].describe();
    }
  }
  EXPECT_TRUE(fs::exists(*launcher_dir / (".forge/" + build + "/forge.lock")));
  const std::string entry = test_support::read_file(*launcher_dir / "local_instances.json");
  EXPECT_NE(entry.find("\"id\":\"1.10-forge1.10-12.18.0.2000-1.10.0\""), std::string::npos) << entry;
  EXPECT_FALSE(fs::exists(*launcher_dir / (".forge/" + older + "/runs.txt")));  // the installer never ran
  EXPECT_EQ(entry.find("Forge 1.10 older"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("Forge 1.10 missing"), std::string::npos) << entry;
}

}  // namespace
