// Frames of the real main window state, headless, against a loopback instance server.
#include "app/launcher_app.hpp"

#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "auth/offline.hpp"
#include "gui/frame.hpp"
#include "gui/glyphs.hpp"
#include "gui/symbols.hpp"
#include "launch/launch.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "shared/loader_generator/fixtures.hpp"
#include "support/app_services.hpp"
#include "support/desktop_stubs.hpp"
#include "support/fake_forge.hpp"
#include "support/digest.hpp"
#include "support/endless_task.hpp"
#include "support/headless_gui.hpp"
#include "support/log_records.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "json/json.hpp"
#include "version/asset_metadata.hpp"
#include "version/extra_version_metadata.hpp"
#include "version/instance_storage.hpp"
#include "version/version_manifest.hpp"
#include "version/version_metadata.hpp"

namespace fs = std::filesystem;
using namespace launcher::app;
using launcher::config::Config;
using test_support::HeadlessGui;
using test_support::RecordingOpener;
using test_support::TempDir;
using test_support::TestServer;

namespace {

std::string entry(const std::string& id) {
  return R"({"id":")" + id + R"(","url":"http://127.0.0.1:1/)" + id + R"(.json","sha1":"0000000000000000000000000000000000000000"})";
}

std::string manifest(std::initializer_list<std::string> ids) {
  std::string versions;
  for (const auto& id : ids) versions += (versions.empty() ? "" : ",") + entry(id);
  return R"({"versions":[)" + versions + "]}";
}

struct App {
  TempDir dir;
  TestServer server;
  HeadlessGui gui;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::unique_ptr<LauncherApp> app;

  explicit App(const std::string& manifest_body, std::function<void(Config&)> prepare = {},
               std::function<void(AppServices&)> serve = {}) {
    server.on_get("/data/version_manifest.json", test_support::Reply::json(manifest_body));
    start(prepare, serve);
  }
  App(int status, std::function<void(Config&)> prepare = {}) {
    server.on_status("/data/version_manifest.json", status);
    start(prepare);
  }
  App(TestServer::Handler list, std::function<void(Config&)> prepare = {}) {
    server.on("/data/version_manifest.json", std::move(list));
    start(prepare);
  }
  // Characters the bundled fonts lack come from `system_fonts` (none: drawn as their codes).
  App(std::shared_ptr<launcher::gui::SystemFonts> system_fonts, const std::string& manifest_body,
      std::function<void(Config&)> prepare = {})
      : gui({670, 450}, std::move(system_fonts)) {
    server.on_get("/data/version_manifest.json", test_support::Reply::json(manifest_body));
    start(prepare);
  }
  // Runs first when the test ends (opens what a handler of `server` waits for).
  std::function<void()> on_exit;
  ~App() {
    if (on_exit) on_exit();
  }

  void start(const std::function<void(Config&)>& prepare, const std::function<void(AppServices&)>& serve = {}) {
    Config config;
    config.data_directory = dir / "data";
    if (prepare) prepare(config);
    AppServices services = test_support::app_services(server.url("/data/version_manifest.json"), dir / "temp");
    services.opener = opener;
    if (serve) serve(services);
    auto made = LauncherApp::create(gui.context(), std::move(config), false, std::move(services));
    EXPECT_TRUE(made) << made.error().detailed();
    app = std::move(*made);
    gui.set_handler(*app);
  }

  // Frames until `done` holds (tasks end on the runtime's threads).
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      gui.frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string config_file() const { return test_support::read_file(dir / "data/config.json"); }
};

TEST(MainWindow, SingleOfferedInstanceIsSelectedAndSaved) {
  App a(manifest({"Only"}));
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  EXPECT_EQ(a.app->config.selected_instance_name, "Only");
  EXPECT_NE(a.config_file().find("\"selected_instance_name\": \"Only\""), std::string::npos);
  // Its metadata fetch started in the same frame.
  EXPECT_TRUE(a.app->metadata_state.task.has_value() || a.app->metadata_state.status != MetadataStatus::Getting);
}

TEST(MainWindow, TwoOfferedInstancesSelectNothingAndKeepASelection) {
  App two(manifest({"A", "B"}));
  ASSERT_TRUE(two.frames_until([&] { return two.app->manifest_state.status == FetchStatus::Fetched; }));
  EXPECT_FALSE(two.app->config.selected_instance_name);
  EXPECT_FALSE(fs::exists(two.dir / "data/config.json"));

  App kept(manifest({"Only"}), [](Config& c) { c.selected_instance_name = "Gone"; });
  ASSERT_TRUE(kept.frames_until([&] { return kept.app->manifest_state.status == FetchStatus::Fetched; }));
  EXPECT_EQ(kept.app->config.selected_instance_name, "Gone");
}

TEST(MainWindow, SelectorClosedTextTable) {
  HeadlessGui gui;  // a context for the style's text colour
  gui.set_draw([] {});
  gui.frame();
  using launcher::gui::Rgba;
  struct Case {
    std::optional<std::string> selection;
    FetchStatus status;
    bool dark;
    std::string text;
    Rgba color;
  };
  const Case cases[] = {
      {std::nullopt, FetchStatus::Fetching, true, "Select instance:", {255, 255, 224}},
      {std::nullopt, FetchStatus::Fetched, false, "Select instance:", {128, 128, 0}},
      {"Pack", FetchStatus::Fetching, true, "Pack (Fetching...)", {173, 216, 230}},
      {"Pack", FetchStatus::Fetching, false, "Pack (Fetching...)", {0, 128, 128}},
      {"Pack", FetchStatus::Offline, true, "Pack (Offline)", {255, 255, 0}},
      {"Pack", FetchStatus::Offline, false, "Pack (Offline)", {128, 128, 0}},
      {"Pack", FetchStatus::Error, true, "Pack (Error fetching)", {255, 0, 0}},
      {"Pack", FetchStatus::Error, false, "Pack (Error fetching)", {128, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = selector_closed_text(c.selection, c.status, launcher::lang::Lang::English, c.dark);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.color, c.color) << c.text;
  }
  auto fetched = selector_closed_text("Pack", FetchStatus::Fetched, launcher::lang::Lang::English, true);
  EXPECT_EQ(fetched.text, "Pack");
  ImVec4 text = ImGui::GetStyle().Colors[ImGuiCol_Text];
  EXPECT_EQ(fetched.color.r, static_cast<std::uint8_t>(text.x * 255 + 0.5f));
  EXPECT_EQ(selector_closed_text("Пак", FetchStatus::Offline, launcher::lang::Lang::Russian, true).text,
            "Пак (" + launcher::lang::LangMessage::Offline{}.to_string(launcher::lang::Lang::Russian) + ")");
}

// A name too long for the selector is shortened with an ellipsis, so that the
// state of the list in parentheses always shows whole on its face.
TEST(MainWindow, ALongSelectedNameIsShortenedSoTheListStateShows) {
  const std::string name = "A modpack with a rather long name, 1.20.1 (many mods, shaders and a map)";
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    App a(manifest({"Other", "Another"}), [&](Config& c) {
      c.selected_instance_name = name;
      c.lang = lang;
    });
    ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
    for (auto status : {FetchStatus::Fetching, FetchStatus::Offline, FetchStatus::Error}) {
      a.app->manifest_state.status = status;
      a.gui.frame();
      const std::string whole = selector_closed_text(name, status, lang, true).text;
      const std::string suffix = whole.substr(name.size());  // " (...)"
      // The instance row's gear: the selector's face ends left of its arrow, left of the gear.
      auto gears = a.gui.find_text("\xE2\x9A\x99");
      ASSERT_EQ(gears.size(), 2u) << a.gui.describe();
      const auto& gear = gears[0].min.y < gears[1].min.y ? gears[0] : gears[1];
      const float face_end = gear.min.x - ImGui::GetStyle().ItemSpacing.x - ImGui::GetFrameHeight();
      // Drawn texts are compared without their blanks (gaps between glyph runs).
      auto solid = [](std::string text) {
        std::erase(text, ' ');
        return text;
      };
      const test_support::DrawnText* face = nullptr;
      for (const auto& t : a.gui.drawn_texts()) {
        if (solid(t.text).ends_with(solid(suffix)) && t.min.y < gear.max.y && t.max.y > gear.min.y) face = &t;
      }
      ASSERT_NE(face, nullptr) << suffix << " in " << a.gui.describe();
      EXPECT_LE(face->max.x, face_end) << face->text;
      EXPECT_NE(face->text.find("\xE2\x80\xA6"), std::string::npos) << face->text;  // the ellipsis
      EXPECT_TRUE(solid(face->text).starts_with("Amodpack")) << face->text;
    }
  }
}

TEST(MainWindow, InstanceNamesLocalSortedThenServerOnly) {
  launcher::version::InstanceStorage storage;
  auto info = [](std::string id) {
    shared::version::version_manifest::VersionInfo v;
    v.id = std::move(id);
    return v;
  };
  storage.instances = {{info("beta"), {}}, {info("Alpha"), {}}, {info("beta"), {}}};
  storage.remote_versions = std::vector{info("zeta"), info("Alpha"), info("gamma")};
  auto names = instance_names(storage);
  EXPECT_EQ(names.local, (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(names.server_only, (std::vector<std::string>{"zeta", "gamma"}));
}

TEST(MainWindow, PickingAnInstanceSavesAndStartsItsMetadata) {
  App a(manifest({"A", "B"}));
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  a.gui.frame();
  auto closed = a.gui.find_text("Select instance:");
  ASSERT_FALSE(closed.empty()) << a.gui.describe();
  a.gui.click(closed[0].center());
  a.gui.frame();
  auto b = a.gui.find_text("B");
  ASSERT_FALSE(b.empty()) << a.gui.describe();
  EXPECT_TRUE(b.back().italic);  // server-only names are in italics
  a.gui.click(b.back().center());
  EXPECT_EQ(a.app->config.selected_instance_name, "B");
  EXPECT_NE(a.config_file().find("\"selected_instance_name\": \"B\""), std::string::npos);
  EXPECT_TRUE(a.app->metadata_state.task.has_value() || a.app->metadata_state.status != MetadataStatus::Getting);
  // Picking the same entry again writes nothing.
  std::filesystem::remove(a.dir / "data/config.json");
  a.app->select_instance("B");
  EXPECT_FALSE(fs::exists(a.dir / "data/config.json"));
}

TEST(MainWindow, RefreshStepsAndOfflineKeepsTheServerList) {
  App a(manifest({"A", "B"}));
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  ASSERT_TRUE(a.app->instance_storage.remote_versions.has_value());
  a.app->metadata_state.cache["A"] = {};
  a.app->metadata_state.cache["B"] = {};
  a.app->metadata_state.status = MetadataStatus::Ready;
  // Late enough that the frame which starts the fetch cannot also take its result.
  a.server.on("/data/version_manifest.json",
              test_support::Reply::status_code(523).with(test_support::Behaviour::DelayHead,
                                                         std::chrono::milliseconds(300)));
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
  EXPECT_EQ(a.app->manifest_state.status, FetchStatus::Fetching);
  EXPECT_TRUE(a.app->metadata_state.cache.empty());
  EXPECT_EQ(a.app->metadata_state.status, MetadataStatus::Getting);
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Offline; }));
  ASSERT_TRUE(a.app->instance_storage.remote_versions.has_value());
  EXPECT_EQ(a.app->instance_storage.remote_versions->size(), 2u);
}

TEST(MainWindow, LanguageChangeSavesOnceAndAppliesAtOnce) {
  App a(manifest({"A", "B"}));
  a.gui.frame();
  a.gui.frame();
  auto combo = a.gui.find_text(launcher::gui::symbols("🌐 English"));
  ASSERT_FALSE(combo.empty()) << a.gui.describe();
  a.gui.click(combo[0].center());
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Русский")) << a.gui.describe();
  EXPECT_EQ(a.app->config.lang, launcher::lang::Lang::Russian);
  EXPECT_NE(a.config_file().find("\"lang\": \"Russian\""), std::string::npos);
  a.gui.frame();
  EXPECT_FALSE(a.gui.find_text("Выберите версию:").empty() && a.gui.find_text("Выберите").empty()) << a.gui.describe();
}

TEST(MainWindow, DeletingAnInstanceClearsSelectionAndProfile) {
  App a(manifest({"A", "B"}), [](Config& c) {
    c.selected_instance_name = "A";
    c.auth_profiles["A"] = {"offline", "Steve"};
  });
  shared::version::version_manifest::VersionInfo info;
  info.id = "A";
  a.app->runtime->block_on(a.app->instance_storage.add_instance(info, a.app->config, a.app->runtime->blocking_executor()));
  ASSERT_TRUE(a.app->instance_storage.get_instance("A"));
  a.app->delete_instance("A");
  EXPECT_FALSE(a.app->instance_storage.get_instance("A") && !a.app->instance_storage.remote_versions);
  EXPECT_FALSE(a.app->config.auth_profiles.contains("A"));
  EXPECT_EQ(a.app->instance_sync_state.status, SyncStatus::NotSynced);
  EXPECT_EQ(a.app->metadata_state.status, MetadataStatus::Getting);

  // Through the window: choose, confirm, delete.
  a.app->new_instance_state.delete_window_open = true;
  a.app->runtime->block_on(a.app->instance_storage.add_instance(info, a.app->config, a.app->runtime->blocking_executor()));
  a.app->config.selected_instance_name = "A";
  a.gui.frame();
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Not selected")) << a.gui.describe();
  a.gui.frame();
  auto entries = a.gui.find_text("A");
  ASSERT_FALSE(entries.empty());
  a.gui.click(entries.back().center());
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("I understand that this action is irreversible"));
  EXPECT_TRUE(a.app->new_instance_state.delete_confirmed);
  EXPECT_EQ(a.app->new_instance_state.instance_to_delete, "A");
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Delete")) << a.gui.describe();
  EXPECT_FALSE(a.app->new_instance_state.delete_window_open) << a.gui.describe();
  EXPECT_FALSE(a.app->config.selected_instance_name);
  EXPECT_NE(a.config_file().find("\"selected_instance_name\": null"), std::string::npos);
}

// Waits for a gated task to end once its gate is opened (no frame takes its
// result meanwhile); true when it finished, false when it had been cancelled.
template <class T>
bool finishes_when_let(std::optional<BackgroundTask<T>>& task, test_support::TaskGate& gate) {
  if (!task) return false;
  gate.finish();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!task->has_result() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool ended = task->has_result();
  const bool finished = ended && task->take_result().finished() != nullptr;
  task.reset();
  return finished;
}

// A delete whose move fails keeps the instance, its folder and its account
// choice; the delete window stays open and shows the error. Nothing else
// changes: the selection, the selected instance's sync, Java download and
// launch request stay as they were, whichever instance the window deleted.
TEST(MainWindow, ADeleteThatFailsKeepsTheInstanceAndTheWindowShowsTheError) {
  shared::version::version_manifest::VersionInfo pack;
  pack.id = "pack-1";
  pack.name = "Pack";
  shared::version::version_manifest::VersionInfo other;
  other.id = "other-1";
  other.name = "Other";
  App a(manifest({}), [&](Config& c) {
    c.selected_instance_name = "Pack";
    c.auth_profiles["Pack"] = {"offline", "Steve"};
    test_support::write_file(c.data_directory / "local_instances.json",
                             launcher::version::serialize_instances({{pack, launcher::version::InstanceStatus::UpToDate},
                                                                     {other, launcher::version::InstanceStatus::UpToDate}}));
  });
  const fs::path launcher_dir = a.app->config.get_launcher_dir();
  test_support::write_file(launcher_dir / "instances/Pack/saves/world.dat", "world");
  test_support::write_file(launcher_dir / "instances/Other/saves/world.dat", "other world");
  // A file where the folder for deleted instances belongs: the move fails.
  const fs::path in_the_way = launcher_dir / "instances" / launcher::version::DELETED_INSTANCES_DIR;
  test_support::write_file(in_the_way, "in the way");
  a.app->delete_instance("Pack");
  EXPECT_TRUE(a.app->instance_storage.get_instance("Pack").has_value());
  EXPECT_TRUE(a.app->config.auth_profiles.contains("Pack"));
  ASSERT_TRUE(a.app->new_instance_state.delete_error.has_value());
  EXPECT_NE(a.app->new_instance_state.delete_error->find((launcher_dir / "instances/Pack").string()), std::string::npos)
      << *a.app->new_instance_state.delete_error;

  // Through the window.
  a.app->new_instance_state.delete_window_open = true;
  a.app->new_instance_state.instance_to_delete = "Pack";
  a.app->new_instance_state.delete_confirmed = true;
  a.gui.frame();
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Delete")) << a.gui.describe();
  a.gui.frame();
  a.gui.frame();
  EXPECT_TRUE(a.app->instance_storage.get_instance("Pack").has_value());
  EXPECT_EQ(test_support::read_file(launcher_dir / "instances/Pack/saves/world.dat"), "world");
  EXPECT_NE(test_support::read_file(launcher_dir / "local_instances.json").find("\"Pack\""), std::string::npos);
  EXPECT_EQ(a.app->config.selected_instance_name, "Pack");
  EXPECT_TRUE(a.app->new_instance_state.delete_window_open);
  EXPECT_FALSE(a.gui.find_text("Delete instance: ").empty()) << a.gui.describe();

  // Pack's record will not come (it has no address): its fetch has ended.
  ASSERT_TRUE(a.frames_until([&] { return !a.app->metadata_state.task && !a.app->manifest_state.task; }));
  struct Row {
    const char* deleted;
    bool sync;  // Pack's sync runs, else its Java download
  };
  for (const Row& row : {Row{"Pack", true}, Row{"Pack", false}, Row{"Other", true}, Row{"Other", false}}) {
    SCOPED_TRACE(std::string("deleting ") + row.deleted + (row.sync ? " while a sync runs" : " while Java downloads"));
    std::shared_ptr<test_support::TaskGate> gate;
    if (row.sync) {
      auto [task, opened] = test_support::gated_task<SyncOutcome>(*a.app->runtime);
      a.app->instance_sync_state.sync_task = std::move(task);
      a.app->instance_sync_state.sync_instance_name = "Pack";
      gate = opened;
    } else {
      auto [task, opened] = test_support::gated_task<JavaDownloadResult>(*a.app->runtime);
      a.app->java_state.download_java_task = std::move(task);
      a.app->java_state.download_target = JavaTarget{"Pack", "17"};
      gate = opened;
    }
    a.app->launch_state.launch_requested = "Pack";
    a.app->new_instance_state.delete_error.reset();
    a.app->new_instance_state.delete_window_open = true;
    a.app->new_instance_state.instance_to_delete = row.deleted;
    a.app->new_instance_state.delete_confirmed = true;
    a.gui.frame();
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Delete")) << a.gui.describe();
    a.gui.frame();
    a.gui.frame();
    EXPECT_TRUE(a.app->new_instance_state.delete_error.has_value());
    EXPECT_TRUE(a.app->new_instance_state.delete_window_open);
    EXPECT_TRUE(a.app->instance_storage.get_instance(row.deleted).has_value());
    EXPECT_EQ(a.app->config.selected_instance_name, "Pack");
    EXPECT_EQ(a.app->launch_state.launch_requested, "Pack");
    EXPECT_FALSE(a.app->metadata_state.task) << "the instance was picked again";
    if (row.sync) {
      EXPECT_TRUE(finishes_when_let(a.app->instance_sync_state.sync_task, *gate)) << "the sync was cancelled";
    } else {
      EXPECT_TRUE(finishes_when_let(a.app->java_state.download_java_task, *gate)) << "the Java download was cancelled";
    }
    a.app->launch_state.launch_requested.reset();
  }

  // A delete that works clears the error.
  fs::remove(in_the_way);
  a.app->new_instance_state.instance_to_delete = "Pack";
  a.app->new_instance_state.delete_confirmed = true;
  a.gui.frame();
  // The button, above the error line that also begins with "Delete".
  auto deletes = a.gui.find_text("Delete");
  ASSERT_GE(deletes.size(), 2u) << a.gui.describe();
  a.gui.click(deletes[deletes.size() - 2].center());
  a.gui.frame();
  EXPECT_FALSE(a.app->instance_storage.get_instance("Pack").has_value());
  EXPECT_FALSE(a.app->new_instance_state.delete_window_open);
  EXPECT_FALSE(a.app->new_instance_state.delete_error.has_value());
}

