// g++ 12 reports a false mismatched new/delete on Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/java_state.hpp"

#include <utility>

#include "logs.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "utils/network.hpp"
#include "utils/utf8.hpp"

namespace launcher::app {

namespace {

constexpr shared::logs::Target LOG{"launcher::app::java_state"};

asio::awaitable<JavaCheckOutcome> run_check(shared::java::Context context, JavaTarget target,
                                            std::filesystem::path java_dir,
                                            std::optional<std::string> configured_path) {
  // The target is moved into the outcome only after the await, because the check needs its version
  // first.
  auto result = co_await java_state::check_java(std::move(context), target.java_version, std::move(java_dir),
                                                std::move(configured_path));
  JavaCheckOutcome outcome;
  outcome.result = std::move(result);
  outcome.target = std::move(target);
  co_return outcome;
}

// Check and download both write java_paths through this conversion, so their entries have the same
// form.
std::string path_text(const std::filesystem::path& path) { return shared::utils::utf8_lossy(path.string()); }

}  // namespace

asio::awaitable<JavaDownloadResult> java_state::download_java(
    shared::java::Context context, shared::java::DownloadSettings settings, JavaTarget target,
    std::filesystem::path java_dir, shared::progress::SharedProgressBar<lang::LangMessage> bar) {
  bar->set_message(lang::LangMessage::DownloadingJava{});
  // A separate copy is handed to the download, because the whole target goes back with the result.
  std::string version = target.java_version;
  auto installed = co_await shared::java::download_java<lang::LangMessage>(std::move(context), std::move(settings),
                                                                           std::move(version), std::move(java_dir),
                                                                           bar);
  JavaDownloadResult result;
  result.target = std::move(target);
  if (installed) {
    result.java_installation = std::move(*installed);
    result.status = JavaStatus::Installed;
  } else if (shared::utils::is_connect_error(installed.error())) {
    result.status = JavaStatus::NoConnection;
  } else {
    LOG.error("Error downloading Java:\n{}", installed.error().detailed());
    result.status = JavaStatus::DownloadError;
  }
  co_return result;
}

JavaState::JavaState(gui::WindowContext ctx, JavaSettings settings)
    : progress_bar(std::make_shared<GuiProgressBar>([repaint = ctx.repaint()] { repaint.request(); })),
      ctx_(std::move(ctx)),
      settings_(std::move(settings)) {
  // Amounts are counted in bytes and shown in this unit, so 3145728 bytes make 3 MB.
  progress_bar->set_unit(ProgressUnit{"MB", 1048576});
}

std::filesystem::path JavaState::java_dir(const config::Config& config) const {
  auto launcher_dir = config.get_launcher_dir();
  auto dir = shared::paths::get_java_dir(launcher_dir);
  // Falls back to a "java" folder in the launcher directory when no Java directory can be
  // determined.
  return dir ? *dir : launcher_dir / "java";
}

void JavaState::set_check_java_task(shared::runtime::Runtime& runtime, const JavaTarget& target,
                                    const config::Config& config) {
  status = JavaStatus::Checking;
  check_java_target = target;
  std::optional<std::string> configured;
  // A path recorded earlier for this instance is passed on to the check; without one the check
  // gets an empty optional.
  if (auto it = config.java_paths.find(target.instance_name); it != config.java_paths.end()) configured = it->second;
  // Works on a copy, so settings_ stays reusable for later checks and downloads.
  shared::java::Context context = settings_.context;
  context.blocking = runtime.blocking_executor();
  auto work = run_check(std::move(context), target, java_dir(config), std::move(configured));
  auto repaint = ctx_.repaint();
  // Assigning over a running check cancels it and drops its slot, so update sees only the newest
  // check's result.
  check_java_task = BackgroundTask<JavaCheckOutcome>::with_callback(std::move(work), runtime,
                                                                    [repaint] { repaint.request(); });
}

void JavaState::update(shared::runtime::Runtime& runtime, const JavaTarget& selected, config::Config& config) {
  // Checking without a task means a check is due. This lets other code request one by setting the
  // status alone, as the download branch below does.
  if (!check_java_task && status == JavaStatus::Checking) set_check_java_task(runtime, selected, config);

  if (auto taken = poll_task(check_java_task)) {
    if (auto* finished = taken->finished()) {
      const JavaCheckOutcome& outcome = finished->value;
      // The path is stored under the instance that was checked, while the status follows the
      // selection. If A's check ends after B was selected, A's path is saved and the status stays
      // as it is.
      const bool for_selected = outcome.target == selected;
      if (const auto* path = outcome.result.found_path()) {
        config.java_paths[outcome.target.instance_name] = path_text(*path);
        config.save();
        if (for_selected) status = JavaStatus::Installed;
      } else {
        // Forgets a path recorded earlier, so that it doesn't outlive a check that found nothing.
        config.java_paths.erase(outcome.target.instance_name);
        config.save();
        if (for_selected) status = JavaStatus::NotInstalled;
      }
    } else {
      // A cancelled check must not leave the status at Checking, or the next call would start the
      // check again.
      status = JavaStatus::NotInstalled;
    }
  }

  // A download's outcome is for the instance and version it was started for:
  // only while that instance is selected and still needs that version is its
  // path recorded and the status changed.
  if (auto taken = poll_task(download_java_task)) {
    // A cancelled result carries no target, so the one kept beside the task is needed to tell whom
    // it concerned. It is cleared in the same step because the task is gone.
    const std::optional<JavaTarget> target = std::exchange(download_target, std::nullopt);
    if (auto* finished = taken->finished()) {
      const JavaDownloadResult& result = finished->value;
      // Both the instance and the version must match. A download of version 17 doesn't count once
      // the same instance needs 21.
      if (result.target == selected) {
        if (result.status == JavaStatus::Installed && result.java_installation) {
          config.java_paths[result.target.instance_name] = path_text(result.java_installation->path);
          config.save();
        }
        status = result.status;
      } else if (result.status == JavaStatus::Installed && status != JavaStatus::Installed && !check_java_task) {
        status = JavaStatus::Checking;  // the selected instance's next check may find the new runtime
      }
    } else if (target == selected) {
      status = JavaStatus::NotInstalled;
    }
  }
}

void JavaState::set_download_java_task(shared::runtime::Runtime& runtime, const JavaTarget& target,
                                       const config::Config& config) {
  auto dir = java_dir(config);
  // Downloads share the one bar made in the constructor, so the previous download's length has to
  // be cleared.
  progress_bar->set_length(0);
  shared::java::Context context = settings_.context;
  context.blocking = runtime.blocking_executor();
  shared::progress::SharedProgressBar<lang::LangMessage> bar = progress_bar;
  auto work = java_state::download_java(std::move(context), settings_.download, target, std::move(dir), bar);
  // The callback holds its own reference, so the bar outlives this object if the task ends later.
  std::shared_ptr<GuiProgressBar> finishing = progress_bar;
  download_java_task = BackgroundTask<JavaDownloadResult>::with_callback(std::move(work), runtime,
                                                                         [finishing] { finishing->finish(); });
  // Set together with the task, so that update can match a cancelled download to its instance.
  download_target = target;
}

}  // namespace launcher::app
