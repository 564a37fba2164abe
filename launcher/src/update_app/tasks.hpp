// The update window's two background tasks. Each runs once on the window's
// runtime, sends exactly one status on its channel however it ends (an
// exception, a cancellation included, as `CheckFailed` or `DownloadFailed`)
// and then asks the window for a repaint, so the frame that follows finds
// the message. The window does not await them; when the window goes first,
// its task group cancels what still runs and waits for it to end.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/window_context.hpp"
#include "self_update/update.hpp"
#include "update_app/channel.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::update_app {

// Work spawned on a runtime and not awaited. `stop` (also run by the
// destructor) cancels whatever still runs at its next suspension point and
// waits for it to end, so that nothing resumes on the runtime's executor
// once the runtime is gone: a download still waiting for the server would
// otherwise be woken by the HTTP client after the runtime's end.
class TaskGroup {
 public:
  explicit TaskGroup(shared::runtime::Runtime& runtime);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(asio::awaitable<void> task);
  // Waits at most `limit` for each task to end after cancelling it.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Running;
  shared::runtime::Runtime& runtime_;
  std::vector<std::shared_ptr<Running>> running_;
};

// The check (update::check_for_update); the published identifier is left in `published`.
void start_check_task(TaskGroup& tasks, ::launcher::self_update::UpdateSource source, std::string build_version,
                      bool just_updated, Sender<UpdateStatus> sender, gui::Repaint repaint,
                      std::shared_ptr<std::string> published = nullptr);

// The download (update::download_update) of the release `version`, reporting to `progress`.
void start_download_task(TaskGroup& tasks, ::launcher::self_update::UpdateSource source,
                         ::launcher::self_update::ProgressBar progress, Sender<DownloadStatus> sender,
                         gui::Repaint repaint, std::string version = {});

}  // namespace launcher::update_app