// Names are shown as they are, "##" and "###" included (the toolkit would
// read what follows them as an identifier and hide it).
TEST(MainWindow, NamesWithHashesAreShownWholeInTheSelectorTheDeleteWindowAndTheAccountRow) {
  const std::vector<std::string> names{"Pack ##beta", "Pack ##gamma", "Pack ###delta"};
  App a(manifest({}), [](Config& c) { c.selected_instance_name = "Pack ##beta"; });
  for (const auto& name : names) {
    shared::version::version_manifest::VersionInfo info;
    info.id = name;
    a.app->runtime->block_on(
        a.app->instance_storage.add_instance(info, a.app->config, a.app->runtime->blocking_executor()));
  }
  for (const char* nickname : {"Al ##ex", "Bo ###b"}) {
    a.app->auth_state.auth_storage.insert(
        "offline", launcher::auth::AuthData(nickname, std::nullopt,
                                            launcher::auth::UserInfo(launcher::auth::offline_uuid(nickname), nickname)));
  }
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  a.gui.frame();
  auto shown = [&](const std::string& text) { return !a.gui.find_text(text).empty(); };
  // Clicks the last place `text` is drawn at (the open list's entry).
  auto click_entry = [&](const std::string& text) {
    auto found = a.gui.find_text(text);
    if (found.empty()) return false;
    a.gui.click(found.back().center());
    return true;
  };

  // The selector: its face and its entries.
  EXPECT_TRUE(shown("Pack ##beta")) << a.gui.describe();
  ASSERT_TRUE(a.gui.click_text("Pack ##beta"));
  a.gui.frame();
  for (const auto& name : names) EXPECT_TRUE(shown(name)) << name << ": " << a.gui.describe();
  // Each entry picks its own instance.
  ASSERT_TRUE(click_entry("Pack ###delta")) << a.gui.describe();
  EXPECT_EQ(a.app->config.selected_instance_name, "Pack ###delta");
  a.gui.frame();

  // The account row lists every account whole.
  ASSERT_TRUE(a.gui.click_text("Select account")) << a.gui.describe();
  a.gui.frame();
  EXPECT_TRUE(shown("Al ##ex")) << a.gui.describe();
  EXPECT_TRUE(shown("Bo ###b")) << a.gui.describe();
  ASSERT_TRUE(click_entry("Bo ###b")) << a.gui.describe();
  a.gui.frame();
  EXPECT_TRUE(shown("Bo ###b")) << "the row's face: " << a.gui.describe();

  // The delete window: entries and the chosen one.
  a.app->new_instance_state.delete_window_open = true;
  a.gui.frame();
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Not selected")) << a.gui.describe();
  a.gui.frame();
  for (const auto& name : names) EXPECT_TRUE(shown(name)) << name << ": " << a.gui.describe();
  ASSERT_TRUE(click_entry("Pack ##gamma")) << a.gui.describe();
  EXPECT_EQ(a.app->new_instance_state.instance_to_delete, "Pack ##gamma");
  a.gui.frame();
  a.gui.frame();
  EXPECT_TRUE(shown("Pack ##gamma")) << "the chosen instance: " << a.gui.describe();
}

// Names in any script are drawn so that no two look alike, in the selector
// and in the delete list: what the bundled fonts hold comes from them
// (Greek, Vietnamese, a combining accent, an emoji of the symbol font), what
// they lack from a font the system has for it (the CJK font of
// fonts-droid-fallback, when the system has it), and a character no font has
// is drawn as its code.
TEST(MainWindow, NamesInAnyScriptAreDrawnApartInTheSelectorAndTheDeleteList) {
  using launcher::gui::TextGlyphs;
  const fs::path cjk_fonts = "/usr/share/fonts/truetype/droid";
  ASSERT_TRUE(fs::exists(cjk_fonts / "DroidSansFallbackFull.ttf")) << "scripts/deps installs fonts-droid-fallback";
  struct Name {
    std::string name;
    bool bundled;  // every character from the bundled fonts
  };
  const std::vector<Name> names{
      {"Пак Ελλάδα", true},  {"Пак Việt", true},     {"Cafe\u0301", true}, {"Сборка 日本", false},
      {"Сборка 中文", false}, {"Пак \U0001F600", true}, {"Пак \U0001FAE0", false},  // 😀 (in Symbola), 🫠 (in no font)
  };
  struct Fonts {
    const char* name;
    std::shared_ptr<launcher::gui::SystemFonts> fonts;
  };
  for (const Fonts& f : {Fonts{"no system fonts", nullptr},
                         Fonts{"a CJK system font", launcher::gui::SystemFonts::in_folder(cjk_fonts)}}) {
    SCOPED_TRACE(f.name);
    App a(f.fonts, manifest({}), [](Config& c) { c.selected_instance_name = "Сборка 日本"; });
    for (const auto& n : names) {
      shared::version::version_manifest::VersionInfo info;
      info.id = n.name;
      a.app->runtime->block_on(
          a.app->instance_storage.add_instance(info, a.app->config, a.app->runtime->blocking_executor()));
    }
    ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
    // What each name is drawn as in the open list (its last place), drawn pairwise apart.
    auto check_list = [&](const char* where) {
      SCOPED_TRACE(where);
      std::set<std::string> drawn;
      for (const auto& n : names) {
        const auto found = a.gui.find_text(n.name);
        ASSERT_FALSE(found.empty()) << n.name << " is not drawn; drawn: " << a.gui.describe();
        drawn.insert(found.back().text);
        // Read back glyph by glyph (blanks draw none).
        std::string name = n.name;
        std::erase(name, ' ');
        if (n.bundled) EXPECT_EQ(found.back().text, name);
      }
      EXPECT_EQ(drawn.size(), names.size()) << a.gui.describe();
      for (const auto& t : a.gui.drawn_texts()) EXPECT_EQ(t.text.find("\uFFFD"), std::string::npos) << t.text;
    };
    a.gui.frame();
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Сборка 日本")) << a.gui.describe();
    a.gui.frame();
    a.gui.frame();
    check_list("the selector");
    a.gui.click({4, 4});  // closes the list
    a.app->new_instance_state.delete_window_open = true;
    a.gui.frame();
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Not selected")) << a.gui.describe();
    a.gui.frame();
    a.gui.frame();
    check_list("the delete list");

    // Where the CJK characters came from: only the ones shown are in the atlas.
    const auto& glyphs = *a.gui.fonts().glyphs;
    EXPECT_EQ(glyphs.source_of(U'\u65E5'), f.fonts ? TextGlyphs::Source::System : TextGlyphs::Source::Code);
    EXPECT_EQ(glyphs.source_of(U'\U0001FAE0'), TextGlyphs::Source::Code);
    EXPECT_EQ(glyphs.source_of(U'\U0001F600'), TextGlyphs::Source::Bundled);
    EXPECT_EQ(glyphs.source_of(U'\u0301'), TextGlyphs::Source::Bundled);
    EXPECT_FALSE(glyphs.source_of(U'\u6708'));  // 月, in no name
    if (!f.fonts) EXPECT_NE(a.gui.describe().find("U+65E5U+672C"), std::string::npos) << a.gui.describe();
  }
}

// Enter in a text field whose window's button is disabled, or not offered,
// leaves the field active: the keys typed next still edit it.
TEST(MainWindow, EnterInAFieldWhoseButtonIsDisabledKeepsTheKeyboardInTheField) {
  struct Case {
    const char* name;
    std::function<bool(App&)> open;  // true once its field has the keyboard
    std::function<std::string(App&)> field;
    std::string first, then, expected;
    std::string offered;  // a button drawn afterwards
  };
  auto field_active = [](const char* id) {
    ImGuiContext& g = *GImGui;
    return g.ActiveId != 0 && g.ActiveIdWindow && g.ActiveId == g.ActiveIdWindow->GetID(id);
  };
  auto open_new_instance = [&](App& a) {
    a.app->new_instance_state.new_instance_window_open = true;
    return a.frames_until([&] {
      return !a.app->new_instance_state.all_versions_task && field_active("##new_instance_name");
    });
  };
  const Case cases[] = {
      {"nickname",
       [&](App& a) {
         a.app->auth_state.add_account_type = AuthState::kTypeOffline;
         a.app->auth_state.press_add_and_authenticate(a.app->config, *a.app->runtime, a.app->context);
         return a.frames_until([&] { return field_active("##nickname"); });
       },
       [](App& a) { return a.app->auth_state.offline_nickname; }, "ab", "cd", "abcd", ""},
      {"instance name, catalogs offline", open_new_instance,
       [](App& a) { return a.app->new_instance_state.instance_name; }, "Pack", "Two", "PackTwo", ""},
      {"an existing instance name",
       [&](App& a) {
         test_support::load_one_game_version(a.app->new_instance_state);
         return open_new_instance(a);
       },
       [](App& a) { return a.app->new_instance_state.instance_name; }, "A", "2", "A2", "Create instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App a(manifest({"A", "B"}), {}, [](AppServices& s) {
      s.catalogs.version_manifest_url = "http://127.0.0.1:1/version_manifest_v2.json";
      s.catalogs.forge_files_url = "http://127.0.0.1:1/forge";
      s.catalogs.neoforge_maven_url = "http://127.0.0.1:1/neoforge";
    });
    ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
    ASSERT_TRUE(c.open(a)) << "the field never took the keyboard: " << a.gui.describe();
    a.gui.type(c.first);
    a.gui.press_key(ImGuiKey_Enter);
    a.gui.type(c.then);
    a.gui.frame();
    EXPECT_EQ(c.field(a), c.expected) << a.gui.describe();
    if (!c.offered.empty()) EXPECT_FALSE(a.gui.find_text(c.offered).empty()) << a.gui.describe();
  }
}

// The main window and the windows it opens are used from the keyboard alone.
TEST(MainWindow, TabAndEnterOpenTheDeleteWindowAndSpaceTicksItsCheckbox) {
  App a(manifest({"A", "B"}));
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  a.gui.frame();
  // Nothing selected: the instance row holds the drop-down, "+" and "-" (the
  // folder button is absent; the gear is disabled).
  a.gui.press_key(ImGuiKey_Tab);
  a.gui.press_key(ImGuiKey_Tab);
  a.gui.press_key(ImGuiKey_Tab);
  a.gui.press_key(ImGuiKey_Enter);
  ASSERT_TRUE(a.app->new_instance_state.delete_window_open) << a.gui.describe();
  a.gui.frame();
  // A titled window's close control is drawn first, so it is its first Tab stop.
  a.gui.press_key(ImGuiKey_Tab);  // the close control
  a.gui.press_key(ImGuiKey_Tab);  // the instance drop-down
  a.gui.press_key(ImGuiKey_Tab);  // the confirmation
  a.gui.press_key(ImGuiKey_Space);
  EXPECT_TRUE(a.app->new_instance_state.delete_confirmed);
  EXPECT_TRUE(a.app->new_instance_state.delete_window_open);
}

// Windows that can be open at once open apart, whole inside the main window:
// the new-instance and delete windows, and the sync and Java download
// windows (with their Cancel buttons).
TEST(MainWindow, WindowsOpenTogetherDoNotCoverEachOther) {
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    App a(manifest({"A", "B"}), [&](Config& c) { c.lang = lang; });
    ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
    a.app->new_instance_state.new_instance_window_open = true;
    a.app->new_instance_state.delete_window_open = true;
    a.app->instance_sync_state.sync_task = test_support::endless_task<SyncOutcome>(*a.app->runtime);
    a.app->java_state.download_java_task = test_support::endless_task<JavaDownloadResult>(*a.app->runtime);
    for (int i = 0; i < 4; ++i) a.gui.frame();
    using launcher::lang::LangMessage;
    // A window by the start of its title and the end of its identity.
    auto rect = [&](const std::string& name) -> std::optional<ImRect> {
      const auto cut = name.find('#');
      const std::string title = name.substr(0, cut), id = cut == std::string::npos ? "" : name.substr(cut);
      for (ImGuiWindow* window : GImGui->Windows) {
        const std::string_view n = window->Name;
        if (window->Active && n.starts_with(title) && n.ends_with(id)) return window->Rect();
      }
      return std::nullopt;
    };
    const std::pair<std::string, std::string> pairs[] = {
        {LangMessage::NewInstance{}.to_string(lang) + "###new_instance_window",
         LangMessage::DeleteInstance{}.to_string(lang) + "###delete_instance_window"},
        {LangMessage::InstanceSyncProgress{}.to_string(lang) + "#sync_progress",
         LangMessage::DownloadingJava{}.to_string(lang)},
    };
    for (const auto& [first, second] : pairs) {
      auto a_rect = rect(first), b_rect = rect(second);
      ASSERT_TRUE(a_rect && b_rect) << first << " / " << second;
      EXPECT_FALSE(a_rect->Overlaps(*b_rect))
          << first << " at " << a_rect->Min.x << "," << a_rect->Min.y << " to " << a_rect->Max.x << ","
          << a_rect->Max.y << "; " << second << " at " << b_rect->Min.x << "," << b_rect->Min.y << " to "
          << b_rect->Max.x << "," << b_rect->Max.y;
      for (const ImRect& r : {*a_rect, *b_rect}) {
        EXPECT_GE(r.Min.x, 0);
        EXPECT_GE(r.Min.y, 0);
        EXPECT_LE(r.Max.x, 670);
        EXPECT_LE(r.Max.y, 450);
      }
    }
  }
}

// Tab goes through every control of the main window in reading order: the
// instance row from its left end, then the rest of the central panel, then
// the bottom bar, and from its last control back to the first; Shift+Tab
// goes the other way round.
TEST(MainWindow, TabGoesThroughTheWholeWindowInReadingOrder) {
  App a(manifest({"A", "B"}), [](Config& c) { c.selected_instance_name = "A"; });
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  a.gui.frame();
  ImGuiWindow* central = ImGui::FindWindowByName("##central_panel");
  ImGuiWindow* bottom = ImGui::FindWindowByName("##bottom_panel");
  ASSERT_TRUE(central && bottom);
  using launcher::gui::symbols;
  const std::vector<std::pair<ImGuiID, std::string>> known = {
      {central->GetID("##instance_selector"), "selector"},
      {central->GetID("+##new_instance_button"), "+"},
      {central->GetID("-##delete_instance_button"), "-"},
      {central->GetID(symbols("📂##open_instance_dir").c_str()), "instance folder"},
      {bottom->GetID(symbols("📂##open_launcher_dir").c_str()), "launcher folder"},
      {bottom->GetID("\xE2\x9A\x99##settings"), "settings"},
      {bottom->GetID("##language"), "language"},
      {bottom->GetID(symbols("🔄##refresh").c_str()), "refresh"},
  };
  auto focused = [&] {
    const ImGuiContext& g = *GImGui;
    for (const auto& [id, name] : known) {
      if (g.NavId == id) return name;
    }
    return std::string(g.NavWindow == bottom ? "other in the bottom bar" : "other");
  };
  // A key, then the frames the window runner draws while the toolkit settles
  // (a focus that enters another panel lands in the frame after the Tab).
  auto press = [&](ImGuiKeyModFlags modifiers) {
    a.gui.press_key(ImGuiKey_Tab, modifiers);
    for (int i = 0; i < 10 && launcher::gui::settling(); ++i) a.gui.frame();
  };
  std::vector<std::string> order;
  for (int tab = 0; tab < 30; ++tab) {
    press(ImGuiKeyModFlags_None);
    order.push_back(focused());
    if (order.size() > 1 && order.back() == order.front()) break;
  }
  std::string seen;
  for (const auto& name : order) seen += name + ", ";
  std::vector<std::string> named;
  for (const auto& name : order) {
    if (!name.starts_with("other")) named.push_back(name);
  }
  const std::vector<std::string> expected = {"selector", "+", "-", "instance folder", "launcher folder",
                                             "settings", "language", "refresh", "selector"};
  EXPECT_EQ(named, expected) << seen;
  // Nothing of the central panel comes after the bottom bar's first control.
  const auto first_bottom = std::find(order.begin(), order.end(), "launcher folder");
  ASSERT_NE(first_bottom, order.end()) << seen;
  EXPECT_EQ(std::find(first_bottom, order.end() - 1, "other"), order.end() - 1) << seen;

  // Backwards from the first control: the bottom bar's last.
  press(ImGuiKeyModFlags_Shift);
  EXPECT_EQ(focused(), "refresh");
  press(ImGuiKeyModFlags_Shift);
  EXPECT_EQ(GImGui->NavWindow, bottom);
  // The highlight of the Tab focus is drawn; nothing is dimmed.
  EXPECT_FALSE(GImGui->NavDisableHighlight);
  EXPECT_EQ(GImGui->DimBgRatio, 0.0f);
}

