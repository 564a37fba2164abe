/*
 * The script advances in rendered(): one call performs a step's action, later calls poll its
 * condition, and the step ends with an optional screenshot. A helper thread, started once the app
 * exists, requests repaints so that this goes on without user input, then sets the stop flag that
 * wants_close() reports. The two threads coordinate through the atomic flags in the run.
 */
#include "support/app_script.hpp"

#include <thread>

#include "support/screenshot.hpp"

namespace test_support {

namespace {

using launcher::app::LauncherApp;

class AppScript final : public launcher::gui::FrameHandler {
 public:
  AppScript(std::unique_ptr<LauncherApp> app, std::vector<AppStep> steps, AppScriptRun& run)
      : app_(std::move(app)), steps_(std::move(steps)), run_(run) {
    // Without this, rendered() would index an empty vector.
    if (steps_.empty()) run_.done = true;
  }
  void frame() override {
    app_->frame();
    ++run_.frames;
    if (in_frame_) {
      in_frame_();
      in_frame_ = nullptr;
    }
  }
  ImVec4 clear_color() const override { return app_->clear_color(); }
  void rendered() override {
    if (run_.done) return;
    auto& step = steps_[index_];
    if (!acted_) {
      if (step.action) step.action(*app_);
      in_frame_ = step.in_frame;
      acted_ = true;
      return;
    }
    // One frame that is not ready sets the count back to zero, so three good frames must follow
    // it.
    ready_frames_ = step.ready(*app_) ? ready_frames_ + 1 : 0;
    if (ready_frames_ < 3) return;  // a few frames to settle the layout
    if (!step.screenshot.empty()) {
      run_.shots.push_back(launcher::gui::read_framebuffer());
      // A fresh reader takes the texts from the same draw data as the pixels, so shot and texts
      // belong together.
      run_.drawn.emplace_back(app_->context.fonts());
      run_.drawn.back().read();
      write_screenshot(run_.shots.back(), step.screenshot);
    }
    acted_ = false;
    ready_frames_ = 0;
    if (++index_ == steps_.size()) run_.done = true;
  }
  bool wants_close() override { return run_.stop.load(); }

 private:
  std::unique_ptr<LauncherApp> app_;
  std::vector<AppStep> steps_;
  AppScriptRun& run_;
  std::size_t index_ = 0;
  bool acted_ = false;
  int ready_frames_ = 0;
  std::function<void()> in_frame_;
};

}  // namespace

shared::Result<void> run_app_script(AppScriptRun& run, const MakeApp& make, std::vector<AppStep> steps,
                                    AppScriptTiming timing, const std::function<void()>& while_open) {
  std::thread pump;
  auto result = launcher::gui::run_window(
      {.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false},
      [&](launcher::gui::WindowContext context) -> shared::Result<std::unique_ptr<launcher::gui::FrameHandler>> {
        auto app = make(context);
        if (!app) return shared::fail(std::move(app.error()));
        pump = std::thread([&, context] {
          // With the default timing this gives up after 1000 waits of 10 ms, about ten seconds.
          for (int i = 0; i < timing.max_repaints && !run.done; ++i) {
            context.request_repaint();
            std::this_thread::sleep_for(timing.repaint_interval);
          }
          if (while_open) while_open();
          run.stop = true;
          context.request_repaint();
        });
        return std::make_unique<AppScript>(std::move(*app), std::move(steps), run);
      });
  // The thread uses this function's references, so it must end before the return; it was never
  // started if the app could not be made.
  if (pump.joinable()) pump.join();
  return result;
}

}  // namespace test_support
