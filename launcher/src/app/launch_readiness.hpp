// The selected instance's readiness to launch, as version::check_launch_readiness
// decides it, kept for the record and the synced entry it was worked out
// for. The check runs in the background (hashing on the runtime's blocking
// pool; the oldest games' named copies are thousands of files) and is
// started again when the record or its synced entry changes, after each sync
// and for each launch, never per frame: until it answers, the instance counts
// as not ready yet. What an asset index says about its named copies is kept
// per index SHA-1 for the run (version::IndexCopies), so an unchanged index
// is not read again. Main thread only.
//
//   auto answer = readiness.update(runtime, config, storage, metadata, repaint);  // once per frame
//   if (answer == LaunchReadinessState::Answer::Ready) ...the Launch button...
//   if (auto verdict = readiness.launch_verdict(...)) ...launch (true) or sync first (false)...
//   readiness.files_changed();  // a sync ended
#pragma once

#include <memory>
#include <optional>

#include "app/background_task.hpp"
#include "config/runtime_config.hpp"
#include "gui/window_context.hpp"
#include "version/complete_version_metadata.hpp"
#include "version/instance_storage.hpp"
#include "version/readiness.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

class LaunchReadinessState {
 public:
  enum class Answer : std::uint8_t {
    Checking,  // a check runs: not ready yet
    Ready,
    NotReady,
  };

  // Once per frame, for `metadata` (the selected instance's record, null
  // without one): takes a finished check, and starts one when the record or
  // its synced entry changed, or files changed since the last one (a check
  // under way is then dropped). `repaint` is requested when a check ends.
  Answer update(shared::runtime::Runtime& runtime, const config::Config& config,
                const version::InstanceStorage& storage, const version::SharedMetadata& metadata,
                const gui::Repaint& repaint);
  // The answer the last `update` (or a check taken since) left.
  Answer answer() const { return task ? Answer::Checking : answer_; }

  // The instance's files may have changed (a sync ended): the next `update`
  // works it out again.
  void files_changed() { stale_ = true; }

  // The launch's own check, right before its game starts: the first call
  // starts a check afresh of the record `update` was last given; while it
  // runs, none; once it has answered, whether the instance is still ready,
  // given once (the next call starts another check). A change of the record
  // or its synced entry drops it.
  std::optional<bool> launch_verdict(shared::runtime::Runtime& runtime, const config::Config& config,
                                     const gui::Repaint& repaint);
  // A launch waits for its check, or has not taken its answer yet.
  bool launch_pending() const { return launch_asked_; }

  // The running check, if any (public so that the window can end it before its runtime goes).
  std::optional<BackgroundTask<version::LaunchReadiness>> task;

 private:
  void start(shared::runtime::Runtime& runtime, const config::Config& config, const gui::Repaint& repaint);

  version::SharedMetadata record_;
  std::optional<version::VersionInfo> synced_entry_;
  bool stale_ = true;  // no answer for `record_` yet, or its files changed since
  Answer answer_ = Answer::NotReady;
  bool was_ready_ = false;     // the last answer for `record_` was Ready
  bool task_for_launch_ = false;  // `task` answers the launch's check
  bool launch_asked_ = false;
  std::optional<bool> launch_answer_;
  std::shared_ptr<version::IndexCopies> copies_ = std::make_shared<version::IndexCopies>();
};

}  // namespace launcher::app