TEST(MainWindow, FolderButtonsOpenTheLauncherAndInstanceFolders) {
  App a(manifest({"Only"}));
  ASSERT_TRUE(a.frames_until([&] { return a.app->config.selected_instance_name.has_value(); }));
  a.gui.frame();
  auto folders = a.gui.find_text(launcher::gui::symbols("📂"));
  ASSERT_EQ(folders.size(), 2u) << a.gui.describe();
  for (const auto& f : folders) a.gui.click(f.center());
  auto opened = a.opener->opened();
  ASSERT_EQ(opened.size(), 2u);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened[0], (a.dir / "data").string());
  EXPECT_EQ(opened[1], (a.dir / "data/instances/Only").string());
}

TEST(MainWindow, ACreatedInstanceJoinsTheSelectorAsOutdatedWithoutBeingSelected) {
  generator_test::Services fakes;
  App a(manifest({"Server"}));
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  auto selected_before = a.app->config.selected_instance_name;
  for (auto [loader, name] : {std::pair{"Vanilla", "Mine"}, std::pair{"Fabric", "Mine Fabric"}}) {
    a.app->new_instance_state.new_instance_window_open = true;
    a.app->new_instance_state.create_task =
        start_create_instance(*a.app->runtime, {"1.20.1", loader, std::string(loader) == "Fabric" ? "0.15.7" : "", name},
                              {fakes.game_entry()}, a.app->config.get_launcher_dir(), fakes.env(), a.gui.context().repaint());
    ASSERT_TRUE(a.frames_until([&] { return a.app->instance_storage.get_instance(name).has_value(); })) << name;
    EXPECT_EQ(a.app->instance_storage.get_instance(name)->status, launcher::version::InstanceStatus::Outdated);
    EXPECT_FALSE(a.app->new_instance_state.new_instance_window_open);
    EXPECT_EQ(a.app->new_instance_state.create_status, CreateStatus::NoError);
    EXPECT_NE(test_support::read_file(a.dir / "data/local_instances.json").find(name), std::string::npos);
  }
  EXPECT_EQ(a.app->config.selected_instance_name, selected_before);
  EXPECT_EQ(instance_names(a.app->instance_storage).local, (std::vector<std::string>{"Mine", "Mine Fabric"}));
  EXPECT_EQ(instance_names(a.app->instance_storage).server_only, (std::vector<std::string>{"Server"}));
}

TEST(MainWindow, AFailedCreationIsLoggedAndShownAsOfflineOrError) {
  App a(manifest({"Server"}));
  std::vector<std::string> errors;
  auto listen = shared::logs::add_listener([&](const shared::logs::Record& r) {
    if (r.level == shared::logs::Level::Error && r.target == "launcher::app::new_instance_state") errors.push_back(r.message);
  });
  shared::version::version_manifest::VersionInfo refused;
  refused.id = "1.20.1";
  refused.url = test_support::refused_url("/1.20.1.json");
  refused.sha1 = "0000000000000000000000000000000000000000";
  shared::loader_generator::GeneratorEnv env;
  env.download.blocking = a.app->runtime->blocking_executor();
  a.app->new_instance_state.new_instance_window_open = true;
  a.app->new_instance_state.create_task = start_create_instance(*a.app->runtime, {"1.20.1", "Vanilla", "", "X"}, {refused},
                                                                a.app->config.get_launcher_dir(), env, a.gui.context().repaint());
  ASSERT_TRUE(a.frames_until([&] { return !a.app->new_instance_state.create_task.has_value(); }));
  EXPECT_EQ(a.app->new_instance_state.create_status, CreateStatus::Offline);
  EXPECT_TRUE(a.app->new_instance_state.new_instance_window_open);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Error creating instance:\n")) << errors[0];
  EXPECT_FALSE(a.app->instance_storage.get_instance("X"));
}

// Server instances whose documents a loopback repository serves; each
// instance's client jar comes from `held`, which answers nothing until
// `release` (its one thread waits), so a sync stays in its download.
struct HeldInstances {
  TestServer repo;
  TestServer held;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool released = false;

  HeldInstances() {
    repo.on_get("/index.json", R"({"objects":{}})");
    repo.on_get("/agent.jar", "agent");
    held.otherwise([opened = opened](const test_support::RecordedRequest&) {
      opened.wait();
      return test_support::Reply::bytes("client");
    });
  }
  ~HeldInstances() { release(); }
  void release() {
    if (!released) gate.set_value();
    released = true;
  }

  // The entry "Pack" of the document `id`, served by `repo`.
  shared::version::version_manifest::VersionInfo entry(const std::string& id) {
    namespace vm = shared::version::version_metadata;
    vm::VersionMetadata doc;
    doc.id = id;
    doc.main_class = "Main";
    doc.downloads = vm::Downloads{vm::Download{test_support::sha1("client"), held.url("/" + id + ".jar")}};
    doc.asset_index = vm::AssetIndex{"idx", test_support::sha1(R"({"objects":{}})"), repo.url("/index.json")};
    const std::string text = shared::json::write(doc);
    repo.on_get("/" + id + ".json", test_support::Reply::json(text));
    shared::version::version_manifest::VersionInfo info;
    info.id = id;
    info.url = repo.url("/" + id + ".json");
    info.sha1 = test_support::sha1(text);
    info.name = "Pack";
    return info;
  }
  static std::string manifest_of(const shared::version::version_manifest::VersionInfo& info) {
    shared::version::version_manifest::VersionManifest m;
    m.versions = {info};
    return shared::json::write(m);
  }
  // Config preparation: "Pack" selected, `local` its stored entry.
  static std::function<void(Config&)> with_local(shared::version::version_manifest::VersionInfo local) {
    return [local](Config& c) {
      c.selected_instance_name = "Pack";
      test_support::write_file(c.data_directory / "local_instances.json",
                               launcher::version::serialize_instances(
                                   {{local, launcher::version::InstanceStatus::UpToDate}}));
    };
  }
  void point(LauncherApp& app) {
    app.instance_sync_state.settings.assets_base_url = repo.url("/objects");
    app.instance_sync_state.settings.authlib_injector_url = repo.url("/agent.jar");
    app.instance_sync_state.settings.authlib_injector_sha1 = test_support::sha1("agent");
  }
  bool sync_waits() {
    return held.wait_until([](const test_support::ServerStats& s) { return s.in_flight > 0; });
  }
};

TEST(MainWindow, DeletingAnInstanceEndsItsSyncAndItsResultIsNeverRecorded) {
  HeldInstances h;
  auto v1 = h.entry("pack-1");
  App a(HeldInstances::manifest_of(v1), HeldInstances::with_local(v1));
  h.point(*a.app);
  ASSERT_TRUE(a.frames_until([&] { return a.app->metadata_state.status == MetadataStatus::Ready; }));
  a.app->instance_sync_state.schedule_sync(*a.app->runtime, a.app->metadata_state.get_version_metadata(a.app->config),
                                           true, a.app->config, a.gui.context());
  ASSERT_TRUE(h.sync_waits());

  a.app->delete_instance("Pack");
  EXPECT_FALSE(a.app->config.selected_instance_name);
  EXPECT_FALSE(a.app->instance_sync_state.sync_task.has_value());
  EXPECT_EQ(a.app->instance_storage.get_instance("Pack")->status, launcher::version::InstanceStatus::Missing);

  // The held download ends; the player picks the server's instance again.
  h.release();
  a.app->select_instance("Pack");
  ASSERT_TRUE(a.frames_until([&] {
    return a.app->metadata_state.status == MetadataStatus::Ready && !a.app->instance_sync_state.sync_task;
  }));
  a.gui.frame();
  EXPECT_EQ(a.app->instance_storage.get_instance("Pack")->status, launcher::version::InstanceStatus::Missing);
  EXPECT_EQ(test_support::read_file(a.dir / "data/local_instances.json"), "[]");
  EXPECT_EQ(a.app->instance_sync_state.status, SyncStatus::NotSynced);
}

TEST(MainWindow, ASyncOfAnEntryTheServerReplacedMeanwhileIsNotRecorded) {
  HeldInstances h;
  auto v0 = h.entry("pack-0"), v1 = h.entry("pack-1"), v2 = h.entry("pack-2");
  App a(HeldInstances::manifest_of(v1), HeldInstances::with_local(v0));
  h.point(*a.app);
  ASSERT_TRUE(a.frames_until([&] { return a.app->metadata_state.status == MetadataStatus::Ready; }));
  ASSERT_EQ(a.app->instance_storage.get_instance("Pack")->status, launcher::version::InstanceStatus::Outdated);
  a.app->instance_sync_state.schedule_sync(*a.app->runtime, a.app->metadata_state.get_version_metadata(a.app->config),
                                           false, a.app->config, a.gui.context());
  ASSERT_TRUE(h.sync_waits());

  // The server moves on to pack-2 while pack-1's files download.
  a.server.on_get("/data/version_manifest.json", test_support::Reply::json(HeldInstances::manifest_of(v2)));
  a.app->refresh();
  ASSERT_TRUE(a.frames_until([&] {
    auto metadata = a.app->metadata_state.get_version_metadata(a.app->config);
    return a.app->manifest_state.status == FetchStatus::Fetched && metadata && metadata->get_id() == "pack-2";
  }));
  h.release();
  ASSERT_TRUE(a.frames_until([&] { return !a.app->instance_sync_state.sync_task; }));
  a.gui.frame();
  EXPECT_EQ(a.app->instance_storage.get_instance("Pack")->status, launcher::version::InstanceStatus::Outdated);
  EXPECT_EQ(a.app->instance_storage.instances.at(0).version_info, v0);
  EXPECT_NE(test_support::read_file(a.dir / "data/local_instances.json").find("pack-0"), std::string::npos);
  EXPECT_EQ(a.app->instance_sync_state.status, SyncStatus::NotSynced);
}


asio::awaitable<CreateResult> created(shared::version::version_manifest::VersionInfo entry) { co_return entry; }

// A local instance made under the name of a server's entry whose sync still
// runs (the list stopped naming it, so the window let the name be taken):
// that sync ends before the instance is added, so none of it reaches the
// new instance's folder, and the new instance is what the window shows.
TEST(MainWindow, AnInstanceMadeUnderTheNameOfARunningSyncEndsThatSyncFirst) {
  HeldInstances h;
  auto v1 = h.entry("pack-1");
  App a(HeldInstances::manifest_of(v1), [](Config& c) { c.selected_instance_name = "Pack"; });
  h.point(*a.app);
  ASSERT_TRUE(a.frames_until([&] { return a.app->metadata_state.status == MetadataStatus::Ready; }));
  a.app->instance_sync_state.schedule_sync(*a.app->runtime, a.app->metadata_state.get_version_metadata(a.app->config),
                                           false, a.app->config, a.gui.context());
  ASSERT_TRUE(h.sync_waits());

  a.server.on_get("/data/version_manifest.json", test_support::Reply::json(R"({"versions":[]})"));
  a.app->refresh();
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  ASSERT_TRUE(a.app->instance_sync_state.sync_task.has_value());
  shared::version::version_manifest::VersionInfo made;
  made.id = "1.20.1";
  made.url = "empty-url/versions/1.20.1/1.20.1.json";
  made.sha1 = test_support::sha1("made here");
  made.name = "Pack";
  a.app->new_instance_state.create_task =
      BackgroundTask<CreateResult>::with_callback(created(made), *a.app->runtime, [] {});
  ASSERT_TRUE(a.frames_until([&] { return a.app->instance_storage.get_instance("Pack").has_value(); }));
  EXPECT_FALSE(a.app->instance_sync_state.sync_task.has_value()) << "the server's sync still runs";
  h.release();
  ASSERT_TRUE(a.frames_until([&] { return !a.app->metadata_state.task; }));
  a.gui.frame();
  EXPECT_EQ(a.app->instance_storage.get_instance("Pack"),
            (launcher::version::LocalInstance{made, launcher::version::InstanceStatus::Outdated}));
}

// A handler's answer held back until `open` (the server's one thread waits).
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool is_open = false;
  ~Gate() { open(); }
  void open() {
    if (!is_open) promise.set_value();
    is_open = true;
  }
  TestServer::Handler holding(test_support::Reply reply) {
    return [opened = opened, reply](const test_support::RecordedRequest&) {
      opened.wait();
      return reply;
    };
  }
};

namespace vm = shared::version::version_metadata;

// A client jar that runs, built once per mark in this test process with javac
// and jar. Its Main writes into its working directory (the instance folder)
// the bytes of the logger configuration it was given
// (-Dlog4j.configurationFile, empty without one) as game-logger.txt, of the
// asset index (--assetsDir, --assetIndex) as game-index.txt, and last `mark`
// as game-mark.txt: the sign that this jar ran.
std::string recording_game_jar(const std::string& mark) {
  struct Builds {
    TempDir dir;
    std::mutex mutex;
    std::map<std::string, std::string> jars;
    bool compiled = false;
  };
  static Builds builds;
  std::lock_guard lock(builds.mutex);
  if (auto found = builds.jars.find(mark); found != builds.jars.end()) return found->second;
  auto run = [](std::vector<std::string> command) {
    auto ran = shared::platform::run_captured({.program = command[0], .args = {command.begin() + 1, command.end()}});
    EXPECT_TRUE(ran && ran->status.success()) << command[0] << ": " << (ran ? ran->stderr_text : ran.error().detailed());
  };
  if (!builds.compiled) {
    test_support::write_file(builds.dir / "src/Main.java", R"(
import java.nio.file.*;
public class Main {
  public static void main(String[] args) throws Exception {
    byte[] mark = Main.class.getResourceAsStream("/mark.txt").readAllBytes();
    String config = System.getProperty("log4j.configurationFile");
    String assets = null, index = null;
    for (int i = 0; i + 1 < args.length; i++) {
      if (args[i].equals("--assetsDir")) assets = args[i + 1];
      if (args[i].equals("--assetIndex")) index = args[i + 1];
    }
    Files.write(Paths.get("game-logger.txt"), config == null ? new byte[0] : Files.readAllBytes(Paths.get(config)));
    Files.write(Paths.get("game-index.txt"), Files.readAllBytes(Paths.get(assets, "indexes", index + ".json")));
    Files.write(Paths.get("game-mark.txt"), mark);
  }
}
)");
    run({"javac", "-d", (builds.dir / "classes").string(), (builds.dir / "src/Main.java").string()});
    builds.compiled = true;
  }
  const fs::path res = builds.dir / ("res-" + mark);
  test_support::write_file(res / "mark.txt", mark);
  const fs::path jar = builds.dir / (mark + ".jar");
  run({"jar", "cf", jar.string(), "-C", (builds.dir / "classes").string(), ".", "-C", res.string(), "mark.txt"});
  return builds.jars[mark] = test_support::read_file(jar);
}

// The arguments the recording game reads, as real documents give them.
vm::Arguments recording_game_arguments() {
  vm::Arguments arguments;
  arguments.jvm = {std::string("-cp"), std::string("${classpath}")};
  arguments.game = {std::string("--assetsDir"), std::string("${assets_root}"), std::string("--assetIndex"),
                    std::string("${assets_index_name}"), std::string("--version"), std::string("${version_name}")};
  return arguments;
}

// What the recording game of an instance wrote, once it ran.
struct GameRecord {
  std::string mark, logger, index;
};
std::optional<GameRecord> game_record(const LauncherApp& app, const std::string& instance) {
  const fs::path dir = app.config.get_launcher_dir() / "instances" / instance;
  if (!fs::exists(dir / "game-mark.txt")) return std::nullopt;
  return GameRecord{test_support::read_file(dir / "game-mark.txt"), test_support::read_file(dir / "game-logger.txt"),
                    test_support::read_file(dir / "game-index.txt")};
}
void forget_game_record(const LauncherApp& app, const std::string& instance) {
  fs::remove(app.config.get_launcher_dir() / "instances" / instance / "game-mark.txt");
}

// Sync addresses on `repo` (asset objects and the agent jar it serves), and
// an offline account for each instance that counts as signed in, so that the
// launch panel can be pressed.
void point_and_sign_in(LauncherApp& app, const TestServer& repo, std::initializer_list<std::string> names) {
  app.instance_sync_state.settings.assets_base_url = repo.url("/objects");
  app.instance_sync_state.settings.authlib_injector_url = repo.url("/agent.jar");
  app.instance_sync_state.settings.authlib_injector_sha1 = test_support::sha1("agent");
  launcher::auth::AuthData steve("Steve", std::nullopt,
                                 launcher::auth::UserInfo("0a1b2c3d-0000-1111-2222-333344445555", "Steve"));
  app.auth_state.auth_storage.insert("offline", steve);
  for (const auto& name : names) app.config.auth_profiles[name] = launcher::config::AuthProfile{"offline", "Steve"};
}

// The instance "Pack" as its server moves it on: version n is the document
// /v<n>/pack.json of `repo` (the same version id "pack" every time, a new
// address and SHA-1) whose client jar, /client-<n>.jar, is the recording
// game marked "client-<n>", started with the arguments real documents give.
struct MovingPack {
  using VersionInfo = shared::version::version_manifest::VersionInfo;
  TestServer repo;
  std::map<int, std::string> documents;

  MovingPack() {
    repo.on_get("/index.json", R"({"objects":{}})");
    repo.on_get("/agent.jar", "agent");
  }
  static std::string doc_path(int n) { return "/v" + std::to_string(n) + "/pack.json"; }
  static std::string jar_path(int n) { return "/client-" + std::to_string(n) + ".jar"; }
  // Version n's entry; its document is served unless `served` is false (404).
  VersionInfo entry(int n, bool served = true) {
    namespace vm = shared::version::version_metadata;
    const std::string jar = recording_game_jar("client-" + std::to_string(n));
    vm::VersionMetadata doc;
    doc.id = "pack";
    doc.main_class = "Main";
    doc.java_version = vm::JavaVersion{17};  // the Java the tests run with
    doc.arguments = recording_game_arguments();
    doc.downloads = vm::Downloads{vm::Download{test_support::sha1(jar), repo.url(jar_path(n))}};
    doc.asset_index = vm::AssetIndex{"idx", test_support::sha1(R"({"objects":{}})"), repo.url("/index.json")};
    documents[n] = shared::json::write(doc);
    repo.on_get(jar_path(n), jar);
    if (served) {
      serve(n);
    } else {
      repo.on_status(doc_path(n), 404);
    }
    VersionInfo info;
    info.id = "pack";
    info.url = repo.url(doc_path(n));
    info.sha1 = test_support::sha1(documents[n]);
    info.name = "Pack";
    return info;
  }
  void serve(int n) { repo.on_get(doc_path(n), test_support::Reply::json(documents.at(n))); }
  test_support::Reply document_reply(int n) const { return test_support::Reply::json(documents.at(n)); }
  std::size_t requests(const std::string& path) const { return repo.requests_to(path).size(); }

