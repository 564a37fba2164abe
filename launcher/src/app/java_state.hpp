// The main window's record of whether the selected instance has a fitting
// Java runtime: the background check, the background download with its
// progress bar, and the status the launch panel shows.
//
//   JavaState java(ctx, JavaSettings{...});
//   // after a metadata result for the selected instance:
//   java.set_check_java_task(runtime, {metadata.name, metadata.get_java_version()}, config);
//   // every frame in which the selected instance's metadata is available:
//   java.update(runtime, {metadata.name, metadata.get_java_version()}, config);
//   // the launch panel, when the user asks to play and Java is missing:
//   java.set_download_java_task(runtime, target, config);
//
// A check or download result carries the instance and Java version it was
// started for. A check result is recorded (java_paths, config saved) for that
// instance, whichever instance is selected when it is taken. A download's
// outcome, cancelled included, counts only while its instance is selected and
// still needs the version it was started for: only then is its path recorded
// and `status` changed. A download that installed a runtime for something
// else sends the selected instance back to `Checking` (unless it is already
// `Installed`), so that its own check can find the new runtime.
//
// Everything here runs on the GUI thread; only the two task bodies run on the
// runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/background_task.hpp"
#include "app/java_state_check.hpp"
#include "app/progress_bar.hpp"
#include "config/runtime_config.hpp"
#include "gui/window_context.hpp"
#include "java/download.hpp"
#include "java/java.hpp"
#include "lang.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

enum class JavaStatus : std::uint8_t {
  Checking,      // a check is due or running
  NotInstalled,  // no fitting runtime is known
  Installed,     // a fitting runtime is recorded in java_paths for the instance
  DownloadError, // the last download failed for another reason than the connection
  NoConnection,  // the last download failed for lack of connection
};

// The instance a Java task is for and the major version it needs
// (CompleteVersionMetadata::name and get_java_version()).
struct JavaTarget {
  std::string instance_name;
  std::string java_version;
  bool operator==(const JavaTarget&) const = default;
};

// The target of an instance's assembled metadata (CompleteVersionMetadata).
template <class M>
JavaTarget java_target_of(const M& metadata) {
  JavaTarget target;
  target.instance_name = metadata.name;
  target.java_version = metadata.get_java_version();
  return target;
}

struct JavaDownloadResult {
  std::optional<shared::java::JavaInstallation> java_installation;  // present exactly when Installed
  JavaStatus status = JavaStatus::DownloadError;                   // Installed, DownloadError or NoConnection
  JavaTarget target;
};

struct JavaCheckOutcome {
  java_state::JavaCheckResult result = java_state::JavaCheckResult::not_found();
  JavaTarget target;
};

// What the tasks need besides the instance.
struct JavaSettings {
  // Probing and search (its `blocking` executor is replaced by the runtime's).
  shared::java::Context context;
  // The package service, proxies and the temporary directory.
  shared::java::DownloadSettings download;
};

namespace java_state {

// The download task's body: sets the message DownloadingJava, downloads, and
// condenses the outcome. A connection failure gives NoConnection without a
// log record; any other failure is logged ("Error downloading Java:\n" and the
// error chain) and gives DownloadError.
asio::awaitable<JavaDownloadResult> download_java(
    shared::java::Context context, shared::java::DownloadSettings settings, JavaTarget target,
    std::filesystem::path java_dir, shared::progress::SharedProgressBar<lang::LangMessage> bar);

}  // namespace java_state

class JavaState {
 public:
  // The bar gets the unit "MB" (1048576 bytes) at once.
  JavaState(gui::WindowContext ctx, JavaSettings settings);

  // Starts a new check for `target` (replacing, and so cancelling, a running
  // one); status becomes Checking.
  void set_check_java_task(shared::runtime::Runtime& runtime, const JavaTarget& target,
                           const config::Config& config);
  // Once per frame while the selected instance's metadata is available:
  // starts a due check, takes finished check and download results.
  void update(shared::runtime::Runtime& runtime, const JavaTarget& selected, config::Config& config);
  // Starts a download for `target`; the bar starts over at length 0. Status
  // is not changed.
  void set_download_java_task(shared::runtime::Runtime& runtime, const JavaTarget& target,
                              const config::Config& config);

  std::optional<BackgroundTask<JavaCheckOutcome>> check_java_task;
  std::optional<BackgroundTask<JavaDownloadResult>> download_java_task;
  JavaTarget check_java_target;  // what check_java_task was started for
  std::optional<JavaTarget> download_target;  // what download_java_task was started for
  std::shared_ptr<GuiProgressBar> progress_bar;
  JavaStatus status = JavaStatus::Checking;

 private:
  std::filesystem::path java_dir(const config::Config& config) const;

  gui::WindowContext ctx_;
  JavaSettings settings_;
};

}  // namespace launcher::app
