// The sync state of the main window, headless: the bottom-bar button's rules,
// each outcome of a sync, "Cancel download", and a result that arrives after
// another instance was selected.
#include "app/instance_sync_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/digest.hpp"
#include "support/headless_gui.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = shared::version::version_metadata;
using launcher::app::InstanceSyncState;
using launcher::app::SyncStatus;
using launcher::version::CompleteVersionMetadata;
using launcher::version::SharedMetadata;

using test_support::sha1;

// Holds what a sync needs, without a real window. Member order matters: `state` comes last and so
// is destroyed first, while the runtime, server, GUI and directory its task may use are still
// there.
struct Fixture {
  test_support::TempDir dir;
  test_support::TestServer server;
  test_support::HeadlessGui gui;
  shared::runtime::Runtime runtime{2, 2};
  launcher::config::Config config;
  launcher::version::InstanceStorage storage;
  InstanceSyncState state;

  Fixture() {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    config.data_directory = dir / "data";
    server.on_get("/index.json", R"({"objects":{}})");
    server.on_get("/agent.jar", "agent");
    state.settings.authlib_injector_url = server.url("/agent.jar");
    state.settings.authlib_injector_sha1 = sha1("agent");
    state.settings.download.blocking = runtime.blocking_executor();
  }

  // A local instance (in `storage`, Outdated) of only a client jar at `client_url`.
  SharedMetadata instance(const std::string& name, const std::string& client_url) {
    vm::VersionMetadata base;
    base.id = "sync-test-base";
    base.main_class = "Main";
    base.downloads = vm::Downloads{vm::Download{sha1("client"), client_url}};
    // The hash is taken from the same text that the constructor serves as /index.json; change both
    // together.
    base.asset_index = vm::AssetIndex{"idx", sha1(R"({"objects":{}})"), server.url("/index.json")};
    CompleteVersionMetadata m;
    m.name = name;
    m.metadata = {base};
    m.version_info.id = name;
    // Must come before the move below, which empties `m`. The stored entry and the returned
    // metadata share the same version_info, whose id is the given name.
    storage.instances.push_back({m.version_info, launcher::version::InstanceStatus::Outdated});
    return std::make_shared<const CompleteVersionMetadata>(std::move(m));
  }

  void draw(const SharedMetadata& metadata) {
    // The metadata pointer is captured by value because the drawing function runs in later frames.
    // `this` is captured too, so the fixture must stay where it is.
    gui.set_draw([this, metadata] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({670, 450});
      ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
      state.render_sync_button(runtime, config, metadata, gui.context());
      state.render_windows(runtime, config, metadata, gui.context());
      ImGui::End();
    });
  }

  // Frames until the sync has ended, then takes it.
  void finish(const SharedMetadata& selected) {
    // The ten-second limit turns a stuck sync into failed expectations instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state.sync_task && !state.sync_task->has_result() && std::chrono::steady_clock::now() < deadline) {
      gui.frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // `selected` is the instance chosen when the result arrives, which need not be the one that
    // was synced.
    state.update(runtime, storage, config, selected);
  }
};

TEST(InstanceSyncState, ButtonOpensTheWindowWhenSyncedAndSyncsAtOnceOtherwise) {
  Fixture f;
  f.server.on_get("/client.jar", "client");
  auto metadata = f.instance("a", f.server.url("/client.jar"));
  f.draw(metadata);
  f.state.status = SyncStatus::Synced;
  f.gui.frame();
  ASSERT_TRUE(f.gui.click_text("Sync instance"));
  EXPECT_TRUE(f.state.window_open);
  // With status Synced a click opens the window and starts nothing.
  EXPECT_FALSE(f.state.sync_task.has_value());
  f.gui.frame();
  f.gui.frame();  // a new window shows from its second frame
  EXPECT_FALSE(f.gui.find_text("Overwrite optional files").empty());

  EXPECT_EQ(f.gui.find_text("Sync instance").size(), 3u);  // the bar's button, the window's title and button

  // Any other status: the button syncs at once (unforced, whatever the box says).
  f.state.force_overwrite = true;
  f.state.status = SyncStatus::SyncError;
  f.state.window_open = false;
  // Redraws without the window, so that the next click finds the bar's button and not the window's
  // button or title of the same text.
  f.gui.frame();
  ASSERT_TRUE(f.gui.click_text("Sync instance"));
  EXPECT_TRUE(f.state.sync_task.has_value());
  EXPECT_FALSE(f.state.window_open);
  f.finish(metadata);
  EXPECT_EQ(f.state.status, SyncStatus::Synced);
  EXPECT_EQ(test_support::read_file(f.config.get_launcher_dir() / "versions/sync-test-base/sync-test-base.jar"),
            "client");
}