  // Sync addresses on `repo`, and an offline account for "Pack" that counts
  // as signed in, so that the launch panel can be pressed.
  void prepare(LauncherApp& app) { point_and_sign_in(app, repo, {"Pack"}); }
};

// An entry as text, for readable failures.
std::string json_of(const shared::version::version_manifest::VersionInfo& info) { return shared::json::write(info); }

std::string list_of(const shared::version::version_manifest::VersionInfo& info) {
  return HeldInstances::manifest_of(info);
}

void select_pack(Config& c) {
  c.selected_instance_name = "Pack";
  c.hide_launcher_after_launch = false;
}

// `text` is drawn below the place where `above` is drawn.
bool drawn_below(const HeadlessGui& gui, std::string_view above, std::string_view text) {
  auto top = gui.find_text(above);
  if (top.empty()) return false;
  for (const auto& t : gui.find_text(text)) {
    if (t.min.y > top.front().max.y) return true;
  }
  return false;
}

bool metadata_settled(const LauncherApp& app) {
  return app.manifest_state.status != FetchStatus::Fetching && !app.manifest_state.task && !app.metadata_state.task &&
         app.metadata_state.status != MetadataStatus::Getting &&
         app.launch_readiness.answer() != launcher::app::LaunchReadinessState::Answer::Checking;
}

// The list and the metadata have come and the Java check has ended, so that
// Download and launch can be pressed.
bool settled(const LauncherApp& app) { return metadata_settled(app) && app.java_state.status != JavaStatus::Checking; }

// The server lists version 2 while it cannot serve its document yet: the
// metadata falls back to the copy of version 1 on disk, and that record says
// so. A launch request syncs those files, which are not recorded as version 2:
// the instance stays Outdated, and the request ends with the reason under the
// button. Once the server serves version 2, the next refresh brings it and
// the launch goes ahead with its client jar.
TEST(MainWindow, AnInstanceSyncedFromItsCopiesOnDiskStaysOutdatedUntilTheServerServesTheNewVersion) {
  using launcher::version::InstanceStatus;
  MovingPack p;
  const auto v1 = p.entry(1);
  App a(list_of(v1), select_pack);
  p.prepare(*a.app);
  ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Sync instance")) << a.gui.describe();
  ASSERT_TRUE(a.frames_until([&] { return a.app->instance_sync_state.status == SyncStatus::Synced; }))
      << a.gui.describe();
  ASSERT_EQ(a.app->instance_storage.get_instance("Pack")->status, InstanceStatus::UpToDate);

  // Version 2 is listed; its document answers 404.
  const auto v2 = p.entry(2, false);
  a.server.on_get("/data/version_manifest.json", test_support::Reply::json(list_of(v2)));
  ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
  ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
  EXPECT_EQ(a.app->metadata_state.status, MetadataStatus::ReadLocalRemoteError);
  auto fallen_back = a.app->metadata_state.get_version_metadata(a.app->config);
  ASSERT_TRUE(fallen_back);
  EXPECT_EQ(json_of(fallen_back->version_info), json_of(v1));
  EXPECT_EQ(a.app->instance_storage.get_instance("Pack")->status, InstanceStatus::Outdated);

  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
  ASSERT_TRUE(a.frames_until([&] {
    return !a.app->instance_sync_state.sync_task && !a.app->launch_state.launch_requested;
  })) << a.gui.describe();
  a.gui.frame();
  EXPECT_EQ(a.app->instance_storage.get_instance("Pack")->status, InstanceStatus::Outdated);
  EXPECT_EQ(json_of(a.app->instance_storage.instances.at(0).version_info), json_of(v1));
  EXPECT_NE(test_support::read_file(a.dir / "data/local_instances.json").find(v1.url), std::string::npos);
  EXPECT_TRUE(a.app->launch_state.status.is_not_launched());
  EXPECT_TRUE(drawn_below(a.gui, "Download and launch", "Error fetching metadata")) << a.gui.describe();
  a.app->config.lang = launcher::lang::Lang::Russian;
  a.gui.frame();
  a.gui.frame();
  EXPECT_TRUE(drawn_below(a.gui, "Загрузить и запустить", "Ошибка получения метаданных")) << a.gui.describe();
  a.app->config.lang = launcher::lang::Lang::English;
  EXPECT_EQ(p.requests(MovingPack::jar_path(2)), 0u);

  // The server serves version 2 now: the next refresh fetches it, and a
  // launch request syncs its client jar and launches.
  p.serve(2);
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
  ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
  EXPECT_EQ(a.app->metadata_state.status, MetadataStatus::Ready);
  auto fetched = a.app->metadata_state.get_version_metadata(a.app->config);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(json_of(fetched->version_info), json_of(v2));
  a.gui.frame();
  EXPECT_FALSE(drawn_below(a.gui, "Download and launch", "Error fetching metadata")) << a.gui.describe();
  ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
  ASSERT_TRUE(a.frames_until([&] { return game_record(*a.app, "Pack") && !a.app->launch_state.status.is_running(); },
                             std::chrono::seconds(60)))
      << a.gui.describe();
  EXPECT_EQ(game_record(*a.app, "Pack")->mark, "client-2");
  EXPECT_TRUE(a.app->launch_state.status.is_not_launched()) << a.gui.describe();
  EXPECT_EQ(p.requests(MovingPack::jar_path(2)), 1u);
  EXPECT_EQ(a.app->instance_storage.get_instance("Pack")->status, InstanceStatus::UpToDate);
  EXPECT_EQ(json_of(a.app->instance_storage.instances.at(0).version_info), json_of(v2));
}

// Refresh while the metadata of the old list's entry is being fetched: that
// fetch is dropped, and the new list's entry is fetched from the server.
TEST(MainWindow, RefreshDuringAMetadataFetchFetchesTheNewListsEntry) {
  MovingPack p;
  const auto v1 = p.entry(1), v2 = p.entry(2);
  Gate old_document, new_list;
  p.repo.on(MovingPack::doc_path(1), old_document.holding(p.document_reply(1)));
  App a(list_of(v1), select_pack);
  a.on_exit = [&] {
    old_document.open();
    new_list.open();
  };
  p.prepare(*a.app);
  ASSERT_TRUE(a.frames_until([&] { return p.repo.stats().in_flight > 0; }));
  a.server.on("/data/version_manifest.json", new_list.holding(test_support::Reply::json(list_of(v2))));
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
  // Refresh drops the old entry's fetch at once.
  EXPECT_FALSE(a.app->metadata_state.task.has_value());

  // The old document comes while the new list is still on its way.
  old_document.open();
  ASSERT_TRUE(a.frames_until([&] { return !a.app->metadata_state.task || a.app->metadata_state.task->has_result(); }));
  a.gui.frame();
  new_list.open();
  ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
  EXPECT_EQ(a.app->metadata_state.status, MetadataStatus::Ready);
  auto metadata = a.app->metadata_state.get_version_metadata(a.app->config);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(json_of(metadata->version_info), json_of(v2));
  EXPECT_EQ(metadata->get_client_download()->url, p.repo.url(MovingPack::jar_path(2)));
  EXPECT_EQ(p.requests(MovingPack::doc_path(2)), 1u);
}

// An instance picked while the start-up list still loads is fetched for its
// stored entry; the list's newer entry is then fetched again, not answered
// from that record.
TEST(MainWindow, AnInstancePickedWhileTheListLoadsIsFetchedAgainForTheListsEntry) {
  MovingPack p;
  const auto v1 = p.entry(1), v2 = p.entry(2);
  Gate list;
  App a(list.holding(test_support::Reply::json(list_of(v2))), [&](Config& c) {
    test_support::write_file(c.data_directory / "local_instances.json",
                             launcher::version::serialize_instances({{v1, launcher::version::InstanceStatus::UpToDate}}));
  });
  a.on_exit = [&] { list.open(); };
  p.prepare(*a.app);
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Select instance:")) << a.gui.describe();
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Pack")) << a.gui.describe();
  ASSERT_EQ(a.app->config.selected_instance_name, "Pack");
  ASSERT_TRUE(a.frames_until([&] {
    return !a.app->metadata_state.task && a.app->metadata_state.status == MetadataStatus::Ready;
  }));
  ASSERT_EQ(json_of(a.app->metadata_state.get_version_metadata(a.app->config)->version_info), json_of(v1));

  list.open();
  ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
  EXPECT_EQ(a.app->manifest_state.status, FetchStatus::Fetched);
  EXPECT_EQ(a.app->metadata_state.status, MetadataStatus::Ready);
  auto metadata = a.app->metadata_state.get_version_metadata(a.app->config);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(json_of(metadata->version_info), json_of(v2));
  EXPECT_EQ(p.requests(MovingPack::doc_path(2)), 1u);
  a.gui.frame();
  EXPECT_FALSE(a.gui.find_text("Instance not synced").empty()) << a.gui.describe();
}

// A launch request whose sync fails ends at once, and the panel says why
// under the button (the status line says it too).
TEST(MainWindow, ALaunchRequestWhoseSyncFailsEndsAndSaysWhy) {
  struct Case {
    const char* name;
    bool server_gone;  // else the client jar answers 404
    const char* english;
    const char* russian;
  };
  for (const Case& c : {Case{"404", false, "Error syncing instance", "Ошибка синхронизации версии"},
                        Case{"no connection", true, "No connection to instance sync server",
                             "Нет подключения к серверу синхронизации версий"}}) {
    SCOPED_TRACE(c.name);
    MovingPack p;
    const auto v1 = p.entry(1);
    App a(list_of(v1), select_pack);
    p.prepare(*a.app);
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    if (c.server_gone) {
      p.repo.stop();
    } else {
      p.repo.on_status(MovingPack::jar_path(1), 404);
    }
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
    ASSERT_TRUE(a.frames_until([&] { return !a.app->instance_sync_state.sync_task; }));
    a.gui.frame();
    a.gui.frame();
    EXPECT_FALSE(a.app->launch_state.launch_requested);
    EXPECT_TRUE(drawn_below(a.gui, "Download and launch", c.english)) << a.gui.describe();
    a.app->config.lang = launcher::lang::Lang::Russian;
    a.gui.frame();
    a.gui.frame();
    EXPECT_TRUE(drawn_below(a.gui, "Загрузить и запустить", c.russian)) << a.gui.describe();
    a.app->config.lang = launcher::lang::Lang::English;
    // Pressed again: a new request, which ends the same way.
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
    EXPECT_TRUE(a.app->launch_state.launch_requested || a.app->instance_sync_state.sync_task);
    ASSERT_TRUE(a.frames_until([&] { return !a.app->launch_state.launch_requested; }));
    a.gui.frame();
    EXPECT_TRUE(drawn_below(a.gui, "Download and launch", c.english)) << a.gui.describe();
  }
}

// While an instance's game runs, its folder (the game's saves) stays: the
// delete window shows the instance as running and offers no Delete for it,
// and a deletion asked for anyway is refused. Once the game has ended it can
// be deleted.
TEST(MainWindow, AnInstanceWhoseGameRunsCannotBeDeleted) {
  shared::version::version_manifest::VersionInfo pack;
  pack.id = "pack-1";
  pack.name = "Pack";
  App a(manifest({}), [&](Config& c) {
    c.hide_launcher_after_launch = false;
    test_support::write_file(c.data_directory / "local_instances.json",
                             launcher::version::serialize_instances({{pack, launcher::version::InstanceStatus::UpToDate}}));
  });
  ASSERT_TRUE(a.app->instance_storage.get_instance("Pack"));
  const fs::path launcher_dir = a.app->config.get_launcher_dir();
  test_support::write_file(launcher_dir / "instances/Pack/saves/world.dat", "world");
  test_support::write_file(launcher_dir / "versions/pack-1/pack-1.jar", "client");
  // The game: runs until it is killed.
  const fs::path game = a.dir / "game.sh";
  test_support::write_file(game, "#!/bin/sh\nexec sleep 300\n");
  fs::permissions(game, fs::perms::owner_all);
  a.app->config.java_paths["Pack"] = game.string();
  launcher::launch::LaunchMetadata metadata;
  metadata.name = "Pack";
  metadata.id = metadata.parent_id = "pack-1";
  metadata.asset_index_id = std::string("idx");
  metadata.main_class = "Main";
  launcher::auth::AuthData offline("Steve", std::nullopt,
                                   launcher::auth::UserInfo("0a1b2c3d-0000-1111-2222-333344445555", "Steve"));
  a.app->launch_state.run_launch(*a.app->runtime, metadata, a.app->config, offline, false);
  ASSERT_TRUE(a.app->launch_state.status.is_running());

  auto still_there = [&] {
    return a.app->instance_storage.get_instance("Pack").has_value() &&
           fs::exists(launcher_dir / "instances/Pack/saves/world.dat");
  };
  // The window: the entry says the game runs and cannot be chosen.
  a.app->new_instance_state.delete_window_open = true;
  a.gui.frame();
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Not selected")) << a.gui.describe();
  a.gui.frame();
  auto entries = a.gui.find_text("Pack (Running...)");
  EXPECT_FALSE(entries.empty()) << a.gui.describe();
  if (!entries.empty()) a.gui.click(entries.back().center());
  a.gui.frame();
  EXPECT_EQ(a.app->new_instance_state.instance_to_delete, "");
  // Chosen and confirmed before the game started: Delete does nothing.
  a.app->new_instance_state.instance_to_delete = "Pack";
  a.app->new_instance_state.delete_confirmed = true;
  a.gui.frame();
  a.gui.frame();
  EXPECT_FALSE(a.gui.find_text("Pack (Running...)").empty()) << a.gui.describe();
  ASSERT_TRUE(a.gui.click_text("Delete")) << a.gui.describe();
  a.gui.frame();
  EXPECT_TRUE(still_there());
  EXPECT_TRUE(a.app->new_instance_state.delete_window_open);
  // The state refuses it too.
  a.app->delete_instance("Pack");
  EXPECT_TRUE(still_there());
  EXPECT_TRUE(a.app->launch_state.status.is_running());

  a.app->launch_state.kill();
  ASSERT_TRUE(a.frames_until([&] { return !a.app->launch_state.status.is_running(); }));
  a.gui.frame();
  a.gui.frame();
  EXPECT_FALSE(a.gui.find_text("Pack").empty()) << a.gui.describe();
  EXPECT_TRUE(a.gui.find_text("Pack (Running...)").empty()) << a.gui.describe();
  ASSERT_TRUE(a.gui.click_text("Delete")) << a.gui.describe();
  EXPECT_FALSE(a.app->instance_storage.get_instance("Pack"));
  EXPECT_FALSE(fs::exists(launcher_dir / "instances/Pack"));
}

// The game outlives the launcher that started it (a closed window, a kill):
// a launcher started afterwards on the same folder sees it running. The
// panel shows it as running, without Kill (it is not this launcher's child)
// and without a launch; a launch asked for anyway starts no second game; the
// delete window marks the instance and the delete refuses it, in the state
// too. Once the game has ended, all of that is back.
TEST(MainWindow, AGameStartedByAnEarlierLauncherKeepsItsInstance) {
  shared::version::version_manifest::VersionInfo pack;
  pack.id = "pack-1";
  pack.name = "Pack";
  TempDir place;
  const fs::path data = place / "data", started = place / "started.txt", game = place / "game.sh";
  test_support::write_file(game, "#!/bin/sh\necho started >> '" + started.string() + "'\nexec sleep 300\n");
  fs::permissions(game, fs::perms::owner_all);
  auto prepare = [&](Config& c) {
    c.data_directory = data;
    c.hide_launcher_after_launch = false;
    c.selected_instance_name = "Pack";
    c.java_paths["Pack"] = game.string();
    test_support::write_file(data / "local_instances.json",
                             launcher::version::serialize_instances({{pack, launcher::version::InstanceStatus::UpToDate}}));
  };
  test_support::write_file(data / "instances/Pack/saves/world/level.dat", "world");
  test_support::write_file(data / "versions/pack-1/pack-1.jar", "client");
  launcher::launch::LaunchMetadata metadata;
  metadata.name = "Pack";
  metadata.id = metadata.parent_id = "pack-1";
  metadata.asset_index_id = std::string("idx");
  metadata.main_class = "Main";
  const launcher::auth::AuthData offline("Steve", std::nullopt,
                                         launcher::auth::UserInfo("0a1b2c3d-0000-1111-2222-333344445555", "Steve"));
  struct Game {
    pid_t pid = -1;
    void end() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Game() { end(); }
  } running_game;
  {
    App first(manifest({}), prepare);
    first.app->launch_state.run_launch(*first.app->runtime, metadata, first.app->config, offline, false);
    const auto* launched = std::get_if<LaunchStatus::Running>(&first.app->launch_state.status.value);
    ASSERT_NE(launched, nullptr);
    running_game.pid = launched->process->child.pid();
    ASSERT_TRUE(first.frames_until([&] { return fs::exists(started); }));
  }  // that launcher is gone; its game goes on

  App second(manifest({}), prepare);
  auto still_there = [&] {
    return second.app->instance_storage.get_instance("Pack").has_value() &&
           fs::exists(data / "instances/Pack/saves/world/level.dat");
  };
  ASSERT_TRUE(second.frames_until([&] { return second.app->manifest_state.status == FetchStatus::Fetched; }));
  second.gui.frame();
  EXPECT_TRUE(second.app->instance_runs("Pack"));
  EXPECT_FALSE(second.gui.find_text("Running...").empty()) << second.gui.describe();
  for (const char* absent : {"Kill Minecraft", "Download and launch", "Launch (Offline)"}) {
    EXPECT_TRUE(second.gui.find_text(absent).empty()) << absent << ": " << second.gui.describe();
  }
  // Asked for anyway, the launch starts nothing.
  second.app->launch_state.run_launch(*second.app->runtime, metadata, second.app->config, offline, false);
  EXPECT_TRUE(second.app->launch_state.status.is_failed());
  EXPECT_EQ(test_support::read_file(started), "started\n");
  // The delete window and the delete.
  second.app->new_instance_state.delete_window_open = true;
  second.gui.frame();
  second.gui.frame();
  ASSERT_TRUE(second.gui.click_text("Not selected")) << second.gui.describe();
  second.gui.frame();
  EXPECT_FALSE(second.gui.find_text("Pack (Running...)").empty()) << second.gui.describe();
  second.app->delete_instance("Pack");
  EXPECT_TRUE(still_there());
  auto refused = second.app->runtime->block_on(
      second.app->instance_storage.delete_instance("Pack", second.app->config, second.app->runtime->blocking_executor()));
  ASSERT_FALSE(refused) << "the storage deleted the instance of a running game";
  EXPECT_TRUE(refused.error().is(launcher::launch::LaunchError::GameRunning)) << refused.error().detailed();
  EXPECT_TRUE(still_there());

  running_game.end();
  ASSERT_TRUE(second.frames_until([&] { return second.gui.find_text("Running...").empty(); })) << second.gui.describe();
  EXPECT_FALSE(second.app->instance_runs("Pack"));
  second.app->delete_instance("Pack");
  EXPECT_FALSE(second.app->instance_storage.get_instance("Pack").has_value());
  EXPECT_FALSE(fs::exists(data / "instances/Pack"));
}

