// The update window's two background tasks. Each runs once on the window's
// runtime, sends exactly one status on its channel and then asks the window
// for a repaint, so the frame that follows finds the message. Neither is
// awaited: when the window and its runtime go first, a task is dropped and
// sends nothing.
#pragma once

#include <string>

#include "gui/window_context.hpp"
#include "launcher/update.hpp"
#include "update_app/channel.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::update_app {

// The check (update::check_for_update).
void start_check_task(shared::runtime::Runtime& runtime, ::launcher::launcher::update::UpdateSource source,
                      std::string build_version, bool just_updated, Sender<UpdateStatus> sender,
                      gui::Repaint repaint);

// The download (update::download_update), reporting to `progress`.
void start_download_task(shared::runtime::Runtime& runtime, ::launcher::launcher::update::UpdateSource source,
                         ::launcher::launcher::update::ProgressBar progress, Sender<DownloadStatus> sender,
                         gui::Repaint repaint);

}  // namespace launcher::update_app
