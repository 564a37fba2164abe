// The new-instance window's body drawn headless: catalog states, the
// choices, the name rules and the create area.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <thread>

#include "app/new_instance_state.hpp"
#include "version/instance_storage.hpp"
#include "runtime/runtime.hpp"
#include "shared/loader_generator/real_forge_catalog.hpp"
#include "support/headless_gui.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::app::AllVersionsMetadata;
using launcher::app::AllVersionsResult;
using launcher::app::BackgroundTask;
using launcher::app::CreateResult;
using launcher::app::NewInstanceMetadataState;
using launcher::app::NewInstanceParams;
using launcher::app::NewInstanceState;
using launcher::app::PerVersionMetadata;
using launcher::app::PerVersionResult;
using shared::version::version_manifest::VersionInfo;

// Stands for work still in progress: the coroutine sleeps for an hour, far longer than a test
// runs, so a task made from it has no result to take. The failure after the wait only gives the
// coroutine something to return.
template <class T>
asio::awaitable<T> pending() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return T(shared::fail(shared::Error::text("never")));
}

// The opposite of pending: finishes without suspending. The value is taken by copy so that it
// lives in the coroutine's own frame and not in the caller's.
template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

// A small catalog with gaps chosen for the tests: Forge has builds only for 1.20.1, NeoForge only
// for 1.21 versions. The promotions make 47.2.0 recommended although 47.3.0 is newer, so the two
// choices can be told apart.
AllVersionsMetadata catalogs() {
  AllVersionsMetadata all;
  for (const char* id : {"1.21.1", "1.20.1"}) {
    VersionInfo v;
    v.id = id;
    all.version_manifest.versions.push_back(v);
  }
  all.forge_maven_metadata.versions["1.20.1"] = {"1.20.1-47.1.0", "1.20.1-47.2.0", "1.20.1-47.3.0"};
  all.forge_promotions.promos = {{"1.20.1-recommended", "47.2.0"}, {"1.20.1-latest", "47.3.0"}};
  // 21.10.3 begins with the same characters as 21.1 but belongs to another game version; it
  // catches matching by bare text prefix.
  all.neoforge_maven_metadata.versioning.versions.version = {"21.1.5", "21.1.77", "21.10.3"};
  return all;
}

// Draws the window body without the launcher around it. The three actions record what the window
// asks for and hand back tasks that stay unfinished, so a test decides itself when a result
// arrives, by replacing a task or by writing the state directly.
class NewInstanceWindow : public ::testing::Test {
 protected:
  // Declared before the state so that it is destroyed after it: the state may still hold tasks
  // started on this runtime.
  shared::runtime::Runtime runtime{1, 1};
  test_support::HeadlessGui gui{{900, 600}};
  NewInstanceState state;
  std::vector<std::string> existing{"Local", "Remote"};
  int catalog_fetches = 0;
  std::vector<std::string> per_version_fetches;
  std::vector<NewInstanceParams> creations;
  launcher::app::NewInstanceActions actions;
  launcher::lang::Lang lang = launcher::lang::Lang::English;

