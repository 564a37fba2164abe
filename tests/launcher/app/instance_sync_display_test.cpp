// The two sync windows in a real window under Xvfb, mid-sync: the "Sync
// instance" window, then the progress window of a sync whose download stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <thread>

#include "app/instance_sync_state.hpp"
#include "gui/window.hpp"
#include "runtime/runtime.hpp"
#include "support/digest.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace vm = shared::version::version_metadata;
using launcher::app::InstanceSyncState;
using launcher::gui::Image;
using launcher::gui::WindowContext;

using test_support::sha1;

// Drives both windows by counting rendered frames. Frames 1 to 5 show the sync window; after the
// 5th it is captured, closed and a sync is started. The progress window is captured after the
// 40th, and wants_close then turns true. The two images belong to the test and are filled through
// references, so they must outlive this object.
class SyncWindows final : public launcher::gui::FrameHandler {
 public:
  SyncWindows(WindowContext context, test_support::TestServer& server, test_support::TempDir& dir, Image& sync_window,
              Image& progress_window)
      : sync_window(sync_window), progress_window(progress_window), context_(std::move(context)) {
    config_.data_directory = dir / "data";
    state_.settings.download.blocking = runtime_.blocking_executor();
    // The agent and the client jar both point at the delayed address while the asset index is
    // answered normally, so the sync has transfers left hanging when the second picture is taken.
    state_.settings.authlib_injector_url = server.url("/stall");
    state_.settings.authlib_injector_sha1 = sha1("agent");
    vm::VersionMetadata base;
    base.id = "sync-display-base";
    base.main_class = "Main";
    base.downloads = vm::Downloads{vm::Download{sha1("client"), server.url("/stall")}};
    base.asset_index = vm::AssetIndex{"idx", sha1(R"({"objects":{}})"), server.url("/index.json")};
    launcher::version::CompleteVersionMetadata m;
    m.name = "Display";
    m.metadata = {base};
    metadata_ = std::make_shared<const launcher::version::CompleteVersionMetadata>(std::move(m));
    state_.window_open = true;
  }
  ~SyncWindows() override {
    // The stalled transfer must end before the runtime goes.
    if (!state_.sync_task) return;
    // Cancelling merely asks the task to end, so the loop waits for its result. The two-second
    // limit keeps a task that does not end from hanging the test.
    state_.sync_task->cancel();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!state_.sync_task->has_result() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state_.sync_task.reset();
  }

  void frame() override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    state_.render_sync_button(runtime_, config_, metadata_, context_);
    state_.render_windows(runtime_, config_, metadata_, context_);
    ImGui::End();
  }
  void rendered() override {
    // Counted after drawing, so the framebuffer holds the frame just counted.
    if (++frames_ == 5) {
      sync_window = launcher::gui::read_framebuffer();
      // Closed here so that the second picture shows the progress window without the first one.
      state_.window_open = false;
      state_.schedule_sync(runtime_, metadata_, false, config_, context_);
    }
    if (frames_ == 40) progress_window = launcher::gui::read_framebuffer();
    // Asks for the next frame without waiting for input, so that the count moves on to 40.
    context_.request_repaint();
  }
  bool wants_close() override { return frames_ >= 40; }

  Image& sync_window;
  Image& progress_window;

 private:
  WindowContext context_;
  // Declared before state_, so it is destroyed after it and outlives any task handle the state
  // holds.
  shared::runtime::Runtime runtime_{2, 2};
  launcher::config::Config config_;
  InstanceSyncState state_;
  launcher::version::SharedMetadata metadata_;
  int frames_ = 0;
};

TEST(InstanceSyncOnDisplay, ScreenshotsOfBothWindowsMidSync) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  std::setlocale(LC_CTYPE, "C.UTF-8");
  test_support::TestServer server;
  server.on("/stall", test_support::Behaviour::DelayHead);
  // The body must stay the exact text hashed for the asset index in the constructor of
  // SyncWindows.
  server.on_get("/index.json", R"({"objects":{}})");
  test_support::TempDir dir;
  Image first, second;
  auto result = launcher::gui::run_window(
      {.title = "Sync windows", .width = 670, .height = 450, .resizable = false}, [&](WindowContext context) {
        // The window context exists once run_window calls this factory, which is why the handler
        // is built here and the images are handed in by reference.
        auto windows = std::make_unique<SyncWindows>(context, server, dir, first, second);
        return windows;
      });
  ASSERT_TRUE(result) << result.error().detailed();
  ASSERT_TRUE(test_support::is_not_blank(first));
  ASSERT_TRUE(test_support::is_not_blank(second));
  test_support::write_screenshot(first, "sync_window.png");
  test_support::write_screenshot(second, "sync_progress_window.png");
}

}  // namespace