// A delete works on the disk layouts a player has: instances/ linked to
// another disk, the launcher folder on a disk that is full (deleting is how
// space is freed). One that cannot work (the instance folder is a file
// system of its own) keeps the instance and leaves its sync and Java
// download running, and the delete window shows the whole error, the path
// and the system's reason, wrapped to the main window's width in both
// languages.
TEST(MainWindow, ADeleteWorksOnEveryDiskLayout) {
  enum class Layout { LinkedInstances, FullDisk, FolderIsAMountPoint };
  struct Case {
    Layout layout;
    const char* what;
    launcher::lang::Lang lang;
  };
  using launcher::lang::Lang;
  const Case cases[] = {
      {Layout::LinkedInstances, "instances/ linked to a tmpfs", Lang::English},
      {Layout::FullDisk, "the launcher folder on a full disk", Lang::English},
      {Layout::FolderIsAMountPoint, "the instance folder is a mount point", Lang::English},
      {Layout::FolderIsAMountPoint, "the instance folder is a mount point", Lang::Russian},
  };
  shared::version::version_manifest::VersionInfo pack;
  pack.id = "pack-1";
  pack.name = "Pack";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    std::string why;
    std::optional<test_support::TestMount> mount;
    fs::path data = place / "data";
    const fs::path games = place / "games";
    switch (c.layout) {
      case Layout::LinkedInstances:
        mount = test_support::TestMount::tmpfs(games, 8, why);
        if (mount) {
          fs::create_directories(data);
          fs::create_directory_symlink(games, data / "instances");
        }
        break;
      case Layout::FullDisk:
        mount = test_support::TestMount::ext4_image(place / "disk.img", place / "disk", 8, why);
        data = place / "disk/data";
        break;
      case Layout::FolderIsAMountPoint:
        // A long path, which the window wraps.
        data = place / "a folder with a rather long name for the data of the launcher" / "and one more below it" / "data";
        mount = test_support::TestMount::tmpfs(data / "instances/Pack", 1, why);
        break;
    }
    if (!mount) GTEST_SKIP() << "cannot mount a file system here: " << why;
    test_support::write_file(data / "instances/Pack/saves/world/level.dat", "world");
    App a(manifest({}), [&](Config& config) {
      config.data_directory = data;
      config.lang = c.lang;
      config.selected_instance_name = "Pack";
      test_support::write_file(data / "local_instances.json",
                               launcher::version::serialize_instances({{pack, launcher::version::InstanceStatus::UpToDate}}));
    });
    if (c.layout == Layout::FullDisk) {
      ASSERT_TRUE(test_support::fill_file_system(place / "disk"));
    }
    auto& sync = a.app->instance_sync_state;
    sync.sync_task = test_support::endless_task<SyncOutcome>(*a.app->runtime);
    sync.sync_instance_name = "Pack";
    auto& java = a.app->java_state;
    java.download_java_task = test_support::endless_task<JavaDownloadResult>(*a.app->runtime);
    java.download_target = JavaTarget{"Pack", "17"};

    a.app->delete_instance("Pack");
    if (c.layout != Layout::FolderIsAMountPoint) {
      EXPECT_FALSE(a.app->new_instance_state.delete_error) << *a.app->new_instance_state.delete_error;
      EXPECT_FALSE(a.app->instance_storage.get_instance("Pack").has_value());
      EXPECT_EQ(test_support::read_file(data / "local_instances.json"), "[]");
      EXPECT_FALSE(fs::exists(data / "instances/Pack"));
      // Moved aside on the instance's own disk, and removed from there.
      const fs::path aside = (c.layout == Layout::LinkedInstances ? games : data / "instances") /
                             launcher::version::DELETED_INSTANCES_DIR;
      EXPECT_TRUE(a.frames_until([&] { return fs::is_directory(aside) && fs::is_empty(aside); }));
      continue;
    }
    EXPECT_TRUE(a.app->instance_storage.get_instance("Pack").has_value());
    EXPECT_EQ(test_support::read_file(data / "instances/Pack/saves/world/level.dat"), "world");
    EXPECT_TRUE(sync.sync_task && !sync.sync_task->has_result()) << "the sync was cancelled";
    EXPECT_TRUE(java.download_java_task && !java.download_java_task->has_result()) << "the Java download was cancelled";
    ASSERT_TRUE(a.app->new_instance_state.delete_error);
    const std::string& error = *a.app->new_instance_state.delete_error;
    EXPECT_NE(error.find((data / "instances/Pack").string()), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(EBUSY)), std::string::npos) << error;
    a.app->new_instance_state.delete_window_open = true;
    for (int i = 0; i < 4; ++i) a.gui.frame();
    EXPECT_FALSE(a.gui.find_text("busy").empty()) << a.gui.describe();
    // Each line of it ends inside the main window (where the window stands
    // once it has grown is the window placement's concern).
    for (const auto& text : a.gui.drawn_texts()) {
      EXPECT_TRUE(text.min.x >= 0 && text.max.x <= 670)
          << "\"" << text.text << "\" from x " << text.min.x << " to " << text.max.x << " leaves the window";
    }
  }
}

}  // namespace

// A created vanilla and Fabric instance sync every file their documents name:
// the game document and the loader profile point at a loopback repository
// (a game version without built-in library overrides, which name public hosts).
TEST(MainWindow, CreatedInstancesSyncFromTheirGeneratedDocuments) {
  namespace vm = shared::version::version_metadata;
  namespace am = shared::version::asset_metadata;
  using generator_test::sha1;
  generator_test::Services fakes;
  TestServer repo;
  const std::string client = "client jar", library = "library jar", loader = "loader jar", object = "hello";
  repo.on_get("/client.jar", client);
  repo.on_get("/lib/dev/test/lib/1.0/lib-1.0.jar", library);
  repo.on_get("/maven/dev/test/loader/1.0/loader-1.0.jar", loader);
  repo.on_get("/agent.jar", "agent");
  repo.on_get("/objects/" + sha1(object).substr(0, 2) + "/" + sha1(object), object);
  am::AssetsMetadata assets;
  assets.objects["test/hello.txt"] = am::ObjectData{sha1(object)};
  const std::string index = shared::json::write(assets);
  repo.on_get("/index.json", index);

  vm::VersionMetadata game;
  game.id = "test-1.0";
  game.main_class = "Main";
  game.downloads = vm::Downloads{vm::Download{sha1(client), repo.url("/client.jar")}};
  game.asset_index = vm::AssetIndex{"test-index", sha1(index), repo.url("/index.json")};
  vm::Library lib;
  lib.name = "dev.test:lib:1.0";
  lib.downloads = vm::LibraryDownloads{vm::Download{sha1(library), repo.url("/lib/dev/test/lib/1.0/lib-1.0.jar")}, std::nullopt};
  game.libraries = {lib};
  fakes.game = shared::json::write(game);
  fakes.versions_server.on_get("/v1/packages/test-1.0.json", test_support::Reply::json(fakes.game));
  auto entry = fakes.game_entry();
  entry.id = "test-1.0";
  entry.url = fakes.versions_server.url("/v1/packages/test-1.0.json");
  entry.sha1 = sha1(fakes.game);
  fakes.fabric_server.on_get("/v2/versions/loader/test-1.0/0.15.7/profile/json",
                             test_support::Reply::json(R"({"id":"fabric-loader-0.15.7-test-1.0","inheritsFrom":"test-1.0",)"
                                                       R"("mainClass":"Knot","libraries":[{"name":"dev.test:loader:1.0",)"
                                                       R"("url":")" + repo.url("/maven") + R"("}]})"));

  App a(manifest({"Server"}));
  a.app->instance_sync_state.settings.assets_base_url = repo.url("/objects");
  a.app->instance_sync_state.settings.authlib_injector_url = repo.url("/agent.jar");
  a.app->instance_sync_state.settings.authlib_injector_sha1 = sha1("agent");
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  for (auto [loader_name, name] : {std::pair{"Vanilla", "Mine"}, std::pair{"Fabric", "Mine Fabric"}}) {
    a.app->new_instance_state.new_instance_window_open = true;
    a.app->new_instance_state.create_task = start_create_instance(
        *a.app->runtime, {"test-1.0", loader_name, std::string(loader_name) == "Fabric" ? "0.15.7" : "", name},
        {entry}, a.app->config.get_launcher_dir(), fakes.env(), a.gui.context().repaint());
    ASSERT_TRUE(a.frames_until([&] { return a.app->instance_storage.get_instance(name).has_value(); })) << name;

    a.app->select_instance(name);
    ASSERT_TRUE(a.frames_until([&] { return a.app->metadata_state.status == MetadataStatus::Ready; })) << name;
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Sync instance")) << a.gui.describe();
    ASSERT_TRUE(a.frames_until([&] { return a.app->instance_sync_state.status == SyncStatus::Synced; }))
        << name << "\n" << a.gui.describe();
    EXPECT_EQ(a.app->instance_storage.get_instance(name)->status, launcher::version::InstanceStatus::UpToDate);
  }
  const fs::path launcher_dir = a.app->config.get_launcher_dir();
  EXPECT_EQ(test_support::read_file(launcher_dir / "versions/test-1.0/test-1.0.jar"), client);
  EXPECT_EQ(test_support::read_file(launcher_dir / "libraries/dev/test/lib/1.0/lib-1.0.jar"), library);
  EXPECT_EQ(test_support::read_file(launcher_dir / "libraries/dev/test/loader/1.0/loader-1.0.jar"), loader);
  EXPECT_EQ(test_support::read_file(launcher_dir / "assets/objects" / sha1(object).substr(0, 2) / sha1(object)), object);
  EXPECT_EQ(test_support::read_file(launcher_dir / "assets/indexes/test-index.json"), index);
}

namespace {

// The smallest game a window test syncs and launches: a client, an empty
// asset index and the Java the tests run with, served by `docs` with the
// authlib-injector jar the sync fetches.
shared::version::version_metadata::VersionMetadata served_small_game(TestServer& docs) {
  namespace vm = shared::version::version_metadata;
  vm::VersionMetadata game;
  game.id = "test-1.0";
  game.main_class = "Main";
  game.downloads = vm::Downloads{vm::Download{generator_test::sha1("client"), docs.url("/client.jar")}};
  game.asset_index = vm::AssetIndex{"idx", generator_test::sha1(R"({"objects":{}})"), docs.url("/index.json")};
  game.java_version = vm::JavaVersion{17};  // the Java the tests run with
  docs.on_get("/client.jar", "client");
  docs.on_get("/index.json", R"({"objects":{}})");
  docs.on_get("/agent.jar", "agent");
  return game;
}

// The instance list of the one game `doc` (served by `docs` at /test-1.0.json).
std::string single_game_list(TestServer& docs, const std::string& doc) {
  docs.on_get("/test-1.0.json", test_support::Reply::json(doc));
  return R"({"versions":[{"id":"test-1.0","url":")" + docs.url("/test-1.0.json") + R"(","sha1":")" +
         generator_test::sha1(doc) + R"("}]})";
}

}  // namespace

// An instance recorded as up to date by a build that did not fetch the
// game's logger configuration lacks that file: it shows as not synced (the
// launch button syncs first) instead of as synced with a launch that fails
// on the missing file.
TEST(MainWindow, AnInstanceWithoutItsLoggerConfigurationIsNotShownSynced) {
  namespace vm = shared::version::version_metadata;
  TestServer docs;
  const std::string log_config = "<Configuration status=\"WARN\"/>\n";
  vm::VersionMetadata game = served_small_game(docs);
  game.logging = vm::Logging{vm::LoggingConfig{
      "-Dlog4j.configurationFile=${path}",
      vm::LoggingFile{"client-1.12.xml", generator_test::sha1(log_config), log_config.size(),
                      docs.url("/client-1.12.xml")},
      "log4j2-xml"}};
  docs.on_get("/client-1.12.xml", log_config);
  const std::string list = single_game_list(docs, shared::json::write(game));
  TempDir data;
  auto same_data = [&](Config& config) { config.data_directory = data / "data"; };
  // The status a start of the launcher shows once the list and the metadata are in.
  auto status_at_start = [&] {
    App a(list, same_data);
    EXPECT_TRUE(a.frames_until([&] {
      return a.app->manifest_state.status == FetchStatus::Fetched &&
             a.app->metadata_state.status == MetadataStatus::Ready && metadata_settled(*a.app);
    })) << a.gui.describe();
    a.gui.frame();
    return std::pair{a.app->instance_sync_state.status, a.gui.describe()};
  };

  fs::path log_config_file;
  {
    App a(list, same_data);
    a.app->instance_sync_state.settings.authlib_injector_url = docs.url("/agent.jar");
    a.app->instance_sync_state.settings.authlib_injector_sha1 = generator_test::sha1("agent");
    ASSERT_TRUE(a.frames_until([&] { return a.app->metadata_state.status == MetadataStatus::Ready; }));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Sync instance")) << a.gui.describe();
    ASSERT_TRUE(a.frames_until([&] { return a.app->instance_sync_state.status == SyncStatus::Synced; }))
        << a.gui.describe();
    log_config_file = a.app->config.get_assets_dir() / "log_configs/client-1.12.xml";
    ASSERT_EQ(test_support::read_file(log_config_file), log_config);
  }
  EXPECT_EQ(status_at_start().first, SyncStatus::Synced);

  // As an earlier build left it: recorded, but without the file.
  fs::remove(log_config_file);
  const auto [status, window] = status_at_start();
  EXPECT_EQ(status, SyncStatus::NotSynced);
  EXPECT_NE(window.find("Download and launch"), std::string::npos) << window;
}

// A message with a button below the launch panel makes the central panel grow
// into its bottom margin instead of cutting the button off.
TEST(MainWindow, CentralPanelGrowsToShowTheExitCodeAndItsButton) {
  TestServer docs;
  App a(single_game_list(docs, shared::json::write(served_small_game(docs))));
  a.app->instance_sync_state.settings.authlib_injector_url = docs.url("/agent.jar");
  a.app->instance_sync_state.settings.authlib_injector_sha1 = generator_test::sha1("agent");
  // The launch form (and the message under it) shows for a synced instance with its Java.
  ASSERT_TRUE(a.frames_until([&] { return a.app->metadata_state.status == MetadataStatus::Ready; }));
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Sync instance"));
  ASSERT_TRUE(a.frames_until([&] {
    return a.app->instance_sync_state.status == SyncStatus::Synced && a.app->java_state.status == JavaStatus::Installed;
  })) << a.gui.describe();
  auto panel_bottom = [] {
    ImGuiWindow* panel = ImGui::FindWindowByName("##central_panel");
    return panel ? panel->Pos.y + panel->Size.y : 0.0f;
  };
  a.gui.frame();
  const float nominal_bottom = panel_bottom();
  EXPECT_EQ(nominal_bottom, 450 - 100 - (ImGui::GetFrameHeight() + 2 * 2 + 2 * 5));

  a.app->launch_state.status.value = launcher::app::LaunchStatus::ProcessErrorCode{"3"};
  a.gui.frame();
  a.gui.frame();
  auto button = a.gui.find_text("Open logs folder");
  ASSERT_EQ(button.size(), 1u) << a.gui.describe();
  // The whole button lies inside the panel, above its inner margin (a pixel of rounding aside).
  EXPECT_LE(button[0].max.y + ImGui::GetStyle().FramePadding.y, panel_bottom() - 29);
  EXPECT_GT(panel_bottom(), nominal_bottom);

  a.app->launch_state.status.value = launcher::app::LaunchStatus::NotLaunched{};
  a.gui.frame();
  a.gui.frame();
  EXPECT_EQ(panel_bottom(), nominal_bottom);
}