  // The callbacks capture this, so they see later changes to the members; a test can switch lang
  // or existing between two draws.
  NewInstanceWindow() {
    actions.fetch_all_metadata = [this] {
      ++catalog_fetches;
      return BackgroundTask<AllVersionsResult>::with_callback(pending<AllVersionsResult>(), runtime, [] {});
    };
    actions.fetch_per_version = [this](const std::string& v) {
      per_version_fetches.push_back(v);
      return BackgroundTask<PerVersionResult>::with_callback(pending<PerVersionResult>(), runtime, [] {});
    };
    // Only the chosen parameters are kept; the list of game versions passed along is ignored.
    actions.create = [this](NewInstanceParams p, std::vector<VersionInfo>) {
      creations.push_back(p);
      return BackgroundTask<CreateResult>::with_callback(pending<CreateResult>(), runtime, [] {});
    };
    gui.set_draw([this] {
      // Pinning the window to the corner keeps positions steady between frames, and the part after
      // ### fixes its identity apart from the visible title.
      ImGui::SetNextWindowPos({0, 0});
      ImGui::Begin("New instance###w", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      state.render_new_instance_body(lang, existing, actions);
      ImGui::End();
    });
  }

  // Two frames: an auto-sizing window shows its content from the second.
  void draw() {
    gui.frame();
    gui.frame();
  }
  // Looks at what has been drawn already, so a change of state shows only after draw().
  bool shows(std::string_view text) const { return !gui.find_text(text).empty(); }

  // Puts the finished catalog straight into the state, with no task and no call of the fetch
  // action.
  void load_all() {
    NewInstanceMetadataState<AllVersionsMetadata>::Loaded loaded{catalogs()};
    state.all_versions_metadata.state = std::move(loaded);
  }
  // The real public Forge catalog, with 1.7.2, 1.7.10, 1.8.9 and 1.10 among the game versions.
  void load_real_catalogs() {
    // Starts from the small catalog and replaces only its Forge half; the NeoForge builds and the
    // first two game versions stay.
    auto all = catalogs();
    for (const char* id : {"1.10", "1.8.9", "1.7.10", "1.7.2"}) {
      VersionInfo v;
      v.id = id;
      all.version_manifest.versions.push_back(v);
    }
    auto maven = shared::loader_generator::forge::ForgeMavenMetadata::parse(generator_test::real_forge_maven_metadata());
    ASSERT_TRUE(maven) << maven.error().detailed();
    auto promotions = shared::loader_generator::forge::ForgePromotions::parse(generator_test::real_forge_promotions());
    ASSERT_TRUE(promotions) << promotions.error().detailed();
    all.forge_maven_metadata = std::move(*maven);
    all.forge_promotions = std::move(*promotions);
    NewInstanceMetadataState<AllVersionsMetadata>::Loaded loaded{std::move(all)};
    state.all_versions_metadata.state = std::move(loaded);
  }
  // One Fabric build is enough to make Fabric appear among the loaders.
  void load_per_version() {
    PerVersionMetadata per;
    per.fabric_versions.versions.resize(1);
    per.fabric_versions.versions[0].loader.version = "0.16.0";
    NewInstanceMetadataState<PerVersionMetadata>::Loaded loaded{std::move(per)};
    state.per_version_metadata.state = std::move(loaded);
  }
};

TEST_F(NewInstanceWindow, CatalogLoadingOfflineAndRetry) {
  // This direct call is the first of the two fetches counted below; the Retry button makes the
  // second.
  state.all_versions_task = actions.fetch_all_metadata();
  draw();
  EXPECT_TRUE(shows("New instance name"));
  EXPECT_TRUE(shows("Loading metadata...")) << gui.describe();
  EXPECT_FALSE(shows("Retry"));
  EXPECT_FALSE(shows("Game version"));

  // A connection failure becomes Offline, with Retry.
  auto offline = shared::fail(shared::Error::http(shared::HttpFailure{.connect = true}, 7, "refused", "http://x"));
  // Swaps the unfinished task for one that ends at once in a refused connection. It does not go
  // through the action, so the fetch count stays at one.
  state.all_versions_task =
      BackgroundTask<AllVersionsResult>::with_callback(ready<AllVersionsResult>(offline), runtime, [] {});
  // The task runs on another thread, so its result is polled for, up to 2000 times with a pause of
  // 1 ms. If it never comes, the loop still ends and the checks below fail.
  for (int i = 0; i < 2000 && !state.all_versions_task->has_result(); ++i) std::this_thread::sleep_for(1ms);
  // Moves the finished result from the task into the metadata state and clears the task. The
  // fixture's draw only renders the body, so the test takes this step itself.
  state.take_catalog_results();
  EXPECT_FALSE(state.all_versions_task);
  draw();
  EXPECT_TRUE(shows("No connection to metadata server")) << gui.describe();
  EXPECT_FALSE(shows("Game version"));
  ASSERT_TRUE(gui.click_text("Retry"));
  EXPECT_EQ(catalog_fetches, 2);
  EXPECT_TRUE(state.all_versions_task);

  // Any other failure is Error.
  auto other = shared::fail(shared::Error::http_status(500, "http://x"));
  // Status 500 means that a server did answer, so this must not be reported as a missing
  // connection.
  state.all_versions_task = BackgroundTask<AllVersionsResult>::with_callback(ready<AllVersionsResult>(other), runtime, [] {});
  for (int i = 0; i < 2000 && !state.all_versions_task->has_result(); ++i) std::this_thread::sleep_for(1ms);
  state.take_catalog_results();
  draw();
  EXPECT_TRUE(shows("Error fetching metadata")) << gui.describe();
  EXPECT_TRUE(shows("Retry"));
}

TEST_F(NewInstanceWindow, ChoosingAGameVersionStartsItsLoaderList) {
  load_all();
  // A leftover Forge choice, set so that the reset to Vanilla with an empty build can be seen
  // after the game version changes.
  state.loader = "Forge";
  state.loader_version = "47.1.0";
  draw();
  auto label = gui.find_text("Game version");
  ASSERT_FALSE(label.empty()) << gui.describe();
  // The box is reached by its place: 40 pixels right of the label's end, at the label's middle
  // height.
  gui.click({label[0].max.x + 40, label[0].center().y});
  draw();  // the list pops up
  ASSERT_TRUE(gui.click_text("1.20.1")) << gui.describe();
  EXPECT_EQ(state.game_version, "1.20.1");
  // One entry means the choice asked for its loader list exactly once, not once per drawn frame.
  EXPECT_EQ(per_version_fetches, (std::vector<std::string>{"1.20.1"}));
  EXPECT_EQ(state.loader, "Vanilla");
  EXPECT_EQ(state.loader_version, "");
  draw();
  EXPECT_TRUE(shows("Loading metadata..."));
  // The loader choice stays hidden while the per-version task is unfinished.
  EXPECT_FALSE(shows("Loader"));
}

TEST_F(NewInstanceWindow, ForgePreselectsRecommendedAndLabelsPromotions) {
  load_all();
  load_per_version();
  state.game_version = "1.20.1";
  state.loader = "Vanilla";
  draw();
  // The box shows its current value, so clicking that text opens the loader list.
  ASSERT_TRUE(gui.click_text("Vanilla"));
  draw();
  EXPECT_TRUE(shows("Fabric"));
  EXPECT_TRUE(shows("Forge"));
  EXPECT_FALSE(shows("NeoForge")) << gui.describe();  // no NeoForge build for 1.20.1
  ASSERT_TRUE(gui.click_text("Forge"));
  EXPECT_EQ(state.loader, "Forge");
  // Choosing Forge leaves the build to be filled in on this draw: the recommended 47.2.0 wins over
  // the newer 47.3.0.
  draw();
  EXPECT_EQ(state.loader_version, "47.2.0");
  ASSERT_TRUE(gui.click_text("47.2.0"));
  draw();
  EXPECT_TRUE(shows("47.3.0 (latest)")) << gui.describe();
  EXPECT_TRUE(shows("47.2.0 (recommended)"));
  EXPECT_TRUE(shows("47.1.0"));

  // NeoForge for 1.21.1: the newest matching build, not 21.10.3.
  state.game_version = "1.21.1";
  state.loader = "NeoForge";
  // Emptied so that the next draw has to preselect a build again.
  state.loader_version.clear();
  draw();
  EXPECT_EQ(state.loader_version, "21.1.77");
}

// The real public catalog: the promotions of 1.7.10, 1.8.9 and 1.10 name
// builds the catalog lists with a suffix ("10.13.4.1614" is listed as
// "1.7.10-10.13.4.1614-1.7.10", "12.18.0.2000" as "1.10-12.18.0.2000-1.10.0"):
// that row is the one chosen and labelled. No 1.7.2 build can be played, so
// 1.7.2 offers no Forge.
TEST_F(NewInstanceWindow, PromotedBuildsListedWithTheGameVersionSuffix) {
  load_real_catalogs();
  load_per_version();
  draw();
  gui.press_key(ImGuiKey_Escape);  // the name field lets go of the keyboard

  struct Case {
    // The game version to select, the build expected to be preselected for it, and rows that must
    // appear in the opened list.
    std::string game;
    std::string chosen;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"1.7.10", "10.13.4.1614-1.7.10", {"10.13.4.1614-1.7.10 (latest)", "10.13.4.1566-1.7.10"}},
      {"1.8.9", "11.15.1.2318-1.8.9", {"11.15.1.2318-1.8.9 (latest)", "11.15.1.1902-1.8.9"}},
      {"1.10", "12.18.0.2000-1.10.0", {"12.18.0.2000-1.10.0 (latest)", "12.18.0.1999-1.10.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    state.game_version = c.game;
    state.loader = "Forge";
    state.loader_version.clear();
    draw();
    EXPECT_EQ(state.loader_version, c.chosen);
    ASSERT_TRUE(gui.click_text(c.chosen)) << gui.describe();  // opens the list
    draw();
    for (const auto& row : c.rows) EXPECT_TRUE(shows(row)) << row << "\n" << gui.describe();
    // Closes the list before the next case; left open, it would take the next click.
    gui.press_key(ImGuiKey_Escape);
    draw();
  }

  // 1.7.2: the loader list holds Vanilla and Fabric, no Forge.
  state.game_version = "1.7.2";
  state.loader = "Vanilla";
  state.loader_version.clear();
  // Checks the list behind the window as well as the drawn rows. A missing Forge entry passes just
  // like an empty one.
  for (const auto& [name, list] : state.loader_version_lists()) {
    if (name == "Forge") {
      // The front element is read only when the check fails, which is when the list has one.
      EXPECT_TRUE(list.empty()) << list.front();
    }
  }
  draw();
  ASSERT_TRUE(gui.click_text("Vanilla")) << gui.describe();  // opens the loader list
  draw();
  EXPECT_TRUE(shows("Fabric")) << gui.describe();
  EXPECT_FALSE(shows("Forge")) << gui.describe();
}

TEST_F(NewInstanceWindow, NameRulesAndCreate) {
  load_all();
  load_per_version();
  state.game_version = "1.20.1";
  state.loader = "Vanilla";
  struct Case {
    std::string name;
    const char* refusal;  // none: the name can be created
  };
  // The checks below compare these two pointers, not the characters, so a refused case must use
  // these variables and not repeat the text.
  const char* exists = "Instance name already exists";
  const char* invalid = "Invalid name";
  // The order matters at the end: the last name, "New", stays in the state and is the one created
  // after the loop. An empty name is a case of its own, with neither a refusal nor a button.
  const std::vector<Case> cases = {
      {"", nullptr}, {"Local", exists}, {"Remote", exists}, {"a/b", invalid}, {"..", invalid},
      // Too long for the files made from it, and the longest that fits.
      {std::string(238, 'a'), invalid}, {std::string(237, 'a'), nullptr},
      // Folders the launcher keeps for itself below instances/.
      {".deleted_instances", invalid}, {std::string(launcher::version::DELETED_INSTANCES_DIR), invalid},
      {".deleted_instances_0", nullptr}, {"New", nullptr},
  };
  // The names are set here rather than typed: Escape first leaves the field,
  // which takes the keyboard when the window opens (and keeps its own text
  // while it is being edited).
  draw();
  gui.press_key(ImGuiKey_Escape);
  for (const auto& c : cases) {
    state.instance_name = c.name;
    draw();
    // Both messages are checked for every name, so showing the wrong one, or both, fails too.
    for (const char* refusal : {exists, invalid}) {
      EXPECT_EQ(shows(refusal), c.refusal == refusal) << c.name << ": " << refusal;
    }
    // For "" there is no refusal, yet the name is empty, so no button is expected; for "New" both
    // conditions hold and it is.
    EXPECT_EQ(shows("Create instance"), !c.name.empty() && !c.refusal) << c.name;
  }
  ASSERT_TRUE(gui.click_text("Create instance"));
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].name, "New");
  EXPECT_EQ(creations[0].game_version, "1.20.1");
  EXPECT_EQ(creations[0].loader, "Vanilla");
  draw();
  EXPECT_TRUE(shows("Creating instance..."));
  EXPECT_FALSE(shows("This may take a couple of minutes"));
  // The note about a long wait follows the loader in the state, so changing it during the
  // unfinished creation is enough to bring it up.
  state.loader = "Forge";
  draw();
  EXPECT_TRUE(shows("This may take a couple of minutes"));
  ASSERT_TRUE(gui.click_text("Cancel"));
  // Cancelling drops the task itself, which is what ends the "Creating instance..." display.
  EXPECT_FALSE(state.create_task);

