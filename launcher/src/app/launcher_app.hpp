// The main window.
#pragma once

#include "config/runtime_config.hpp"
#include "error.hpp"
#include "platform/environment.hpp"

namespace launcher::app {

// Opens the main window and returns when it closes.
shared::Result<void> run_gui(config::Config config, bool launch, const shared::platform::Environment& env);

}  // namespace launcher::app
