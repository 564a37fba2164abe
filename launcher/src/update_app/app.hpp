// The update window: runs before the main window, checks the update server,
// downloads a newer build when one is published, swaps it in and restarts.
//
// Its state changes only through `advance` (once per frame: the replacement,
// then at most one message from the tasks) and `proceed` (the button); the
// frame function draws what `advance` returned. The tasks and the
// replacement come in through `UpdateServices`, so tests play them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/progress_bar.hpp"
#include "error.hpp"
#include "gui/window.hpp"
#include "gui/window_context.hpp"
#include "lang.hpp"
#include "self_update/bundle.hpp"
#include "update_app/channel.hpp"
#include "update_app/tasks.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::update_app {

using ::launcher::lang::Lang;
using ::launcher::lang::LangMessage;

// What the window starts and calls.
struct UpdateServices {
  // Starts the check task in the window's task group: it sends one status,
  // then requests a repaint.
  std::function<void(TaskGroup&, Sender<UpdateStatus>, gui::Repaint)> start_check;
  // Starts the download task: it reports to the bar, sends one status, then requests a repaint.
  std::function<void(TaskGroup&, Sender<DownloadStatus>, ::launcher::self_update::ProgressBar, gui::Repaint)>
      start_download;
  // Swaps the bundle and restarts; returns only on failure. It runs on a
  // thread of its own (it waits for the new copy), the window drawing on.
  std::function<shared::Result<void>(::launcher::self_update::UpdatePackage)> replace_launcher;
  // Ends the program at once with status 0.
  std::function<void()> exit_program;
  // The clock of the download's "Proceed to launcher" offer.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// While the download runs, "Proceed to launcher" (which cancels it) is
// offered once it has run PROCEED_AFTER, or earlier, from RATE_AFTER on,
// when the rate so far promises more than LONG_DOWNLOAD to the end.
inline constexpr std::chrono::seconds PROCEED_AFTER{20};
inline constexpr std::chrono::seconds RATE_AFTER{2};
inline constexpr std::chrono::minutes LONG_DOWNLOAD{3};
bool offers_proceed(std::chrono::steady_clock::duration running, std::uint64_t position, std::uint64_t length);

// The real tasks for `source` and this build's identifier, the real
// replacement with `replace`, and an immediate exit.
UpdateServices real_services(::launcher::self_update::UpdateSource source, std::string build_version,
                             bool just_updated, ::launcher::self_update::ReplaceOptions replace);

// What one frame draws, top to bottom.
struct UpdateView {
  bool launching = false;             // "Launching...": the frame that received the download
  std::optional<LangMessage> label;   // the status text
  bool progress = false;              // the download's progress bar
  bool button = false;                // "Proceed to launcher"
  bool operator==(const UpdateView&) const = default;
};

// What the statuses show (the drawing table; `launching` stays false).
UpdateView view_for(UpdateStatus update, DownloadStatus::Kind download);

class UpdateApp final : public gui::FrameHandler {
 public:
  // Creates the runtime and the update channel, starts the check task and
  // makes the progress bar (unit "MB", divisor 1048576).
  static std::unique_ptr<UpdateApp> create(gui::WindowContext context, Lang lang, UpdateServices services);
  ~UpdateApp() override;
  UpdateApp(const UpdateApp&) = delete;
  UpdateApp& operator=(const UpdateApp&) = delete;

  // One frame: a panel over the whole window with `ui` centred in it.
  void frame() override;
  // `advance`, then the drawing of what it gives.
  void ui();
  // The frame's work, without drawing: (1) a downloaded package is handed
  // to the replacement (on its thread; "Launching..." is shown until it
  // returns), whose failure becomes `ReadOnly` (not logged) or
  // `DownloadFailed` (logged); (2) at most one message is taken, from the
  // download channel once it exists, else from the update channel; (3) what
  // the statuses show now, with the button while a long download runs.
  UpdateView advance();
  // The "Proceed to launcher" button: the window closes and start-up goes on
  // to the main window (a download that runs is cancelled first).
  void render_close_button();
  void proceed();
  // Called once the window has closed, for whatever reason: ends the program
  // unless the check found the build up to date or the button was pressed.
  void on_exit();

  UpdateStatus update_status() const { return update_status_; }
  DownloadStatus::Kind download_status() const { return download_status_.kind; }
  bool exit_on_close() const { return exit_on_close_; }
  // What the last frame drew.
  const UpdateView& last_view() const { return last_view_; }
  // The replacement runs (on its thread) and has not returned yet.
  bool replacing() const { return replacement_ != nullptr; }
  const app::GuiProgressBar& progress_bar() const { return *progress_bar_; }

 private:
  UpdateApp(gui::WindowContext context, Lang lang, UpdateServices services);
  void draw(const UpdateView& view);

  gui::WindowContext context_;
  UpdateServices services_;
  std::unique_ptr<shared::runtime::Runtime> runtime_;
  std::unique_ptr<TaskGroup> tasks_;  // stopped before the runtime goes
  std::optional<Receiver<UpdateStatus>> update_receiver_;
  std::optional<Receiver<DownloadStatus>> download_receiver_;
  std::shared_ptr<app::GuiProgressBar> progress_bar_;
  DownloadStatus download_status_{DownloadStatus::Downloading};
  Lang lang_;
  UpdateStatus update_status_ = UpdateStatus::Checking;
  bool exit_on_close_ = true;
  std::optional<std::chrono::steady_clock::time_point> download_started_;
  UpdateView last_view_;
  // The replacement running on its thread, and its result once it returned.
  struct Replacement;
  std::shared_ptr<Replacement> replacement_;
  std::thread replacement_thread_;
};

// Opens the update window ("Brelvix Launcher Updater", 300 x 150, with the
// program's icon) and returns when it closes to go on to the main window.
// Closing it by its window controls ends the program, as does an update.
// `raise`, when given, brings the window to the front at another launcher's request.
shared::Result<void> run_update_window(Lang lang, UpdateServices services,
                                       std::shared_ptr<gui::RaiseRequests> raise = nullptr);

}  // namespace launcher::update_app
