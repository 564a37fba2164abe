// The selected instance's readiness to launch, as version::check_launch_readiness
// decides it, kept for the record and the synced entry it was worked out
// for. It is worked out again when either changes, after each sync and at
// each launch, never per frame: the oldest games' named copies are thousands
// of files. Main thread only; the hashing runs on the runtime's blocking pool.
//
//   if (readiness.ready(runtime, config, storage, metadata)) ...the Launch button...
//   if (!readiness.ready_now(runtime, config, storage, metadata)) ...sync first...
//   readiness.files_changed();  // a sync ended
#pragma once

#include <optional>

#include "config/runtime_config.hpp"
#include "version/complete_version_metadata.hpp"
#include "version/instance_storage.hpp"
#include "version/readiness.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

class LaunchReadinessState {
 public:
  // For `metadata` (the selected instance's record, null without one): the
  // answer kept, or worked out when the record or its synced entry changed
  // or files changed since.
  bool ready(shared::runtime::Runtime& runtime, const config::Config& config, const version::InstanceStorage& storage,
             const version::SharedMetadata& metadata);
  // Worked out afresh (the launch asks this, right before it starts the game).
  bool ready_now(shared::runtime::Runtime& runtime, const config::Config& config,
                 const version::InstanceStorage& storage, const version::SharedMetadata& metadata);
  // The instance's files may have changed (a sync ended): the next `ready` works it out again.
  void files_changed() { known_ = false; }

 private:
  bool known_ = false;
  version::SharedMetadata record_;
  std::optional<version::VersionInfo> synced_entry_;
  version::LaunchReadiness value_;
};

}  // namespace launcher::app
