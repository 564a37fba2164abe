#include "app/launcher_app.hpp"

#include <imgui.h>

#include "config/build_config.hpp"
#include "utils/icon.hpp"

namespace launcher::app {

LauncherApp::LauncherApp(gui::WindowContext context, config::Config config, bool launch)
    : context_(std::move(context)), config_(std::move(config)), launch_(launch) {}

shared::Result<std::unique_ptr<LauncherApp>> LauncherApp::create(gui::WindowContext context, config::Config config,
                                                                 bool launch) {
  return std::unique_ptr<LauncherApp>(new LauncherApp(std::move(context), std::move(config), launch));
}

void LauncherApp::frame() {}

shared::Result<void> run_gui(config::Config config, bool launch, const shared::platform::Environment&) {
  gui::WindowOptions options{.title = std::string(build_config::display_name), .width = 670, .height = 450,
                             .resizable = false};
  options = utils::add_icon(std::move(options));
  return gui::run_window(options, [&](gui::WindowContext context) -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
    auto app = LauncherApp::create(std::move(context), std::move(config), launch);
    if (!app) return shared::fail(app.error());
    return std::unique_ptr<gui::FrameHandler>(std::move(*app));
  });
}

}  // namespace launcher::app
