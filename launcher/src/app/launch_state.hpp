// The launch panel's state: the running game, its watcher and the outcome of
// the last launch; the Java status line. Logic only, apart from drawing.
//
//   LaunchState launch(ctx, cli.launch);
//   // each frame, before drawing the panel:
//   if (launch.take_game_exit(config) == GameExitAction::EndProgram) exit(0);
//   // the Launch button (enabled, clicked or requested):
//   launch.run_launch(runtime, launch::launch_metadata_of(*metadata), config, auth_data, online);
//   // the Kill button:
//   launch.kill(runtime);
//
// The watcher polls the game every `poll_interval` without blocking. When it
// ends, whichever way, the window is made visible again and repainted. A
// watcher that ends without an exit status (cancelled, failed), or whose
// polls keep failing, counts as an unknown exit, shown as code -1: it never
// ends the launcher as if the game had exited cleanly.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/background_task.hpp"
#include "app/java_state.hpp"
#include "auth/user_info.hpp"
#include "config/runtime_config.hpp"
#include "gui/colors.hpp"
#include "gui/window_context.hpp"
#include "lang.hpp"
#include "launch/launch.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

// The game process, shared by the status, the watcher and the Kill button.
struct GameProcess {
  explicit GameProcess(shared::platform::ChildProcess child) : child(std::move(child)) {}
  std::mutex mutex;
  shared::platform::ChildProcess child;
};
using SharedGameProcess = std::shared_ptr<GameProcess>;

// The exit value a watcher reports for a signal or an unknown end.
inline constexpr int UNKNOWN_EXIT = -1;

struct LaunchStatus {
  struct NotLaunched {};
  struct Running {
    SharedGameProcess process;
    std::string instance_name;  // the instance the game was launched for
  };
  struct Failed {
    // What the player can be told besides "Error launching" (the log has the rest).
    std::optional<lang::LangMessage> why;
  };
  struct ProcessErrorCode {
    std::string code;
  };
  std::variant<NotLaunched, Running, Failed, ProcessErrorCode> value;

  bool is_running() const { return std::holds_alternative<Running>(value); }
  bool is_failed() const { return std::holds_alternative<Failed>(value); }
  // Why the last launch failed, when the panel can say it; else null.
  const lang::LangMessage* failure_reason() const {
    const auto* f = std::get_if<Failed>(&value);
    return f && f->why ? &*f->why : nullptr;
  }
  bool is_not_launched() const { return std::holds_alternative<NotLaunched>(value); }
  // The instance whose game runs, else null.
  const std::string* running_instance() const {
    const auto* r = std::get_if<Running>(&value);
    return r ? &r->instance_name : nullptr;
  }
  // The exit code text of ProcessErrorCode, else null.
  const std::string* error_code() const {
    const auto* e = std::get_if<ProcessErrorCode>(&value);
    return e ? &e->code : nullptr;
  }
};

struct WatchSettings {
  std::chrono::milliseconds poll_interval{100};
  // Polls that fail one after another before the watcher gives up (ECHILD
  // gives up at once).
  int max_poll_failures = 50;
};

// What the main window does after a frame's look at the watcher.
enum class GameExitAction { None, Continue, EndProgram };

class LaunchState {
 public:
  LaunchState(gui::WindowContext ctx, bool launch_on_start, WatchSettings watch = {});

  // Runs a launch now (clears both requests): on failure logs "Error
  // launching Minecraft:\n" with the error chain and becomes Failed (with
  // CommandLineTooLong as its reason for an argument that the instance's
  // Java cannot take from an argument file); on success hides the window
  // when `hide_launcher_after_launch` is set, starts the watcher and becomes
  // Running.
  void run_launch(shared::runtime::Runtime& runtime, const launcher::launch::LaunchMetadata& metadata,
                  const config::Config& config, const auth::AuthData& auth_data, bool online);

  // Takes a finished watcher: exit 0 ends the program when
  // `hide_launcher_after_launch` is set and is NotLaunched otherwise; any
  // other exit (a signal, an unknown end: -1) becomes ProcessErrorCode.
  // None when no watcher has finished.
  GameExitAction take_game_exit(const config::Config& config);

  // SIGKILL to the running game and a wait until it has ended; the status
  // changes only through the watcher.
  void kill();

  // The Kill button of the running game, drawn at `now` (seconds on the GUI's
  // clock): `press_began` when a press on it began in this frame, `clicked`
  // when it was pressed. A press counts only when it began after the button
  // had been shown for `KILL_GRACE_SECONDS`: the button appears where the
  // launch button was, so the second click of a double click on Launch lands
  // on it at once.
  bool kill_pressed(double now, bool press_began, bool clicked);
  static constexpr double KILL_GRACE_SECONDS = 0.5;

