// g++ 12 reports a false mismatched new/delete on Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/launch_state.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <imgui.h>

#include <cerrno>
#include <utility>

#include "app/window_places.hpp"
#include "gui/widgets.hpp"
#include "launch/game_lock.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"

namespace launcher::app {

namespace {

constexpr shared::logs::Target LOG{"launcher::app::launch_state"};

// A status without a code, as after a signal, becomes -1, so take_game_exit cannot mistake it for
// a clean 0.
int exit_value(const shared::platform::ExitStatus& status) { return status.code ? *status.code : UNKNOWN_EXIT; }

}  // namespace

LaunchState::LaunchState(gui::WindowContext ctx, bool launch_on_start, WatchSettings watch)
    : launch_on_start(launch_on_start), ctx_(std::move(ctx)), watch_(watch) {}

// The parameters are taken by value because they live in the coroutine frame: the shared pointer
// keeps the process object alive between polls, even after the launch status has dropped its own.
asio::awaitable<int> LaunchState::child_watcher(SharedGameProcess process, gui::WindowContext ctx,
                                                WatchSettings watch) {
  int result = UNKNOWN_EXIT;
  int failures = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Declared outside the block so that the lock is released before the wait below. Held across
    // the suspension, the mutex would block kill() for the whole interval. An empty optional means
    // the game still runs, an error that the poll itself failed.
    shared::Result<std::optional<shared::platform::ExitStatus>> polled = std::optional<shared::platform::ExitStatus>();
    {
      std::lock_guard lock(process->mutex);
      polled = process->child.try_wait();
    }
    if (polled && *polled) {
      result = exit_value(**polled);
      break;
    }
    if (!polled) {
      ++failures;
      // ECHILD means there is no such child to wait for, so another poll cannot help. Other errors
      // may pass: with the default settings the 50th failure in a row gives up, after 49 waits of
      // 100 ms or about 5 seconds, and the result stays UNKNOWN_EXIT.
      if (polled.error().errno_value() == ECHILD || failures >= watch.max_poll_failures) {
        LOG.error("Cannot watch the game process any longer:\n{}", polled.error().detailed());
        break;
      }
    } else {
      // One good poll clears the count, so scattered failures during a long game never add up to
      // the limit.
      failures = 0;
    }
    timer.expires_after(watch.poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Reached after an exit and after giving up, but not when a cancelled wait throws; the on_end
  // callback in run_launch covers that case.
  ctx.set_visible(true);
  ctx.request_repaint();
  co_return result;
}

void LaunchState::watch_other_game(shared::runtime::Runtime& runtime, std::filesystem::path launcher_dir,
                                   std::string instance_name) {
  // Repeated calls for the same instance keep the watch under way. One whose task already has a
  // result is replaced by a new watch.
  if (other_game_ && other_game_->instance_name == instance_name && !other_game_->task.has_result()) return;
  LOG.info("The game of instance {} runs, started by another launcher process", instance_name);
  // The lambda captures nothing on purpose: captures would live in the closure, which is gone once
  // this function returns, while parameters are kept in the coroutine frame.
  auto watch = [](std::filesystem::path dir, std::string name, std::chrono::milliseconds interval) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (launcher::launch::game_runs(dir, name)) {
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  auto ctx = ctx_;
  // The lock is polled at a fifth of the rate used for an own child, every 500 ms with the default
  // settings. The callback holds a copy of the window context, not this object.
  other_game_.emplace(OtherGame{instance_name, BackgroundTask<bool>::with_callback(
                                                  watch(std::move(launcher_dir), instance_name, watch_.poll_interval * 5),
                                                  runtime, [ctx] { ctx.request_repaint(); })});
}

void LaunchState::other_game_ended(const std::string& instance_name) {
  if (!other_game_ || other_game_->instance_name != instance_name) return;
  LOG.info("The game of instance {} that another launcher process started has ended", instance_name);
  other_game_.reset();
}

void LaunchState::give_way_to_other_game(const std::string& instance_name) {
  // Worked out before the flags are cleared. On the next frame both are gone, so the panel can
  // call this every frame and the message is logged once. A request for a different instance is
  // left pending.
  const bool asked = launch_on_start || launch_requested == instance_name;
  launch_on_start = false;
  drop_request(instance_name);
  if (asked) LOG.info("Not launching instance {}: its game runs, started by another launcher process", instance_name);
}

void LaunchState::end_request(std::string instance_name, lang::LangMessage why) {
  // Without a matching request an earlier ended_request stays as it is, so its reason remains on
  // show.
  if (!drop_request(instance_name)) return;
  ended_request = EndedRequest{std::move(instance_name), std::move(why)};
}

bool LaunchState::drop_request(const std::string& instance_name) {
  // An empty optional never equals a string, so this also covers the case of no pending request.
  if (launch_requested != instance_name) return false;
  launch_requested.reset();
  resume_request = false;
  return true;
}

void LaunchState::run_launch(shared::runtime::Runtime& runtime, const launcher::launch::LaunchMetadata& metadata,
                             const config::Config& config, const auth::AuthData& auth_data, bool online) {
  // Cleared before the attempt, whatever its outcome: the ready form launches whenever one of
  // these is set, so a failed launch would otherwise be tried again on every frame.
  launch_requested.reset();
  resume_request = false;
  launch_on_start = false;
  ended_request.reset();
  auto child = launcher::launch::launch(metadata, config, auth_data, online);
  if (!child) {
    LOG.error("Error launching Minecraft:\n{}", child.error().detailed());
    LaunchStatus::Failed failed;
    // Only this error gets a reason for the player; for the others why stays empty and the panel
    // shows just the general launch error.
    if (child.error().module_error<launcher::launch::LaunchError>() == launcher::launch::LaunchError::ArgumentTooLong) {
      failed.why = lang::LangMessage::CommandLineTooLong{metadata.java_version};
    }
    status.value = std::move(failed);
    return;
  }
  auto process = std::make_shared<GameProcess>(std::move(*child));
  // Hidden before the watcher starts. A game that ends at once makes the window visible again from
  // the watcher, and hiding it after that would leave the launcher out of sight.
  if (config.hide_launcher_after_launch) ctx_.set_visible(false);
  auto ctx = ctx_;
  // The window comes back however the watcher ends (also when it is cancelled).
  auto on_end = [ctx] {
    ctx.set_visible(true);
    ctx.request_repaint();
  };
  child_watcher_task = BackgroundTask<int>::with_callback(child_watcher(process, ctx_, watch_), runtime, on_end);
  status.value = LaunchStatus::Running{process, metadata.name};
  // The grace period belongs to one game. A time kept from the previous game would make the new
  // Kill button count presses at once.
  kill_shown_at_.reset();
  kill_press_counts_ = false;
}

bool LaunchState::kill_pressed(double now, bool press_began, bool clicked) {
  if (!kill_shown_at_) kill_shown_at_ = now;
  // Decided when the press begins and remembered until the click, which may come frames later.
  // With the button first shown at 10.0, a press begun at 10.3 does not count even if released at
  // 10.8; one begun at 10.6 does.
  if (press_began) kill_press_counts_ = now - *kill_shown_at_ >= KILL_GRACE_SECONDS;
  if (!clicked) return false;
  // The exchange uses the press up, so a later click needs a new press that began late enough.
  return std::exchange(kill_press_counts_, false);
}

GameExitAction LaunchState::take_game_exit(const config::Config& config) {
  auto taken = poll_task(child_watcher_task);
  if (!taken) return GameExitAction::None;
  int code = UNKNOWN_EXIT;
  // A watcher that was cancelled or failed has no finished value, so the code stays -1 and is
  // handled as an error, never as a clean exit.
  if (auto* finished = taken->finished()) code = finished->value;
  if (code == 0) {
    // Returns with the status still Running, as the caller is about to end the program.
    if (config.hide_launcher_after_launch) return GameExitAction::EndProgram;
    status.value = LaunchStatus::NotLaunched{};
  } else {
    status.value = LaunchStatus::ProcessErrorCode{std::to_string(code)};
  }
  return GameExitAction::Continue;
}

void LaunchState::kill() {
  const auto* running = std::get_if<LaunchStatus::Running>(&status.value);
  if (!running) return;
  // Held through the wait, so the watcher cannot poll the child between the signal and its end.
  // The calling thread blocks until then. The wait is skipped when the signal failed, since it
  // could then last as long as the game.
  std::lock_guard lock(running->process->mutex);
  if (running->process->child.kill()) (void)running->process->child.wait();
}

StatusLine java_status_line(const std::optional<std::string>& java_version, JavaStatus status,
                            bool download_running) {
  using lang::LangMessage;
  const Rgba info_dark{173, 216, 230}, info_light{0, 128, 128};
  // Without a required version the status is not looked at.
  if (!java_version) return {LangMessage::UnknownJavaVersion{}, info_dark, info_light};
  switch (status) {
    case JavaStatus::Checking:
      return {LangMessage::CheckingJava{}, info_dark, info_light};
    case JavaStatus::NotInstalled:
      if (download_running) return {LangMessage::DownloadingJava{}, info_dark, info_light};
      return {LangMessage::NeedJava{*java_version}, Rgba{255, 255, 224}, Rgba{128, 128, 0}};
    case JavaStatus::Installed:
      return {LangMessage::JavaInstalled{*java_version}, Rgba{64, 254, 0, 128}, Rgba{64, 254, 0, 128}};
    case JavaStatus::DownloadError:
      return {LangMessage::UnknownErrorDownloadingJava{}, Rgba{255, 0, 0}, Rgba{128, 0, 0}};
    case JavaStatus::NoConnection:
      return {LangMessage::NoConnectionToJavaServer{}, Rgba{255, 255, 0}, Rgba{128, 128, 0}};
  }
  return {LangMessage::UnknownJavaVersion{}, info_dark, info_light};
}

void draw_status_line(const StatusLine& line, lang::Lang lang) {
  const gui::ColoredText text{line.message.to_string(lang), gui::is_dark_style() ? line.dark : line.light};
  // Hiding of text after ## is switched off in the measurement, so every character counts towards
  // the width. The position must be set before the text is drawn.
  gui::centre_next(ImGui::CalcTextSize(text.text.c_str(), nullptr, false).x);
  gui::colored_text(text);
}

bool big_button_clicked(const std::string& text, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  // The scale is relative to the current font size: at 16 the factor is 1.25, which gives 20. It
  // is window state, so it is set to 1 after the button, or the text that follows would be
  // enlarged too.
  ImGui::SetWindowFontScale(20.0f / ImGui::GetFontSize());
  bool clicked = ImGui::Button(text.c_str(), ImVec2(ImGui::GetContentRegionAvail().x, 50));
  ImGui::SetWindowFontScale(1.0f);
  if (!enabled) ImGui::EndDisabled();
  return clicked && enabled;
}

void render_ready_form(LaunchState& launch, shared::runtime::Runtime& runtime, const config::Config& config,
                       const LaunchPanelInput& input) {
  using lang::LangMessage;
  const lang::Lang lang = config.lang;
  if (launch.status.is_running()) {
    gui::centred_text(LangMessage::Running{}.to_string(lang));
    const bool clicked = gui::centred_button(LangMessage::KillMinecraft{}.to_string(lang));
    // Called on every frame, not just on a click, because the first call records when the button
    // appeared. IsItemActivated refers to the item drawn last, so nothing may be drawn between the
    // button and this line.
    if (launch.kill_pressed(ImGui::GetTime(), ImGui::IsItemActivated(), clicked)) launch.kill();
    return;
  }
  std::string text = LangMessage::Launch{}.to_string(lang);
  if (!input.online) text += " (" + LangMessage::Offline{}.to_string(lang) + ")";
  const bool enabled = !input.busy && input.instance && input.launch_metadata && input.account;
  const bool clicked = big_button_clicked(text, enabled);
  const bool requested = input.instance && launch.launch_requested == input.instance->instance_name;
  // A request or a launch on start waits here across frames until the form is enabled, for
  // instance while a sync is running. A request made for another instance does not launch this
  // one.
  if (enabled && (clicked || requested || launch.launch_on_start)) {
    // Asked only once a launch is wanted and possible. Without the callback the instance counts as
    // still ready.
    if (!input.still_ready || input.still_ready()) {
      launch.run_launch(runtime, input.launch_metadata(), config, *input.account, input.online);
    } else {
      // Its files changed since it was found ready: a sync brings them
      // back first, and the launch follows, as after Download and launch.
      launch.launch_on_start = false;
      launch.launch_requested = input.instance->instance_name;
      launch.ended_request.reset();
      if (input.schedule_sync) input.schedule_sync();
    }
  }
  // Comes after the launch attempt, so a failure shows in the same frame.
  if (launch.status.is_failed()) {
    gui::centred_text(LangMessage::LaunchError{}.to_string(lang));
    if (const auto* why = launch.status.failure_reason()) gui::centred_text(why->to_string(lang));
  } else if (const std::string* code = launch.status.error_code()) {
    gui::centred_text(LangMessage::ProcessErrorCode{*code}.to_string(lang));
    // The button is drawn even without an opener; a click then does nothing.
    if (gui::centred_button(LangMessage::OpenLogs{}.to_string(lang)) && input.opener) {
      auto logs = shared::paths::get_logs_dir(config.get_launcher_dir());
      if (logs) input.opener->open(logs->string());
    }
  }
}

namespace {

// What a press of Download and launch starts for the selected instance: its
// sync unless it is synced, and its Java download when its Java is missing.
void start_request_steps(JavaState& java, shared::runtime::Runtime& runtime, const config::Config& config,
                         const LaunchPanelInput& input) {
  if (!input.instance) return;
  if (!input.synced && input.schedule_sync) input.schedule_sync();
  // Checking is left out because its outcome is still open, and Installed needs nothing.
  const bool needs_java = java.status == JavaStatus::NotInstalled || java.status == JavaStatus::DownloadError ||
                          java.status == JavaStatus::NoConnection;
  if (!java.download_java_task && needs_java) java.set_download_java_task(runtime, *input.instance, config);
}

}  // namespace

GameExitAction render_launch_panel(LaunchState& launch, JavaState& java, shared::runtime::Runtime& runtime,
                                   config::Config& config, const LaunchPanelInput& input) {
  using lang::LangMessage;
  const lang::Lang lang = config.lang;
  std::optional<std::string> version;
  if (input.instance) version = input.instance->java_version;
  draw_status_line(java_status_line(version, java.status, java.download_java_task.has_value()), lang);

  // The progress bar is used without a null check, so it must be set whenever the download task
  // exists.
  if (java.download_java_task) {
    const std::string title = LangMessage::DownloadingJava{}.to_string(lang) + window_id(Overlay::JavaDownload);
    place_overlay(Overlay::JavaDownload);
    ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse);
    java.progress_bar->render(lang);
    if (ImGui::Button(LangMessage::CancelDownload{}.to_string(lang).c_str())) java.download_java_task->cancel();
    ImGui::End();
  }

  // Taken before the running checks below, so the rest of the panel is drawn from the new status
  // in the frame that notices the exit.
  const GameExitAction exit = launch.take_game_exit(config);
  if (exit == GameExitAction::EndProgram) return exit;

  // Neither a sync nor a second game in the folder of a game that runs; a
  // launch asked for it is used up, not kept for when that game ends.
  if (input.game_runs_elsewhere && !launch.status.is_running()) {
    if (config.selected_instance_name) launch.give_way_to_other_game(*config.selected_instance_name);
    gui::centred_text(LangMessage::Running{}.to_string(lang));
    return exit;
  }
  const bool ready = java.status == JavaStatus::Installed && input.ready_to_launch;
  if (ready) {
    render_ready_form(launch, runtime, config, input);
    return exit;
  }
  // Without the selected instance's record there is nothing to sync or launch.
  const bool disabled = input.busy || java.status == JavaStatus::Checking || !input.instance_known ||
                        !input.instance || !input.account.has_value();
  // While a request is pending the button cancels instead of starting. The launch itself comes
  // from the ready form, once Java is installed and the instance is ready.
  if (launch.launch_requested) {
    // The flag is kept while the panel is disabled, so the steps start on the first frame that
    // allows them, and only once.
    if (launch.resume_request && !disabled) {
      launch.resume_request = false;
      start_request_steps(java, runtime, config, input);
    }
    if (big_button_clicked(LangMessage::CancelLaunch{}.to_string(lang))) {
      launch.launch_requested.reset();
      launch.resume_request = false;
      // Both steps are stopped, since a press may have started the Java download and the sync
      // together.
      if (java.download_java_task) java.download_java_task->cancel();
      if (input.cancel_sync) input.cancel_sync();
    }
    return exit;
  }
  const bool clicked = big_button_clicked(LangMessage::DownloadAndLaunch{}.to_string(lang), !disabled);
  // A launch on start acts as a press, but not before the button is enabled; until then the flag
  // stays set.
  const bool pressed = clicked || (!disabled && launch.launch_on_start);
  if (const auto& ended = launch.ended_request; ended && !pressed && config.selected_instance_name == ended->instance_name) {
    gui::centred_text(ended->why.to_string(lang));
  }
  if (pressed) {  // never without the record (the button is disabled then)
    launch.launch_on_start = false;
    // From the next frame this name turns the button into Cancel launch, and it lets the ready
    // form launch without another click.
    launch.launch_requested = input.instance->instance_name;
    launch.ended_request.reset();
    start_request_steps(java, runtime, config, input);
  }
  return exit;
}

}  // namespace launcher::app
