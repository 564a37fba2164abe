#include "app/launch_readiness.hpp"

#include "logs.hpp"
#include "runtime/runtime.hpp"

namespace launcher::app {

namespace {

constexpr shared::logs::Target LOG{"launcher::app::launch_readiness"};

}  // namespace

bool LaunchReadinessState::ready(shared::runtime::Runtime& runtime, const config::Config& config,
                                 const version::InstanceStorage& storage, const version::SharedMetadata& metadata) {
  if (!metadata) return false;
  if (!known_ || record_ != metadata || synced_entry_ != version::synced_entry(storage, metadata->name)) {
    return ready_now(runtime, config, storage, metadata);
  }
  return value_.ready;
}

bool LaunchReadinessState::ready_now(shared::runtime::Runtime& runtime, const config::Config& config,
                                     const version::InstanceStorage& storage, const version::SharedMetadata& metadata) {
  if (!metadata) return false;
  const bool was_ready = known_ && record_ == metadata && value_.ready;
  record_ = metadata;
  synced_entry_ = version::synced_entry(storage, metadata->name);
  value_ = runtime.block_on(version::check_launch_readiness(metadata, synced_entry_, config.get_launcher_dir(),
                                                            config.get_assets_dir(), runtime.blocking_executor()));
  known_ = true;
  if (!value_.ready && (was_ready || synced_entry_)) {
    LOG.info("Instance {} is not ready to launch: {}", metadata->name, value_.reason);
  }
  return value_.ready;
}

}  // namespace launcher::app