// Created Forge and NeoForge instances, as the main window takes them: each
// is selected, its metadata loaded, synced, and launched. The game (the
// client jar) is a stand-in for the Forge bootstrap class the installer's
// document names; it writes its own command line, which is checked: the
// module path of the installer's libraries, the class path and the
// arguments of both documents. Then one instance is deleted: the shared
// documents, the libraries, the loader work directories and the other
// instance stay.
TEST(MainWindow, CreatedForgeAndNeoForgeInstancesSyncAndLaunch) {
  if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  namespace vm = shared::version::version_metadata;
  using generator_test::sha1;
  const char* path_env = std::getenv("PATH");
  const std::string java = shared::platform::find_in_path("java", path_env ? path_env : "")->string();

  // The stand-in game, built here.
  TempDir build;
  test_support::write_file(build / "src/cpw/mods/bootstraplauncher/BootstrapLauncher.java", R"(
package cpw.mods.bootstraplauncher;
import java.nio.file.*;
public class BootstrapLauncher {
  public static void main(String[] args) throws Exception {
    Files.write(Paths.get("launch-record.txt"), Files.readAllBytes(Paths.get("/proc/self/cmdline")));
  }
}
)");
  for (auto command : {std::vector<std::string>{"javac", "-d", (build / "classes").string(),
                                                (build / "src/cpw/mods/bootstraplauncher/BootstrapLauncher.java").string()},
                       std::vector<std::string>{"jar", "cf", (build / "client.jar").string(), "-C",
                                                (build / "classes").string(), "."}}) {
    auto ran = shared::platform::run_captured({.program = command[0], .args = {command.begin() + 1, command.end()}});
    ASSERT_TRUE(ran && ran->status.success()) << command[0] << ": " << (ran ? ran->stderr_text : ran.error().detailed());
  }
  const std::string client = test_support::read_file(build / "client.jar");

  TestServer repo;
  repo.on_get("/client.jar", client);
  repo.on_get("/agent.jar", "agent");
  const std::string index = R"({"objects":{}})";
  repo.on_get("/index.json", index);
  vm::VersionMetadata game;
  game.id = "test-1.0";  // no built-in library overrides (they name public hosts)
  game.main_class = "net.minecraft.client.main.Main";
  game.downloads = vm::Downloads{vm::Download{sha1(client), repo.url("/client.jar")}};
  game.asset_index = vm::AssetIndex{"5", sha1(index), repo.url("/index.json")};
  game.java_version = vm::JavaVersion{17};
  vm::Arguments game_args;
  game_args.jvm = {std::string("-Djava.library.path=${natives_directory}"), std::string("-cp"), std::string("${classpath}")};
  game_args.game = {std::string("--username"), std::string("${auth_player_name}"), std::string("--version"),
                    std::string("${version_name}"), std::string("--gameDir"), std::string("${game_directory}")};
  game.arguments = game_args;
  generator_test::Services fakes;
  fakes.game = shared::json::write(game);
  fakes.versions_server.on_get("/v1/packages/forge-game.json", test_support::Reply::json(fakes.game));
  auto entry = fakes.game_entry();
  entry.id = "test-1.0";
  entry.url = fakes.versions_server.url("/v1/packages/forge-game.json");
  entry.sha1 = sha1(fakes.game);

  TestServer maven;
  maven.on_get("/f/net/minecraftforge/forge/promotions_slim.json",
               test_support::Reply::json(R"({"promos":{"test-1.0-recommended":"47.2.0"}})"));
  maven.on_get("/f/net/minecraftforge/forge/maven-metadata.json",
               test_support::Reply::json(R"({"test-1.0":["test-1.0-47.2.0"]})"));
  maven.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml",
               test_support::Reply::text("<m><versioning><versions><version>20.1.5</version></versions></versioning></m>"));
  using test_support::FakeInstallerMode;
  test_support::serve_installer(
      maven, "/forge/net/minecraftforge/forge/test-1.0-47.2.0/forge-test-1.0-47.2.0-installer.jar",
      test_support::fake_installer_jar(FakeInstallerMode::Normal, "test-1.0-forge-47.2.0", "test-1.0"));
  test_support::serve_installer(maven, "/n/releases/net/neoforged/neoforge/20.1.5/neoforge-20.1.5-installer.jar",
                                test_support::fake_installer_jar(FakeInstallerMode::Normal, "neoforge-20.1.5", "test-1.0"));

  App a(manifest({"Server"}), [](Config& c) { c.hide_launcher_after_launch = false; });
  a.app->instance_sync_state.settings.authlib_injector_url = repo.url("/agent.jar");
  a.app->instance_sync_state.settings.authlib_injector_sha1 = sha1("agent");
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  const fs::path launcher_dir = a.app->config.get_launcher_dir();
  const fs::path libraries = launcher_dir / "libraries";
  const std::string modules = (libraries / "net/fake/a/1/a-1.jar").string() + ":" + (libraries / "net/fake/b/1/b-1.jar").string();
  struct Case {
    std::string loader, version, name, id;
  };
  for (const Case& c : {Case{"Forge", "47.2.0", "F", "test-1.0-forge-47.2.0"}, Case{"NeoForge", "20.1.5", "N", "neoforge-20.1.5"}}) {
    SCOPED_TRACE(c.loader);
    a.app->new_instance_state.new_instance_window_open = true;
    a.app->new_instance_state.create_task =
        start_create_instance(*a.app->runtime, {"test-1.0", c.loader, c.version, c.name}, {entry}, launcher_dir,
                              fakes.forge_env(maven), a.gui.context().repaint());
    ASSERT_TRUE(a.frames_until([&] { return a.app->instance_storage.get_instance(c.name).has_value(); },
                               std::chrono::seconds(60)));

    a.app->select_instance(c.name);
    ASSERT_TRUE(a.frames_until([&] { return a.app->metadata_state.status == MetadataStatus::Ready; }));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Sync instance")) << a.gui.describe();
    ASSERT_TRUE(a.frames_until([&] { return a.app->instance_sync_state.status == SyncStatus::Synced; })) << a.gui.describe();
    EXPECT_EQ(a.app->instance_storage.get_instance(c.name)->status, launcher::version::InstanceStatus::UpToDate);

    auto metadata = a.app->metadata_state.get_version_metadata(a.app->config);
    ASSERT_TRUE(metadata);
    a.app->config.java_paths[c.name] = java;
    a.app->config.xmx[c.name] = "1024M";
    launcher::auth::AuthData offline("Steve", std::nullopt,
                                     launcher::auth::UserInfo("0a1b2c3d-0000-1111-2222-333344445555", "Steve"));
    a.app->launch_state.run_launch(*a.app->runtime, launcher::launch::launch_metadata_of(*metadata),
                                   a.app->config, offline, false);
    ASSERT_TRUE(a.app->launch_state.status.is_running()) << a.gui.describe();
    ASSERT_TRUE(a.frames_until([&] { return !a.app->launch_state.status.is_running(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(a.app->launch_state.status.is_not_launched()) << test_support::read_file(launcher_dir / "logs/latest_minecraft_launch.log");

    // The command line, from the first option the documents give.
    const std::string record = test_support::read_file(launcher_dir / "instances" / c.name / "launch-record.txt");
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < record.size();) {
      const auto end = record.find('\0', start);
      argv.push_back(record.substr(start, end - start));
      start = end == std::string::npos ? record.size() : end + 1;
    }
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), java);
    auto first = std::find_if(argv.begin(), argv.end(),
                              [](const std::string& arg) { return arg.starts_with("-Djava.library.path="); });
    ASSERT_NE(first, argv.end()) << record;
    const std::vector<std::string> own(first, argv.end());
    const std::string client_jar = (launcher_dir / "versions" / c.id / (c.id + ".jar")).string();
    const std::vector<std::string> expected = {
        "-Djava.library.path=" + (launcher_dir / "natives/test-1.0").string(),
        "-cp",
        modules + ":" + client_jar,
        "-DlibraryDirectory=" + libraries.string(),
        "-p",
        modules,
        "--add-modules",
        "ALL-MODULE-PATH",
        "cpw.mods.bootstraplauncher.BootstrapLauncher",
        "--username",
        "Steve",
        "--version",
        c.id,
        "--gameDir",
        (launcher_dir / "instances" / c.name).string(),
        "--launchTarget",
        "forgeclient",
        "--fml.forgeVersion",
        "47.2.0"};
    EXPECT_EQ(own, expected);
  }

  // Deleting F leaves everything that is shared, and N.
  a.app->delete_instance("F");
  EXPECT_FALSE(a.app->instance_storage.get_instance("F"));
  EXPECT_FALSE(fs::exists(launcher_dir / "instances/F"));
  for (const char* kept : {"versions/test-1.0/test-1.0.json", "versions/test-1.0-forge-47.2.0/test-1.0-forge-47.2.0.json",
                           "versions/test-1.0-forge-47.2.0/test-1.0-forge-47.2.0.jar", "libraries/net/fake/a/1/a-1.jar",
                           "libraries/net/fake/b/1/b-1.jar", ".forge/test-1.0-47.2.0/forge.lock",
                           ".forge/test-1.0-47.2.0/versions/test-1.0-forge-47.2.0/test-1.0-forge-47.2.0.json",
                           ".neoforge/test-1.0-20.1.5/forge.lock", "versions/neoforge-20.1.5/neoforge-20.1.5.json",
                           "versions_extra/N.json", "instances/N/launch-record.txt"}) {
    EXPECT_TRUE(fs::exists(launcher_dir / kept)) << kept;
  }
  EXPECT_TRUE(a.app->instance_storage.get_instance("N"));
}

namespace {

namespace vm = shared::version::version_metadata;
namespace am = shared::version::asset_metadata;
using shared::version::version_manifest::VersionInfo;

// Games of one document each, served by `repo` with everything their sync
// fetches; each runs the recording game. Their version ids are none of the
// game's own, whose built-in library overrides name public hosts.
struct ServedGames {
  TestServer repo;
  ServedGames() { repo.on_get("/agent.jar", "agent"); }

  struct Game {
    std::string id;
    std::string mark;  // of its client jar
    std::optional<std::pair<std::string, std::string>> logger;  // file id and body
    std::string index_id = "idx";
    std::string index = R"({"objects":{}})";
  };
  // The entry of instance `name` for `game`; its files are served under /<name>/.
  VersionInfo entry(const std::string& name, const Game& game) {
    const std::string base = "/" + name;
    const std::string jar = recording_game_jar(game.mark);
    vm::VersionMetadata doc;
    doc.id = game.id;
    doc.main_class = "Main";
    doc.java_version = vm::JavaVersion{17};  // the Java the tests run with
    doc.arguments = recording_game_arguments();
    doc.downloads = vm::Downloads{vm::Download{test_support::sha1(jar), repo.url(base + "/client.jar")}};
    repo.on_get(base + "/client.jar", jar);
    doc.asset_index = vm::AssetIndex{game.index_id, test_support::sha1(game.index), repo.url(base + "/index.json")};
    repo.on_get(base + "/index.json", game.index);
    if (game.logger) {
      const auto& [id, body] = *game.logger;
      doc.logging = vm::Logging{vm::LoggingConfig{
          "-Dlog4j.configurationFile=${path}",
          vm::LoggingFile{id, test_support::sha1(body), body.size(), repo.url(logger_path(name))}, "log4j2-xml"}};
      repo.on_get(logger_path(name), body);
    }
    const std::string text = shared::json::write(doc);
    repo.on_get(base + "/" + game.id + ".json", test_support::Reply::json(text));
    VersionInfo info;
    info.id = game.id;
    info.url = repo.url(base + "/" + game.id + ".json");
    info.sha1 = test_support::sha1(text);
    info.name = name;
    return info;
  }
  static std::string logger_path(const std::string& name) { return "/" + name + "/logger.xml"; }
  // An object of the asset indexes, served by its hash.
  std::string object(const std::string& body) {
    const std::string h = test_support::sha1(body);
    repo.on_get("/objects/" + h.substr(0, 2) + "/" + h, body);
    return h;
  }
  std::size_t requests(const std::string& path) const { return repo.requests_to(path).size(); }

  void prepare(LauncherApp& app, std::initializer_list<std::string> names) { point_and_sign_in(app, repo, names); }
};

std::string listing(std::initializer_list<VersionInfo> entries) {
  shared::version::version_manifest::VersionManifest m;
  m.versions = entries;
  return shared::json::write(m);
}

// Presses the big button `text` once the window has settled, and frames
// until the selected instance's game has run and ended.
::testing::AssertionResult press_and_play(App& a, const std::string& text) {
  if (!a.frames_until([&] { return settled(*a.app); })) return ::testing::AssertionFailure() << "not settled\n" << a.gui.describe();
  a.gui.frame();
  if (!a.gui.click_text(text)) return ::testing::AssertionFailure() << "no " << text << "\n" << a.gui.describe();
  const std::string name = *a.app->config.selected_instance_name;
  if (!a.frames_until([&] { return game_record(*a.app, name) && !a.app->launch_state.status.is_running(); },
                      std::chrono::seconds(60))) {
    return ::testing::AssertionFailure() << "the game did not run\n" << a.gui.describe() << "\n"
                                         << test_support::read_file(a.app->config.get_launcher_dir() /
                                                                    "logs/latest_minecraft_launch.log");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

namespace {

// Every file below `dir` with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = test_support::read_file(e.path());
  }
  return files;
}

// The instance list a test changes while the window runs: an error until it
// answers, then `body`.
struct ChangingList {
  struct State {
    std::mutex mutex;
    bool answers = false;
    std::string body;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  void serve(std::string body) {
    std::lock_guard lock(state->mutex);
    state->answers = true;
    state->body = std::move(body);
  }
  TestServer::Handler handler() const {
    return [state = state](const test_support::RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      return state->answers ? test_support::Reply::json(state->body) : test_support::Reply::status_code(503);
    };
  }
};

// The list and the metadata have come, and the readiness check of that
// record has answered.
bool list_and_metadata_in(const LauncherApp& app) {
  return app.manifest_state.status == FetchStatus::Fetched && !app.manifest_state.task && !app.metadata_state.task &&
         app.metadata_state.status == MetadataStatus::Ready &&
         app.launch_readiness.answer() != launcher::app::LaunchReadinessState::Answer::Checking;
}

}  // namespace

// A local instance made in the new-instance window keeps its name, record,
// documents and every file of its folder when the server lists an instance
// of that name (the list was not loaded when it was made, or the server
// added the name later), whether or not the server's entry has a rule that
// deletes extra files: the selector shows it once, the server's entry is
// left out with a log line naming both, and neither Refresh, a sync nor a
// restart brings anything of the server's entry.
TEST(MainWindow, ALocalInstanceIsNeverTakenOverByAServerEntryOfItsName) {
  namespace vm = shared::version::version_metadata;
  namespace evm = shared::version::extra_version_metadata;
  using launcher::version::InstanceStatus;
  using shared::version::version_manifest::VersionInfo;
  struct Case {
    const char* name;
    bool list_loaded;  // when the local instance is made
    bool deleting_rule;
  };
  for (const Case& c : {Case{"no list loaded, deleting rule", false, true}, Case{"no list loaded, no deleting rule", false, false},
                        Case{"before the server lists it, deleting rule", true, true},
                        Case{"before the server lists it, no deleting rule", true, false}}) {
    SCOPED_TRACE(c.name);
    [&] {
      // The local instance's game, from the official version server of the creation.
      generator_test::Services fakes;
      TestServer docs;
      const std::string game_doc = shared::json::write(served_small_game(docs));
      fakes.versions_server.on_get("/v1/packages/test-1.0.json", test_support::Reply::json(game_doc));
      auto official = fakes.game_entry();
      official.id = "test-1.0";
      official.url = fakes.versions_server.url("/v1/packages/test-1.0.json");
      official.sha1 = generator_test::sha1(game_doc);

      // The server's "RP Pack": another game, and a rule on mods/.
      TestServer server_docs;
      vm::VersionMetadata server_game = served_small_game(server_docs);
      server_game.id = "rp-1.0";
      const std::string server_game_doc = shared::json::write(server_game);
      server_docs.on_get("/rp/rp-1.0.json", test_support::Reply::json(server_game_doc));
      server_docs.on_get("/rp/server-mod.jar", "the server's mod");
      evm::ExtraVersionMetadata extra;
      extra.auth_backend = evm::AuthBackend{evm::OfflineAuthBackend{}};
      evm::Include mods;
      mods.path = "mods";
      mods.overwrite = true;
      mods.delete_extra = c.deleting_rule;
      mods.objects = {evm::Object{"mods/server-mod.jar", test_support::sha1("the server's mod"),
                                  server_docs.url("/rp/server-mod.jar")}};
      extra.include = {mods};
      const std::string extra_text = shared::json::write(extra);
      server_docs.on_get("/rp/extra.json", test_support::Reply::json(extra_text));
      VersionInfo server_pack;
      server_pack.id = "rp-1.0";
      server_pack.url = server_docs.url("/rp/rp-1.0.json");
      server_pack.sha1 = test_support::sha1(server_game_doc);
      server_pack.name = "RP Pack";
      server_pack.extra_metadata_url = server_docs.url("/rp/extra.json");
      server_pack.extra_metadata_sha1 = test_support::sha1(extra_text);
      VersionInfo other;
      other.id = "other-1.0";
      other.url = server_docs.url("/other/other-1.0.json");
      other.sha1 = server_pack.sha1;
      other.name = "Other";

      ChangingList list;
      if (c.list_loaded) list.serve(listing({other}));
      TempDir data;
      auto same_data = [&](Config& config) { config.data_directory = data / "data"; };
      auto point = [&](LauncherApp& app) {
        app.instance_sync_state.settings.authlib_injector_url = docs.url("/agent.jar");
        app.instance_sync_state.settings.authlib_injector_sha1 = test_support::sha1("agent");
      };
      auto a = std::make_unique<App>(list.handler(), same_data);
      point(*a->app);
      ASSERT_TRUE(a->frames_until([&] {
        return !a->app->manifest_state.task && a->app->manifest_state.status != FetchStatus::Fetching;
      }));
      ASSERT_EQ(a->app->instance_storage.remote_versions.has_value(), c.list_loaded);

      // Made, synced, and played: the player's own mod and world.
      a->app->new_instance_state.create_task =
          start_create_instance(*a->app->runtime, {"test-1.0", "Vanilla", "", "RP Pack"}, {official},
                                a->app->config.get_launcher_dir(), fakes.env(), a->gui.context().repaint());
      ASSERT_TRUE(a->frames_until([&] { return a->app->instance_storage.get_instance("RP Pack").has_value(); }));
      a->app->select_instance("RP Pack");
      ASSERT_TRUE(a->frames_until([&] {
        return !a->app->metadata_state.task && a->app->metadata_state.status == MetadataStatus::Ready;
      }));
      a->app->instance_sync_state.schedule_sync(*a->app->runtime, a->app->metadata_state.get_version_metadata(a->app->config),
                                                false, a->app->config, a->gui.context());
      ASSERT_TRUE(a->frames_until([&] {
        return !a->app->instance_sync_state.sync_task &&
               a->app->instance_storage.get_instance("RP Pack")->status == InstanceStatus::UpToDate;
      })) << a->gui.describe();
      const fs::path launcher_dir = a->app->config.get_launcher_dir();
      const fs::path folder = launcher_dir / "instances/RP Pack";
      test_support::write_file(folder / "mods/my-own-mod.jar", "the player's mod");
      test_support::write_file(folder / "saves/My World/level.dat", "the player's world");
      const auto files = files_below(folder);
      const auto record = a->app->instance_storage.instances;
      ASSERT_EQ(record.size(), 1u);
      ASSERT_EQ(record[0].status, InstanceStatus::UpToDate);
      const std::string documents = test_support::read_file(launcher_dir / "versions_extra/RP Pack.json");
      const std::string list_file = test_support::read_file(launcher_dir / "local_instances.json");
      // Every difference from what the player had, or none.
      auto kept = [&](const char* when) -> ::testing::AssertionResult {
        const LauncherApp& app = *a->app;
        std::string changed;
        auto seen = app.instance_storage.get_instance("RP Pack");
        if (!seen || seen->version_info != record[0].version_info || seen->status != InstanceStatus::UpToDate) {
          changed += "; the selector's RP Pack is " + (seen ? seen->version_info.url : std::string("none"));
        }
        if (app.instance_storage.instances != record) changed += "; the local record changed";
        if (test_support::read_file(launcher_dir / "local_instances.json") != list_file) changed += "; local_instances.json changed";
        if (test_support::read_file(launcher_dir / "versions_extra/RP Pack.json") != documents) {
          changed += "; versions_extra/RP Pack.json is " + test_support::read_file(launcher_dir / "versions_extra/RP Pack.json");
        }
        const auto now = files_below(folder);
        for (const auto& [f, bytes] : files) {
          if (!now.contains(f)) changed += "; " + f + " is gone";
        }
        for (const auto& [f, bytes] : now) {
          if (!files.contains(f)) changed += "; " + f + " came";
        }
        if (!server_docs.requests_to("/rp/extra.json").empty() || !server_docs.requests_to("/rp/rp-1.0.json").empty()) {
          changed += "; the server's documents were fetched";
        }
        auto names = instance_names(app.instance_storage);
        if (std::count(names.local.begin(), names.local.end(), "RP Pack") != 1 ||
            std::count(names.server_only.begin(), names.server_only.end(), "RP Pack") != 0) {
          changed += "; the selector does not show RP Pack once";
        }
        if (changed.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << when << changed;
      };

      // The server lists "RP Pack".
      test_support::LogRecords storage_log("launcher::version::instance_storage");
      list.serve(listing({other, server_pack}));
      a->app->refresh();
      ASSERT_TRUE(a->frames_until([&] { return list_and_metadata_in(*a->app); })) << a->gui.describe();
      a->gui.frame();
      EXPECT_TRUE(kept("after Refresh"));
      const auto lines = storage_log.messages();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
        return m.find("RP Pack") != std::string::npos && m.find(server_pack.url) != std::string::npos &&
               m.find(record[0].version_info.url) != std::string::npos;
      })) << "no log line names both entries";

      // A sync.
      a->app->instance_sync_state.schedule_sync(*a->app->runtime, a->app->metadata_state.get_version_metadata(a->app->config),
                                                false, a->app->config, a->gui.context());
      ASSERT_TRUE(a->frames_until([&] { return !a->app->instance_sync_state.sync_task; }));
      a->gui.frame();
      EXPECT_TRUE(kept("after a sync"));
      EXPECT_TRUE(server_docs.requests_to("/rp/server-mod.jar").empty());

      // A restart (the App's Config is made afresh: the selection as config.json keeps it).
      a.reset();
      a = std::make_unique<App>(list.handler(), [&](Config& config) {
        same_data(config);
        config.selected_instance_name = "RP Pack";
      });
      point(*a->app);
      ASSERT_TRUE(a->frames_until([&] { return list_and_metadata_in(*a->app); })) << a->gui.describe();
      a->gui.frame();
      EXPECT_TRUE(kept("after a restart"));
      EXPECT_EQ(a->app->instance_sync_state.status, SyncStatus::Synced);
    }();
  }
}

