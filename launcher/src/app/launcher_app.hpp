// The main window: its state and its frame.
#pragma once

#include <memory>

#include "config/runtime_config.hpp"
#include "error.hpp"
#include "gui/window.hpp"
#include "gui/window_context.hpp"
#include "platform/environment.hpp"

namespace launcher::app {

class LauncherApp final : public gui::FrameHandler {
 public:
  static shared::Result<std::unique_ptr<LauncherApp>> create(gui::WindowContext context, config::Config config,
                                                             bool launch);

  void frame() override;

  const config::Config& config() const { return config_; }

 private:
  LauncherApp(gui::WindowContext context, config::Config config, bool launch);

  gui::WindowContext context_;
  config::Config config_;
  bool launch_;
};

// Opens the main window ("Brelvix Launcher", 670 x 450, not resizable, with
// the program's icon) and returns when it closes.
shared::Result<void> run_gui(config::Config config, bool launch, const shared::platform::Environment& env);

}  // namespace launcher::app
