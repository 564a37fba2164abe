// The main window's state as one number: which windows are open, which
// tasks run, the statuses they ended in, the choices made. The frame compares
// it before and after drawing; a frame that changed it asks for another, so
// that whatever a click, a key or a finished task did is on the screen at
// once, and frames go on until one changes nothing.
#pragma once

#include <cstdint>

namespace launcher::app {

class LauncherApp;

std::uint64_t state_digest(const LauncherApp& app);

}  // namespace launcher::app
