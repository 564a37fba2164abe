// The selected instance's sync state: the sync task with its progress bar,
// its outcome as a status line, the "Sync instance" window with the
// force-overwrite choice, the progress window and the bottom bar's button.
// Main thread only. Log target: "launcher::app::instance_sync_state".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/background_task.hpp"
#include "app/progress_bar.hpp"
#include "config/runtime_config.hpp"
#include "gui/window_context.hpp"
#include "version/complete_version_metadata.hpp"
#include "version/instance_storage.hpp"
#include "version/sync.hpp"
#include "error.hpp"
#include "gui/colors.hpp"
#include "lang.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

struct MetadataState;
enum class MetadataStatus : std::uint8_t;

enum class SyncStatus : std::uint8_t {
  NotSynced,     // the instance is not confirmed to be in sync
  Synced,        // the selected instance is up to date
  SyncError,     // the last sync failed
  NoConnection,  // the last sync failed for lack of connection
};

// What the sync task leaves in its slot: the entry it synced the files of
// (the one its metadata was read for) and how it ended.
struct SyncOutcome {
  version::VersionInfo entry;
  shared::Result<void> result;
};

// How a sync taken by `InstanceSyncState::update` ended.
struct SyncEnd {
  enum class Kind {
    Recorded,      // succeeded, and its entry was recorded: the instance is up to date
    NotRecorded,   // succeeded, but for an entry the instance list no longer holds
    Cancelled,
    NoConnection,  // failed for lack of connection
    Failed,        // failed otherwise
  };
  std::string instance_name;  // the instance it ran for
  Kind kind = Kind::Failed;
  std::optional<version::VersionInfo> entry;  // the entry it synced the files of (none when cancelled)
};

// The status block's text for the selected instance's metadata: "Getting
// metadata..." while its task runs, the trouble with it, none once it is
// Ready.
std::optional<lang::LangMessage> metadata_status_message(const MetadataState& metadata_state);

// Why a sync left its instance out of date, as the launch panel says it
// (none for a recorded sync): the sync's own status text for a failure; for
// files synced from metadata the instance list no longer names, the
// metadata's trouble when `selected` is a copy from disk (offline, or its
// fetch failed) or when the selection has no record (null `selected`, its
// fetch ended), else "Instance not synced".
std::optional<lang::LangMessage> why_not_up_to_date(const SyncEnd& end, const MetadataState& metadata_state,
                                                    const version::CompleteVersionMetadata* selected,
                                                    const std::optional<version::LocalInstance>& listed);

struct InstanceSyncState {
  std::optional<BackgroundTask<SyncOutcome>> sync_task;
  std::shared_ptr<GuiProgressBar> progress_bar = std::make_shared<GuiProgressBar>([] {});
  SyncStatus status = SyncStatus::NotSynced;
  bool window_open = false;
  bool force_overwrite = false;
  // The instance the running (or finished, not yet taken) sync is for.
  std::string sync_instance_name;
  // Addresses and download options of every sync (set by the main window).
  version::sync::SyncSettings settings;

  // Starts a sync of `metadata`, cancelling and replacing a running one.
  void schedule_sync(shared::runtime::Runtime& runtime, version::SharedMetadata metadata, bool force,
                     const config::Config& config, const gui::WindowContext& context);
  // Takes a finished sync: records the entry it ran for (dropped when that
  // instance is gone or its server entry changed since, see
  // InstanceStorage::mark_downloaded); the status shows Synced only when it
  // was recorded and that instance is `selected`. Tells how it ended, or
  // none when no sync was taken this frame.
  std::optional<SyncEnd> update(shared::runtime::Runtime& runtime, version::InstanceStorage& storage,
                                const config::Config& config, const version::SharedMetadata& selected);
  // The status line, the "Sync instance" window and the progress window.
  void render_sync_window(shared::runtime::Runtime& runtime, const config::Config& config,
                          const MetadataState& metadata_state, const gui::WindowContext& context);
  // Only the two windows (the main window draws the line itself).
  void render_windows(shared::runtime::Runtime& runtime, const config::Config& config,
                      const version::SharedMetadata& metadata, const gui::WindowContext& context);
  // The bottom bar's "Sync instance" button.
  void render_sync_button(shared::runtime::Runtime& runtime, const config::Config& config,
                          const version::SharedMetadata& metadata, const gui::WindowContext& context);

  // The status block's line: the metadata status until it is Ready, then
  // the sync status.
  void render_status_line(lang::Lang lang, const MetadataState& metadata_state) const;
};

// The status block's text and colour for these states.
std::optional<gui::ColoredText> status_line(lang::Lang lang, const MetadataState& metadata_state, SyncStatus status,
                                            bool dark);

}  // namespace launcher::app
