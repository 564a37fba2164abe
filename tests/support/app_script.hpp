// The real main window driven by a script of steps, for screenshots under
// Xvfb: each step acts on the window's state, waits until the state it leads
// to has held for three frames, and may take a screenshot.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/launcher_app.hpp"
#include "gui/image.hpp"
#include "gui/window.hpp"
#include "support/headless_gui.hpp"

namespace test_support {

struct AppStep {
  std::string screenshot;  // build/screenshots/<name> once ready; empty: none
  std::function<void(launcher::app::LauncherApp&)> action;  // once, after the step's first frame; may be empty
  std::function<bool(launcher::app::LauncherApp&)> ready;   // must hold for three frames in a row
  // Once, inside the frame after the action, after the window has drawn: what
  // only a click does (opening a popup); may be empty.
  std::function<void()> in_frame;
};

// What a run leaves behind; `done` and `frames` may be read while it runs.
struct AppScriptRun {
  std::atomic<bool> done{false};   // every step was ready
  std::atomic<bool> stop{false};   // closes the window at its next frame
  std::atomic<int> frames{0};      // frames drawn
  std::vector<launcher::gui::Image> shots;  // one per named step, in order
  std::vector<DrawnTexts> drawn;            // the texts of each shot, with their places
};

struct AppScriptTiming {
  int max_repaints = 1000;  // frames asked for before the run gives up
  std::chrono::milliseconds repaint_interval{10};
};

using MakeApp = std::function<shared::Result<std::unique_ptr<launcher::app::LauncherApp>>(launcher::gui::WindowContext)>;

// Opens the main window as the launcher does (670x450, fixed), makes the app
// in it, and runs `steps`, asking for a frame every interval until they are
// done or the repaints run out; then `while_open` (if any) runs on the thread
// that asked for the frames, and the window closes. Fails when the window or
// the app cannot be made; the steps' outcome is in `run`.
shared::Result<void> run_app_script(AppScriptRun& run, const MakeApp& make, std::vector<AppStep> steps,
                                    AppScriptTiming timing = {}, const std::function<void()>& while_open = {});

}  // namespace test_support