  // Polls `process` until it has ended; shows the window and repaints.
  static asio::awaitable<int> child_watcher(SharedGameProcess process, gui::WindowContext ctx, WatchSettings watch);

  // A game of `instance_name` that another launcher process started (its
  // game lock is held): watched until it ends, when the panel is repainted.
  // Started again only for another instance; logged once per start.
  void watch_other_game(shared::runtime::Runtime& runtime, std::filesystem::path launcher_dir,
                        std::string instance_name);
  // The panel found no game of `instance_name` running: one that another
  // launcher process started, watched so far, has ended (logged once).
  void other_game_ended(const std::string& instance_name);
  // A launch asked for `instance_name` (`--launch`, or a pending request)
  // found its game running, started by another launcher process: it is used
  // up, so nothing starts when that game ends (logged when there was one).
  void give_way_to_other_game(const std::string& instance_name);

  // Ends the pending launch request made for `instance_name`, which cannot
  // go on (nothing when none is pending for it): the panel shows `why`
  // under Download and launch while that instance is selected, until the
  // next request, launch or metadata result.
  void end_request(std::string instance_name, lang::LangMessage why);
  // Ends the pending request made for `instance_name` without a reason to
  // show (the player left that instance, or it was deleted); true when there
  // was one.
  bool drop_request(const std::string& instance_name);

  LaunchStatus status;
  std::optional<BackgroundTask<int>> child_watcher_task;
  // The instance a pending request (a press of Download and launch) was
  // made for; it launches that instance only.
  std::optional<std::string> launch_requested;
  // The pending request's instance got a record again (a refresh had taken
  // it away): the request goes on, as a press would, once the panel can be
  // pressed.
  bool resume_request = false;
  bool launch_on_start = false;
  struct EndedRequest {
    std::string instance_name;
    lang::LangMessage why;
  };
  std::optional<EndedRequest> ended_request;  // the last request that ended unserved

 private:
  gui::WindowContext ctx_;
  WatchSettings watch_;
  struct OtherGame {
    std::string instance_name;
    BackgroundTask<bool> task;  // ends when the game lock is free
  };
  std::optional<OtherGame> other_game_;
  std::optional<double> kill_shown_at_;  // since the game started
  bool kill_press_counts_ = false;       // the press under way began late enough
};

// ---- the Java status line ----

using gui::Rgba;

struct StatusLine {
  lang::LangMessage message;
  Rgba dark;
  Rgba light;
};

// `java_version`: the selected instance's required version, none without metadata.
StatusLine java_status_line(const std::optional<std::string>& java_version, JavaStatus status,
                            bool download_running);

// Draws the line centred, with the colour for the current style's background (Dear ImGui).
void draw_status_line(const StatusLine& line, lang::Lang lang);

// ---- the panel ----

// What the panel reads of the main window each frame.
struct LaunchPanelInput {
  // The selected instance's name and required Java version, when its metadata is available.
  std::optional<JavaTarget> instance;
  // The launch inputs of the selected instance's metadata; called only for a launch.
  std::function<launcher::launch::LaunchMetadata()> launch_metadata;
  bool instance_known = false;       // an instance is selected and the instance storage has it
  bool ready_to_launch = false;      // it is ready to launch (version::check_launch_readiness)
  // Whether it still is, worked out afresh; asked right before a launch.
  std::function<bool()> still_ready;
  // A game of the selected instance that another launcher process started
  // runs: the panel shows it as running, without Kill (not this process's child).
  bool game_runs_elsewhere = false;
  bool busy = false;                 // a manifest, sync or metadata task exists
  bool synced = false;               // SyncStatus is Synced
  std::optional<auth::AuthData> account;  // the usable account, if any
  bool online = false;                    // AuthStatus Pending or Authorized
  std::function<void()> schedule_sync;    // start the sync of the selected instance (force-overwrite off)
  std::function<void()> cancel_sync;      // cancel the sync task when one exists
  shared::platform::Opener* opener = nullptr;  // opens the logs folder
};

// Adds a button as wide as the available space and 50 points high, its text
// at size 20; true when clicked this frame. A disabled one is greyed out.
bool big_button_clicked(const std::string& text, bool enabled = true);

// The panel, every frame: Java status line, Java download window, game
// exit, then the ready form (`LaunchState::render_ui`) or Download and
// launch / Cancel launch. EndProgram: the caller ends the program with 0.
GameExitAction render_launch_panel(LaunchState& launch, JavaState& java, shared::runtime::Runtime& runtime,
                                   config::Config& config, const LaunchPanelInput& input);

// The ready form: Running with Kill, or the Launch button and the outcome.
void render_ready_form(LaunchState& launch, shared::runtime::Runtime& runtime, const config::Config& config,
                       const LaunchPanelInput& input);

}  // namespace launcher::app