  // With no task left, the status alone decides the message, and the button is back for another
  // try.
  state.create_status = launcher::app::CreateStatus::Offline;
  draw();
  EXPECT_TRUE(shows("Create instance"));
  EXPECT_TRUE(shows("Error generating instance: no connection"));
}

// A creation refused as too old, or whose build is not found (its
// installer answers 404), names the build under the create button as the
// creation was started, whatever is chosen since, in either language; never
// the general "Error generating instance".
TEST_F(NewInstanceWindow, ACreationRefusedAsTooOldNamesItsBuild) {
  using launcher::app::CreateStatus;
  using launcher::lang::Lang;
  load_real_catalogs();
  load_per_version();
  draw();
  gui.press_key(ImGuiKey_Escape);
  state.instance_name = "Old";
  state.game_version = "1.10";
  state.loader = "Forge";
  draw();
  // The build was never set here: the draw preselected it. The texts below depend on this exact
  // value.
  ASSERT_EQ(state.loader_version, "12.18.0.2000-1.10.0");
  ASSERT_TRUE(gui.click_text("Create instance"));
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].loader_version, "12.18.0.2000-1.10.0");
  // Ends the creation by hand, as the recorded task would never finish.
  state.create_task.reset();
  // Now the selected build differs from the one the creation started with. A message built from
  // the current choice would name 1999 instead of 2000 and fail.
  state.loader_version = "12.18.0.1999-1.10.0";
  struct Case {
    CreateStatus status;
    Lang lang;
    std::string text;
  };
  const Case cases[] = {
      {CreateStatus::TooOld, Lang::English, "Forge 12.18.0.2000-1.10.0 for 1.10 is too old for this launcher"},
      {CreateStatus::TooOld, Lang::Russian, "Сборка Forge 12.18.0.2000-1.10.0 для 1.10 слишком старая для этого лаунчера"},
      {CreateStatus::NotFound, Lang::English, "Forge 12.18.0.2000-1.10.0 for 1.10 was not found on the loader's server"},
      {CreateStatus::NotFound, Lang::Russian, "Сборка Forge 12.18.0.2000-1.10.0 для 1.10 не найдена на сервере лоадера"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    state.create_status = c.status;
    // The draw callback reads this member on each frame, so the next draw is in the case's
    // language.
    lang = c.lang;
    draw();
    EXPECT_TRUE(shows(launcher::lang::LangMessage::CreateInstance{}.to_string(c.lang)));
    EXPECT_TRUE(shows(c.text)) << gui.describe();
    EXPECT_FALSE(shows(launcher::lang::LangMessage::InstanceGenerateError{}.to_string(c.lang))) << gui.describe();
  }
}

}  // namespace
