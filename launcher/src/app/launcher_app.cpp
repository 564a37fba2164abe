#include "app/launcher_app.hpp"

namespace launcher::app {

shared::Result<void> run_gui(config::Config, bool, const shared::platform::Environment&) { return {}; }

}  // namespace launcher::app
