// The selected instance's sync state: its outcome as a status line. The sync
// task, its windows and the bottom bar's sync button come with the instance
// sync.
#pragma once

#include <cstdint>
#include <optional>

#include "app/background_task.hpp"
#include "error.hpp"
#include "gui/colors.hpp"
#include "lang.hpp"

namespace launcher::app {

struct MetadataState;

enum class SyncStatus : std::uint8_t {
  NotSynced,     // the instance is not confirmed to be in sync
  Synced,        // the selected instance is up to date
  SyncError,     // the last sync failed
  NoConnection,  // the last sync failed for lack of connection
};

struct InstanceSyncState {
  std::optional<BackgroundTask<shared::Result<void>>> sync_task;
  SyncStatus status = SyncStatus::NotSynced;
  bool window_open = false;
  bool force_overwrite = false;

  // The status block's line: the metadata status until it is Ready, then
  // the sync status.
  void render_status_line(lang::Lang lang, const MetadataState& metadata_state) const;
};

// The status block's text and colour for these states.
std::optional<gui::ColoredText> status_line(lang::Lang lang, const MetadataState& metadata_state, SyncStatus status,
                                            bool dark);

}  // namespace launcher::app