// The names of the launcher's own folders below instances/ (the one it
// keeps deleted instances in, and the one earlier builds kept them in) are
// refused when the server lists them, with a log line; the rest of the list
// is taken as it is (its one other entry is selected as the only one offered).
TEST(MainWindow, AServerEntryNamedLikeAFolderOfTheLaunchersIsRefused) {
  test_support::LogRecords storage_log("launcher::version::instance_storage");
  const std::string own(launcher::version::DELETED_INSTANCES_DIR);
  // In another letter case it is the same folder on a disk that compares
  // names without it.
  App a(manifest({".deleted_instances", own, ".Deleted_Instances", "Pack"}));
  ASSERT_TRUE(a.frames_until([&] { return a.app->manifest_state.status == FetchStatus::Fetched; }));
  for (const std::string& name : {std::string(".deleted_instances"), own, std::string(".Deleted_Instances")}) {
    EXPECT_FALSE(a.app->instance_storage.get_instance(name).has_value()) << name;
    const auto warnings = storage_log.messages(shared::logs::Level::Warn);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [&](const std::string& m) { return m.find("\"" + name + "\"") != std::string::npos; }))
        << name;
  }
  auto names = instance_names(a.app->instance_storage);
  EXPECT_TRUE(names.local.empty());
  EXPECT_EQ(names.server_only, std::vector<std::string>{"Pack"});
  EXPECT_EQ(a.app->config.selected_instance_name, "Pack");
}

// An instance recorded as synced whose files the launch reads are not all
// in place with the bytes its documents name (as a build that did not place
// them left it, a file gone or replaced while the window shows Launch, the
// client jar another instance's) is not ready: the window says "Instance
// not synced" and offers Download and launch, and a press syncs, which puts
// the file back, before the game starts with its own bytes.
TEST(MainWindow, AnInstanceWhoseLaunchFilesAreNotInPlaceSyncsBeforeItsGameStarts) {
  if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  struct Case {
    const char* name;
    bool restart;  // the file changes while the launcher is closed; else while it shows Launch
    bool is_virtual, map_to_resources;
    const char* file;  // below the launcher folder
    bool other_bytes;  // the file gets other bytes; else it is removed
  };
  for (const Case& c : {Case{"logger configuration, restart", true, false, false, "assets/log_configs/client-1.12.xml", false},
                        Case{"logger configuration, while open", false, false, false, "assets/log_configs/client-1.12.xml", false},
                        Case{"client jar missing", true, false, false, "versions/old-1.6/old-1.6.jar", false},
                        Case{"client jar of another instance, while open", false, false, false, "versions/old-1.6/old-1.6.jar", true},
                        Case{"virtual copy", true, true, false, "assets/virtual/legacy/sound/step.ogg", false},
                        Case{"virtual copy with other bytes", true, true, false, "assets/virtual/legacy/sound/step.ogg", true},
                        Case{"resources copy", true, false, true, "instances/Pack/resources/sound/step.ogg", false},
                        Case{"resources copy with other bytes", true, false, true, "instances/Pack/resources/sound/step.ogg", true}}) {
    SCOPED_TRACE(c.name);
    [&] {
      ServedGames g;
      ServedGames::Game game{.id = "old-1.6", .mark = "game"};
      const std::string log_config = "<Configuration><PatternLayout pattern=\"%msg{nolookups}%n\"/></Configuration>\n";
      game.logger = {"client-1.12.xml", log_config};
      const std::string sound = "step sound";
      if (c.is_virtual || c.map_to_resources) {
        am::AssetsMetadata index;
        index.objects["sound/step.ogg"] = am::ObjectData{g.object(sound)};
        index.is_virtual = c.is_virtual;
        index.map_to_resources = c.map_to_resources;
        game.index_id = "legacy";
        game.index = shared::json::write(index);
      }
      const VersionInfo pack = g.entry("Pack", game);
      TempDir data;
      auto start = [&](Config& config) {
        config.data_directory = data / "data";
        select_pack(config);
      };
      const fs::path file = data / "data" / c.file;
      const std::string_view which(c.file);
      const bool logger = which.find("log_configs") != std::string_view::npos;
      const bool jar = which.ends_with(".jar");
      const std::string right = logger ? log_config : jar ? recording_game_jar(game.mark) : sound;
      auto change = [&] {
        if (!c.other_bytes) {
          fs::remove(file);
        } else {
          test_support::write_file(file, jar ? recording_game_jar("another instance") : "other sound");
        }
      };
      std::unique_ptr<App> a = std::make_unique<App>(listing({pack}), start);
      g.prepare(*a->app, {"Pack"});
      ASSERT_TRUE(press_and_play(*a, "Download and launch"));
      ASSERT_EQ(test_support::read_file(file), right);
      forget_game_record(*a->app, "Pack");
      if (c.restart) {
        a.reset();
        change();
        a = std::make_unique<App>(listing({pack}), start);
        g.prepare(*a->app, {"Pack"});
        ASSERT_TRUE(a->frames_until([&] { return settled(*a->app); }));
        a->gui.frame();
        EXPECT_FALSE(a->gui.find_text("Instance not synced").empty()) << a->gui.describe();
        EXPECT_TRUE(a->gui.find_text("Launch").empty()) << a->gui.describe();
      } else {
        change();
      }
      const std::size_t logger_requests = g.requests(ServedGames::logger_path("Pack"));
      ASSERT_TRUE(press_and_play(*a, c.restart ? "Download and launch" : "Launch"));
      EXPECT_EQ(test_support::read_file(file), right);
      EXPECT_EQ(g.requests(ServedGames::logger_path("Pack")), logger_requests + (logger ? 1 : 0));
      EXPECT_EQ(game_record(*a->app, "Pack")->logger, log_config);
      EXPECT_EQ(game_record(*a->app, "Pack")->mark, "game");
      EXPECT_EQ(a->app->instance_sync_state.status, SyncStatus::Synced);
    }();
  }
}

// Two instances whose documents name one logger configuration id, or one
// asset index id, with other bytes (vanilla 1.16.5's patched configuration
// and an old Forge's pre-fix one; the combat tests' reused index ids): after
// the second one's sync the first is not ready, and its launch brings its
// own bytes back before its game starts with them.
TEST(MainWindow, TwoInstancesNamingOneFileIdWithOtherBytesEachStartWithTheirOwn) {
  if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  const std::string patched = "<PatternLayout pattern=\"%msg{nolookups}%n\"/>\n";
  const std::string pre_fix = "<PatternLayout pattern=\"%msg%n\"/>\n";
  struct Case {
    const char* name;
    bool shared_logger;  // else a shared asset index id
  };
  for (const Case& c : {Case{"logger configuration", true}, Case{"asset index", false}}) {
    SCOPED_TRACE(c.name);
    [&] {
      ServedGames g;
      ServedGames::Game vanilla{.id = "vanilla-1.16", .mark = "vanilla"}, forge{.id = "forge-1.13", .mark = "forge"};
      if (c.shared_logger) {
        vanilla.logger = {"client-1.12.xml", patched};
        forge.logger = {"client-1.12.xml", pre_fix};
        forge.index_id = "1.13";
      } else {
        vanilla.index_id = forge.index_id = "1.16";
        vanilla.index = R"({"objects":{}})";
        forge.index = R"({"objects": {}})";
      }
      const VersionInfo v = g.entry("Vanilla", vanilla), f = g.entry("Forge", forge);
      App a(listing({v, f}), [](Config& config) {
        config.selected_instance_name = "Vanilla";
        config.hide_launcher_after_launch = false;
      });
      g.prepare(*a.app, {"Vanilla", "Forge"});
      ASSERT_TRUE(press_and_play(a, "Download and launch"));
      a.app->select_instance("Forge");
      ASSERT_TRUE(press_and_play(a, "Download and launch"));
      EXPECT_EQ(game_record(*a.app, "Forge")->logger, c.shared_logger ? pre_fix : "");
      EXPECT_EQ(game_record(*a.app, "Forge")->index, forge.index);

      forget_game_record(*a.app, "Vanilla");
      a.app->select_instance("Vanilla");
      ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
      a.gui.frame();
      EXPECT_FALSE(a.gui.find_text("Instance not synced").empty()) << a.gui.describe();
      ASSERT_TRUE(press_and_play(a, "Download and launch"));
      EXPECT_EQ(game_record(*a.app, "Vanilla")->logger, c.shared_logger ? patched : "");
      EXPECT_EQ(game_record(*a.app, "Vanilla")->index, vanilla.index);
      if (c.shared_logger) {
        EXPECT_EQ(g.requests(ServedGames::logger_path("Vanilla")), 2u);
      }
    }();
  }
}

// Version 1 synced; the server then lists version 2 (the same version id)
// and its documents are fetched, and the player quits without syncing. A
// start with the server unreachable holds version 2's documents, which are
// not what was synced: the panel offers Download and launch, whose sync
// fails for lack of connection and says so, and no game starts with version
// 1's files under version 2's documents.
TEST(MainWindow, AnOfflineStartAfterAnUnsyncedFetchLaunchesNothing) {
  if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  MovingPack p;
  const auto v1 = p.entry(1);
  TempDir data;
  auto start = [&](Config& config) {
    config.data_directory = data / "data";
    select_pack(config);
  };
  {
    App a(list_of(v1), start);
    p.prepare(*a.app);
    ASSERT_TRUE(press_and_play(a, "Download and launch"));
    EXPECT_EQ(game_record(*a.app, "Pack")->mark, "client-1");
    forget_game_record(*a.app, "Pack");
  }
  const auto v2 = p.entry(2);
  {
    App a(list_of(v2), start);
    p.prepare(*a.app);
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    ASSERT_EQ(json_of(a.app->metadata_state.get_version_metadata(a.app->config)->version_info), json_of(v2));
  }
  p.repo.stop();
  App a([](const test_support::RecordedRequest&) { return test_support::Reply::misbehave(test_support::Behaviour::CloseWithoutReply); },
        start);
  p.prepare(*a.app);
  ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
  ASSERT_EQ(a.app->metadata_state.status, MetadataStatus::ReadLocalOffline);
  a.gui.frame();
  EXPECT_FALSE(a.gui.find_text("Local metadata (offline)").empty()) << a.gui.describe();
  EXPECT_TRUE(a.gui.find_text("Launch").empty()) << a.gui.describe();
  ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
  ASSERT_TRUE(a.frames_until([&] { return !a.app->instance_sync_state.sync_task && !a.app->launch_state.launch_requested; }));
  a.gui.frame();
  a.gui.frame();
  EXPECT_TRUE(drawn_below(a.gui, "Download and launch", "No connection to instance sync server")) << a.gui.describe();
  EXPECT_TRUE(a.app->launch_state.status.is_not_launched());
  EXPECT_FALSE(game_record(*a.app, "Pack"));
}

namespace {

using VersionInfo = shared::version::version_manifest::VersionInfo;

// Instances whose documents a loopback repository serves: version n of the
// game `id` is /v<n>/<id>.json with the client jar /v<n>/<id>.jar (its bytes
// name its path). A held jar comes from `held` instead, which answers nothing
// until `jars` opens (its one thread waits), so that a sync stays in its
// download. Java packages come from `java`, which holds its answer back
// until it stops unless a test sets another route.
struct Games {
  TestServer repo;
  TestServer held;
  TestServer java;
  Gate jars;
  std::map<std::string, std::string> documents;  // by path

  Games() {
    repo.on_get("/index.json", R"({"objects":{}})");
    repo.on_get("/agent.jar", "agent");
    held.otherwise([opened = jars.opened](const test_support::RecordedRequest& r) {
      opened.wait();
      return test_support::Reply::bytes(jar_bytes(r.path));
    });
    java.on("/java/", test_support::Reply::misbehave(test_support::Behaviour::DelayHead));
  }
  ~Games() { jars.open(); }

  static std::string doc_path(const std::string& id, int n) { return "/v" + std::to_string(n) + "/" + id + ".json"; }
  static std::string jar_path(const std::string& id, int n) { return "/v" + std::to_string(n) + "/" + id + ".jar"; }
  static std::string jar_bytes(const std::string& path) { return "jar " + path; }

  // The entry `name` of version n of `id`, needing Java `java` (17: the one
  // the tests run with; another is downloaded), its document served.
  VersionInfo entry(const std::string& name, const std::string& id, int n = 1, int java_major = 17,
                    bool held_jar = false) {
    namespace vm = shared::version::version_metadata;
    const std::string jar = jar_path(id, n);
    vm::VersionMetadata doc;
    doc.id = id;
    doc.main_class = "Main";
    doc.minecraft_arguments = "--username ${auth_player_name}";
    doc.java_version = vm::JavaVersion{static_cast<std::uint64_t>(java_major)};
    doc.downloads = vm::Downloads{vm::Download{test_support::sha1(jar_bytes(jar)), (held_jar ? held : repo).url(jar)}};
    doc.asset_index = vm::AssetIndex{"idx", test_support::sha1(R"({"objects":{}})"), repo.url("/index.json")};
    repo.on_get(jar, jar_bytes(jar));
    const std::string path = doc_path(id, n);
    documents[path] = shared::json::write(doc);
    serve(path);
    VersionInfo info;
    info.id = id;
    info.url = repo.url(path);
    info.sha1 = test_support::sha1(documents[path]);
    info.name = name;
    return info;
  }
  void serve(const std::string& path) { repo.on_get(path, test_support::Reply::json(documents.at(path))); }
  std::size_t jar_requests(const std::string& id, int n) const {
    return repo.requests_to(jar_path(id, n)).size() + held.requests_to(jar_path(id, n)).size();
  }

  // The Java packages' address for the main window.
  std::function<void(AppServices&)> java_service() {
    return [this](AppServices& s) { s.java_download.metadata_url = java.url("/java/"); };
  }
  void prepare(LauncherApp& app, std::initializer_list<std::string> names) { point_and_sign_in(app, repo, names); }
};

std::string list_of_all(std::vector<VersionInfo> infos) {
  shared::version::version_manifest::VersionManifest m;
  m.versions = std::move(infos);
  return shared::json::write(m);
}

// A launch ran the game: it runs, or it has ended with its exit code.
bool game_ran(const LauncherApp& app) { return app.launch_state.status.is_running() || app.launch_state.status.error_code(); }

void end_game(App& a) {
  a.app->launch_state.kill();
  ASSERT_TRUE(a.frames_until([&] { return !a.app->launch_state.status.is_running(); }));
}

bool shows(const HeadlessGui& gui, std::string_view text) { return !gui.find_text(text).empty(); }

}  // namespace

// A selected instance without a record (its new document fails and no copy
// is on disk) cannot be pressed into a request that waits for ever; once its
// server answers again, the record comes with the next refresh and a press
// syncs and launches it.
TEST(MainWindow, DownloadAndLaunchCannotBePressedWhileTheInstanceHasNoRecord) {
  Games g;
  const auto v1 = g.entry("Pack", "pack-1");
  App a(list_of(v1), select_pack);
  g.prepare(*a.app, {"Pack"});
  ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));

  const auto v2 = g.entry("Pack", "pack-2", 2);
  g.repo.on_status(Games::doc_path("pack-2", 2), 500);
  a.server.on_get("/data/version_manifest.json", test_support::Reply::json(list_of(v2)));
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
  ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
  ASSERT_EQ(a.app->metadata_state.status, MetadataStatus::Error);
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
  a.gui.frame();
  EXPECT_FALSE(a.app->launch_state.launch_requested);
  EXPECT_FALSE(shows(a.gui, "Cancel launch")) << a.gui.describe();
  EXPECT_TRUE(shows(a.gui, "Download and launch")) << a.gui.describe();

  // The server serves the document again.
  g.serve(Games::doc_path("pack-2", 2));
  ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
  ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
  ASSERT_EQ(a.app->metadata_state.status, MetadataStatus::Ready);
  a.gui.frame();
  ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
  ASSERT_TRUE(a.frames_until([&] { return game_ran(*a.app); })) << a.gui.describe();
  EXPECT_EQ(g.jar_requests("pack-2", 2), 1u);
  end_game(a);
}