TEST(InstanceSyncState, Outcomes) {
  struct Case {
    const char* name;
    // 200 and 404 register that reply on the server, while 0 swaps in an address that refuses
    // connections. The row with 0, for example, must end as NoConnection with no log line, whereas
    // 404 gives SyncError and one line.
    int client_status;  // 0: nothing listens
    SyncStatus status;
    std::size_t log_lines;
  };
  const std::vector<Case> cases = {
      {"success", 200, SyncStatus::Synced, 0},
      {"not found", 404, SyncStatus::SyncError, 1},
      {"refused", 0, SyncStatus::NoConnection, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps status, files and stored instances of one case out of the
    // next.
    Fixture f;
    // Created before the sync starts, so that no record of it is missed.
    test_support::LogRecords log("launcher::app::instance_sync_state");
    if (c.client_status == 200) f.server.on_get("/client.jar", "client");
    if (c.client_status == 404) f.server.on_status("/client.jar", 404);
    auto url = c.client_status ? f.server.url("/client.jar") : test_support::refused_url("/client.jar");
    auto metadata = f.instance("a", url);
    f.state.schedule_sync(f.runtime, metadata, false, f.config, f.gui.context());
    f.finish(metadata);
    EXPECT_FALSE(f.state.sync_task.has_value());
    EXPECT_EQ(f.state.status, c.status);
    auto lines = log.messages();
    // An assertion rather than an expectation, so a wrong count ends the test before the messages
    // are looked at.
    ASSERT_EQ(lines.size(), c.log_lines);
    if (!lines.empty()) {
      EXPECT_TRUE(lines[0].starts_with("Error syncing instance:\n")) << lines[0];
    }
  }
}

TEST(InstanceSyncState, CancelDownloadLeavesTheInstanceNotSynced) {
  Fixture f;
  // The reply is held back, which keeps the download open long enough to be cancelled.
  f.server.on("/client.jar", test_support::Behaviour::DelayHead);
  auto metadata = f.instance("a", f.server.url("/client.jar"));
  f.draw(metadata);
  f.state.status = SyncStatus::SyncError;
  f.gui.frame();
  ASSERT_TRUE(f.gui.click_text("Sync instance"));
  // Waits until the request has reached the server, so the cancellation interrupts a transfer and
  // not a sync that has yet to connect.
  f.server.wait_until([](const auto& s) { return s.in_flight > 0; });
  // Two frames, because a new window shows from its second one.
  f.gui.frame();
  f.gui.frame();
  EXPECT_FALSE(f.gui.find_text("Cancel download").empty());
  ASSERT_TRUE(f.gui.click_text("Cancel download"));
  f.finish(metadata);
  // A cancelled sync counts as not synced, not as an error, although the status was SyncError
  // before the click.
  EXPECT_EQ(f.state.status, SyncStatus::NotSynced);
  f.gui.frame();
  EXPECT_TRUE(f.gui.find_text("Cancel download").empty());
  // The list of local instances must not be written for a sync that did not complete.
  EXPECT_FALSE(fs::exists(f.config.get_launcher_dir() / "local_instances.json"));
}

TEST(InstanceSyncState, ResultOfAnotherInstanceDoesNotShowAsSynced) {
  Fixture f;
  f.server.on_get("/client.jar", "client");
  auto a = f.instance("a", f.server.url("/client.jar"));
  auto b = f.instance("b", f.server.url("/client.jar"));
  f.state.schedule_sync(f.runtime, a, false, f.config, f.gui.context());
  // The sync ran for "a", but "b" is selected when the result is taken. The task is consumed all
  // the same, and its success must not mark "b" as synced.
  f.finish(b);
  EXPECT_FALSE(f.state.sync_task.has_value());
  EXPECT_EQ(f.state.status, SyncStatus::NotSynced);
}

}  // namespace
