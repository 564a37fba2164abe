// g++ 12 reports a false mismatched new/delete on Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/launch_readiness.hpp"

#include "logs.hpp"
#include "runtime/runtime.hpp"

namespace launcher::app {

namespace {

constexpr shared::logs::Target LOG{"launcher::app::launch_readiness"};

}  // namespace

void LaunchReadinessState::start(shared::runtime::Runtime& runtime, const config::Config& config,
                                 const gui::Repaint& repaint) {
  stale_ = false;
  task_for_launch_ = launch_asked_ && !launch_answer_;
  task = BackgroundTask<version::LaunchReadiness>::with_callback(
      version::check_launch_readiness(record_, synced_entry_, config.get_launcher_dir(), config.get_assets_dir(),
                                      runtime.blocking_executor(), copies_),
      runtime, [repaint] { repaint.request(); });
}

LaunchReadinessState::Answer LaunchReadinessState::update(shared::runtime::Runtime& runtime,
                                                          const config::Config& config,
                                                          const version::InstanceStorage& storage,
                                                          const version::SharedMetadata& metadata,
                                                          const gui::Repaint& repaint) {
  std::optional<version::VersionInfo> synced;
  if (metadata) synced = version::synced_entry(storage, metadata->name);
  if (record_ != metadata || synced_entry_ != synced) {
    // Another record, or its entry was synced (or the server moved on): what
    // was worked out, and a launch's check, were for the one before.
    record_ = metadata;
    synced_entry_ = std::move(synced);
    task.reset();
    stale_ = true;
    answer_ = Answer::NotReady;
    was_ready_ = false;
    launch_asked_ = false;
    launch_answer_.reset();
  }
  if (!record_) {
    stale_ = true;
    return Answer::NotReady;
  }
  if (auto taken = poll_task(task)) {
    if (auto* finished = taken->finished()) {
      const version::LaunchReadiness& value = finished->value;
      answer_ = value.ready ? Answer::Ready : Answer::NotReady;
      if (!value.ready && (was_ready_ || synced_entry_)) {
        LOG.info("Instance {} is not ready to launch: {}", record_->name, value.reason);
      }
      was_ready_ = value.ready;
      if (task_for_launch_) launch_answer_ = value.ready;
    } else {
      stale_ = true;  // cancelled from outside: worked out again
    }
  }
  if (stale_) {
    launch_answer_.reset();  // a launch still waiting asks again
    start(runtime, config, repaint);
  }
  return answer();
}

std::optional<bool> LaunchReadinessState::launch_verdict(shared::runtime::Runtime& runtime,
                                                         const config::Config& config, const gui::Repaint& repaint) {
  if (!record_) return std::nullopt;
  if (launch_answer_) {
    const bool ready = *launch_answer_;
    launch_answer_.reset();
    launch_asked_ = false;
    return ready;
  }
  if (!launch_asked_) {
    // Afresh: files may have changed since the answer shown.
    launch_asked_ = true;
    start(runtime, config, repaint);
  }
  return std::nullopt;
}

}  // namespace launcher::app