// A request whose instance's record a refresh takes away, while it waits
// for its Java download or while its sync runs: the record that comes next
// gets its own sync (the sync under way, of the entry the server has moved
// past, ends unrecorded and the request goes on), and when none comes the
// request ends and says why under the button.
TEST(MainWindow, ALaunchRequestGoesOnWithTheRecordARefreshBrings) {
  struct Case {
    const char* name;
    bool served;       // the new version's document; else it answers 500
    bool during_sync;  // the refresh comes while the request's sync downloads; else while Java downloads
  };
  for (const Case& c : {Case{"record", true, false}, Case{"no record", false, false},
                        Case{"Refresh during the sync", true, true}}) {
    SCOPED_TRACE(c.name);
    Games g;
    const int java = c.during_sync ? 17 : 99;
    const auto v1 = g.entry("Pack", "pack-1", 1, java, c.during_sync);
    App a(list_of(v1), select_pack, g.java_service());
    g.prepare(*a.app, {"Pack"});
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
    if (c.during_sync) {
      ASSERT_TRUE(g.held.wait_until([](const test_support::ServerStats& s) { return s.in_flight > 0; }));
    } else {
      // The sync ends; the Java download waits.
      ASSERT_TRUE(a.frames_until([&] {
        return !a.app->instance_sync_state.sync_task && a.app->instance_sync_state.status == SyncStatus::Synced;
      })) << a.gui.describe();
      ASSERT_TRUE(g.java.wait_until([](const test_support::ServerStats& s) { return s.in_flight > 0; }));
    }

    const auto v2 = g.entry("Pack", "pack-2", 2, java);
    if (!c.served) g.repo.on_status(Games::doc_path("pack-2", 2), 500);
    a.server.on_get("/data/version_manifest.json", test_support::Reply::json(list_of(v2)));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
    ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
    if (c.during_sync) {
      // Version 2's record is held; then version 1's files come.
      auto record = a.app->metadata_state.get_version_metadata(a.app->config);
      ASSERT_TRUE(record);
      ASSERT_EQ(json_of(record->version_info), json_of(v2));
      ASSERT_TRUE(a.app->instance_sync_state.sync_task);
      g.jars.open();
      ASSERT_TRUE(a.frames_until([&] { return game_ran(*a.app); })) << a.gui.describe();
      EXPECT_EQ(g.jar_requests("pack-2", 2), 1u);
      EXPECT_EQ(json_of(a.app->instance_storage.instances.at(0).version_info), json_of(v2));
      end_game(a);
    } else if (c.served) {
      ASSERT_TRUE(a.frames_until([&] {
        return g.jar_requests("pack-2", 2) == 1 && !a.app->instance_sync_state.sync_task;
      })) << a.gui.describe();
      a.gui.frame();
      EXPECT_EQ(json_of(a.app->instance_storage.instances.at(0).version_info), json_of(v2));
      EXPECT_TRUE(shows(a.gui, "Cancel launch")) << a.gui.describe();  // Java still downloads
    } else {
      a.gui.frame();
      a.gui.frame();
      EXPECT_FALSE(a.app->launch_state.launch_requested);
      EXPECT_TRUE(drawn_below(a.gui, "Download and launch", "Error getting metadata")) << a.gui.describe();
      a.app->config.lang = launcher::lang::Lang::Russian;
      a.gui.frame();
      a.gui.frame();
      EXPECT_TRUE(drawn_below(a.gui, "Загрузить и запустить", "Ошибка получения метаданных")) << a.gui.describe();
      a.app->config.lang = launcher::lang::Lang::English;
    }
  }
}

// Every thread of the window's blocking pool waits (as on a machine whose
// disk is slow or whose pool hashes a whole sync) until `release`.
class HeldBlockingPool {
 public:
  explicit HeldBlockingPool(shared::runtime::Runtime& runtime) : threads_(shared::runtime::online_processors()) {
    for (std::size_t i = 0; i < threads_; ++i) {
      asio::post(runtime.blocking_executor(), [this] {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      });
    }
  }
  ~HeldBlockingPool() { release(); }
  // Every thread waits.
  bool held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ == threads_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Runs `act` while the pool is held; true when it came back so. (A build
  // whose frame waited for the pool would wait for ever: after a long while
  // the pool is let go, and the answer is false.)
  bool returns_while_held(const std::function<void()>& act) {
    bool done = false, rescued = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done || open_; })) {
        rescued = true;
        open_ = true;
        changed_.notify_all();
      }
    });
    act();
    {
      std::lock_guard lock(mutex_);
      done = true;
      changed_.notify_all();
    }
    watchdog.join();
    std::lock_guard lock(mutex_);
    return !rescued && !open_;
  }

 private:
  std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;
  bool open_ = false;
};

// Whether the instance is ready to launch is worked out beside the window,
// never in a frame: while that check cannot go on, frames are drawn, the
// instance shows as being checked with nothing to press (Launch disabled
// while the launch's own check runs), and once it answers, Launch, or the
// game.
TEST(MainWindow, TheReadinessCheckNeverHoldsTheWindow) {
  struct Case {
    const char* name;
    bool launch;  // the press of Launch asks; else a sync's end
  };
  for (const Case& c : {Case{"after a sync", false}, Case{"at a launch", true}}) {
    SCOPED_TRACE(c.name);
    Games g;
    const auto v1 = g.entry("Pack", "pack-1");
    App a(list_of(v1), select_pack);
    g.prepare(*a.app, {"Pack"});
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Sync instance")) << a.gui.describe();
    ASSERT_TRUE(a.frames_until([&] {
      return a.app->instance_sync_state.status == SyncStatus::Synced && settled(*a.app);
    })) << a.gui.describe();
    a.gui.frame();
    const std::string launch_text = shows(a.gui, "Launch") ? "Launch" : "Launch (Offline)";
    ASSERT_TRUE(shows(a.gui, launch_text)) << a.gui.describe();

    HeldBlockingPool pool(*a.app->runtime);
    ASSERT_TRUE(pool.held());
    const bool returned = pool.returns_while_held([&] {
      if (c.launch) {
        a.gui.click_text(launch_text);
      } else {
        a.app->launch_readiness.files_changed();  // as a sync's end does
      }
      a.gui.frame();
      a.gui.frame();
    });
    ASSERT_TRUE(returned) << "a frame waited for the readiness check";
    EXPECT_FALSE(game_ran(*a.app));
    if (c.launch) {
      auto shown = a.gui.find_text(launch_text);
      ASSERT_EQ(shown.size(), 1u) << a.gui.describe();
      EXPECT_LT(shown[0].alpha, 1.0f) << "Launch can be pressed while its check runs";
    } else {
      EXPECT_FALSE(shows(a.gui, launch_text)) << a.gui.describe();
      auto shown = a.gui.find_text("Download and launch");
      ASSERT_EQ(shown.size(), 1u) << a.gui.describe();
      EXPECT_LT(shown[0].alpha, 1.0f) << "Download and launch can be pressed while the check runs";
    }
    EXPECT_TRUE(shows(a.gui, "Checking files...")) << a.gui.describe();

    pool.release();
    if (c.launch) {
      ASSERT_TRUE(a.frames_until([&] { return game_ran(*a.app); })) << a.gui.describe();
      end_game(a);
    } else {
      ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); })) << a.gui.describe();
      a.gui.frame();
      EXPECT_TRUE(shows(a.gui, launch_text)) << a.gui.describe();
      EXPECT_TRUE(shows(a.gui, "Instance up-to-date")) << a.gui.describe();
    }
  }
}

// A sync that ends while a refresh has taken the selected instance's record
// away is taken at once: its window closes, and its request goes on with
// the record that comes back, or ends when none comes.
TEST(MainWindow, ASyncThatEndsWhileTheSelectionHasNoRecordIsTaken) {
  struct Case {
    const char* name;
    bool same_list;  // the list comes again (held until the sync has ended); else a version whose document fails
  };
  for (const Case& c : {Case{"record comes back", true}, Case{"no record", false}}) {
    SCOPED_TRACE(c.name);
    Games g;
    Gate list;
    const auto v1 = g.entry("Pack", "pack-1", 1, 17, true);
    App a(list_of(v1), select_pack);
    a.on_exit = [&] { list.open(); };
    g.prepare(*a.app, {"Pack"});
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
    ASSERT_TRUE(g.held.wait_until([](const test_support::ServerStats& s) { return s.in_flight > 0; }));

    if (c.same_list) {
      a.server.on("/data/version_manifest.json", list.holding(test_support::Reply::json(list_of(v1))));
    } else {
      const auto v2 = g.entry("Pack", "pack-2", 2);
      g.repo.on_status(Games::doc_path("pack-2", 2), 500);
      a.server.on_get("/data/version_manifest.json", test_support::Reply::json(list_of(v2)));
    }
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
    if (!c.same_list) {
      ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
    }
    ASSERT_FALSE(a.app->metadata_state.get_version_metadata(a.app->config));

    g.jars.open();
    ASSERT_TRUE(a.frames_until([&] { return !a.app->instance_sync_state.sync_task; })) << a.gui.describe();
    a.gui.frame();
    a.gui.frame();
    EXPECT_FALSE(shows(a.gui, "Cancel download")) << a.gui.describe();
    if (c.same_list) {
      EXPECT_TRUE(a.app->launch_state.launch_requested);  // it waits for the record
      list.open();
      ASSERT_TRUE(a.frames_until([&] { return game_ran(*a.app); })) << a.gui.describe();
      EXPECT_EQ(g.jar_requests("pack-1", 1), 1u);
      end_game(a);
    } else {
      EXPECT_FALSE(a.app->launch_state.launch_requested);
      EXPECT_TRUE(drawn_below(a.gui, "Download and launch", "Error getting metadata")) << a.gui.describe();
    }
  }
}

// A launch request is for the instance it was made on: deleting that
// instance, picking another, or a delete in the delete window (which leaves
// no instance selected) ends it and stops its sync and its Java download,
// so that no game starts unasked, neither the other instance's nor its own
// when it is picked again.
TEST(MainWindow, ALaunchRequestEndsWithItsInstance) {
  struct Case {
    const char* name;
    int java;               // Pack's Java: 17 is there, another is downloaded
    bool java_fails;        // the Java packages answer 500 (else they hold their answer)
    bool delete_during_sync;  // Pack's jar is held and Pack deleted (else Other is picked)
    bool delete_another;      // then the delete window deletes Third, another local instance
  };
  for (const Case& c : {Case{"deleted during its sync", 17, false, true, false},
                        Case{"its Java download failed", 99, true, false, false},
                        Case{"its Java download runs", 99, false, false, false},
                        Case{"another instance deleted after its Java download failed", 99, true, false, true},
                        Case{"another instance deleted while its Java download runs", 99, false, false, true}}) {
    SCOPED_TRACE(c.name);
    Games g;
    if (c.java_fails) g.java.on_status("/java/", 500);
    const auto other = g.entry("Other", "other-1");
    const auto pack = g.entry("Pack", "pack-1", 1, c.java, c.delete_during_sync);
    App a(list_of_all({other, pack}), [](Config& config) {
      config.selected_instance_name = "Other";
      config.hide_launcher_after_launch = false;
    }, g.java_service());
    g.prepare(*a.app, {"Pack", "Other"});
    VersionInfo third;
    third.id = "third-1";
    third.name = "Third";
    a.app->runtime->block_on(
        a.app->instance_storage.add_instance(third, a.app->config, a.app->runtime->blocking_executor()));
    // Other is synced and has its Java.
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Sync instance")) << a.gui.describe();
    ASSERT_TRUE(a.frames_until([&] {
      return a.app->instance_sync_state.status == SyncStatus::Synced && a.app->java_state.status == JavaStatus::Installed;
    })) << a.gui.describe();

    a.app->select_instance("Pack");
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text("Download and launch")) << a.gui.describe();
    if (c.delete_during_sync) {
      ASSERT_TRUE(g.held.wait_until([](const test_support::ServerStats& s) { return s.in_flight > 0; }));
      a.app->delete_instance("Pack");
    } else if (c.java_fails) {
      ASSERT_TRUE(a.frames_until([&] {
        return a.app->java_state.status == JavaStatus::DownloadError && !a.app->instance_sync_state.sync_task;
      })) << a.gui.describe();
    } else {
      ASSERT_TRUE(g.java.wait_until([](const test_support::ServerStats& s) { return s.in_flight > 0; }));
    }
    if (c.delete_another) {
      a.app->new_instance_state.delete_window_open = true;
      a.app->new_instance_state.instance_to_delete = "Third";
      a.app->new_instance_state.delete_confirmed = true;
      a.gui.frame();
      a.gui.frame();
      ASSERT_TRUE(a.gui.click_text("Delete")) << a.gui.describe();
      ASSERT_FALSE(a.app->instance_storage.get_instance("Third")) << a.gui.describe();
      EXPECT_FALSE(a.app->config.selected_instance_name);
      EXPECT_FALSE(a.app->launch_state.launch_requested) << "Pack's request outlived the delete";
    }

    a.app->select_instance("Other");
    ASSERT_TRUE(a.frames_until([&] {
      return settled(*a.app) && a.app->java_state.status == JavaStatus::Installed &&
             !a.app->java_state.download_java_task && !a.app->instance_sync_state.sync_task;
    })) << a.gui.describe();
    a.gui.frame();
    a.gui.frame();
    EXPECT_TRUE(a.app->launch_state.status.is_not_launched());
    EXPECT_FALSE(a.app->launch_state.launch_requested);
    EXPECT_TRUE(shows(a.gui, "Launch") || shows(a.gui, "Launch (Offline)")) << a.gui.describe();
    EXPECT_FALSE(shows(a.gui, "Cancel launch")) << a.gui.describe();
    if (game_ran(*a.app)) end_game(a);
    if (c.delete_another) {
      // Pack picked again waits for a press: its request is not taken up again.
      a.app->select_instance("Pack");
      ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); })) << a.gui.describe();
      a.gui.frame();
      a.gui.frame();
      EXPECT_FALSE(a.app->launch_state.launch_requested);
      EXPECT_FALSE(a.app->java_state.download_java_task) << "Pack's Java download started again unasked";
      EXPECT_TRUE(shows(a.gui, "Download and launch")) << a.gui.describe();
    }
  }
}

// A record read from the copies on disk because the server failed keeps
// saying so when its instance is picked again: it is not taken as current.
TEST(MainWindow, AFallBackRecordPickedAgainShowsItsStatus) {
  struct Case {
    const char* name;
    bool server_gone;  // else the new version's document answers 404
    MetadataStatus status;
    const char* text;
  };
  for (const Case& c : {Case{"404", false, MetadataStatus::ReadLocalRemoteError, "Local metadata (fetch error)"},
                        Case{"no connection", true, MetadataStatus::ReadLocalOffline, "Local metadata (offline)"}}) {
    SCOPED_TRACE(c.name);
    Games g;
    const auto other = g.entry("Other", "other-1");
    const auto v1 = g.entry("Pack", "pack", 1);
    App a(list_of_all({other, v1}), select_pack);
    g.prepare(*a.app, {"Pack", "Other"});
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    ASSERT_EQ(a.app->metadata_state.status, MetadataStatus::Ready);

    // Version 2 is listed; its document cannot be had, so the copy of 1 is read.
    const auto v2 = g.entry("Pack", "pack", 2);
    if (c.server_gone) {
      g.repo.stop();
    } else {
      g.repo.on_status(Games::doc_path("pack", 2), 404);
    }
    a.server.on_get("/data/version_manifest.json", test_support::Reply::json(list_of_all({other, v2})));
    a.gui.frame();
    ASSERT_TRUE(a.gui.click_text(launcher::gui::symbols("🔄")));
    ASSERT_TRUE(a.frames_until([&] { return settled(*a.app); }));
    ASSERT_EQ(a.app->metadata_state.status, c.status);

    for (int pick = 0; pick < 2; ++pick) {
      SCOPED_TRACE(pick == 0 ? "as fetched" : "picked again");
      if (pick == 1) {
        a.app->select_instance("Other");
        ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
        a.app->select_instance("Pack");
        ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
      }
      a.gui.frame();
      a.gui.frame();
      EXPECT_EQ(a.app->metadata_state.status, c.status);
      EXPECT_TRUE(shows(a.gui, c.text)) << a.gui.describe();
      EXPECT_FALSE(shows(a.gui, "Instance not synced")) << a.gui.describe();
    }
  }
}

// A metadata document longer than the instance list may be (8 MiB) fails its
// download, even when its SHA-1 is the one listed: no copy on disk, so the
// instance has no record.
TEST(MainWindow, AMetadataDocumentPastTheCapIsRefused) {
  struct Case {
    const char* name;
    bool extra;  // the extra metadata document is the long one, else the version document
  };
  for (const Case& c : {Case{"version document", false}, Case{"extra metadata", true}}) {
    SCOPED_TRACE(c.name);
    Games g;
    auto pack = g.entry("Pack", "pack-1");
    const std::string padding((std::size_t{8} << 20) + 1 - (c.extra ? 0 : g.documents[Games::doc_path("pack-1", 1)].size()), ' ');
    std::string extra = R"({"recommended_xmx":"3G"})";
    if (c.extra) {
      extra += padding;
    } else {
      std::string& doc = g.documents[Games::doc_path("pack-1", 1)];
      doc += padding;
      g.serve(Games::doc_path("pack-1", 1));
      pack.sha1 = test_support::sha1(doc);
    }
    g.repo.on_get("/extra/pack.json", test_support::Reply::json(extra));
    pack.extra_metadata_url = g.repo.url("/extra/pack.json");
    pack.extra_metadata_sha1 = test_support::sha1(extra);
    test_support::LogRecords log("launcher::app::metadata_state");
    App a(list_of(pack), select_pack);
    ASSERT_TRUE(a.frames_until([&] { return metadata_settled(*a.app); }));
    EXPECT_EQ(a.app->metadata_state.status, MetadataStatus::Error);
    EXPECT_FALSE(a.app->metadata_state.get_version_metadata(a.app->config));
    const auto errors = log.messages(shared::logs::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("larger than 8388608 bytes"), std::string::npos) << errors[0];
  }
}
