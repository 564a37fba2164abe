// The main window's state of fetching the instance list: the fetch runs as a
// background task; the frame that takes its result hands the list to the
// instance storage, selects the only offered instance when none is selected
// yet, and starts the selected instance's metadata task.
//
//   ManifestState manifest;                                  // Fetching
//   manifest.set_fetch_task(runtime, context, services);
//   ...
//   // once per frame, before anything else in the central panel:
//   manifest.update(config, storage, metadata, runtime, context, services);
//
// The refresh action: status = Fetching, set_fetch_task, then the metadata
// state's status = Getting and its cache emptied.
//
// GUI thread only; the task shares nothing with it but its result slot.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/background_task.hpp"
#include "app/metadata_state.hpp"
#include "config/runtime_config.hpp"
#include "gui/window_context.hpp"
#include "http/client.hpp"
#include "version/instance_storage.hpp"
#include "version/version_manifest.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

using shared::version::version_manifest::VersionManifest;

enum class FetchStatus {
  Fetching,  // no outcome yet
  Fetched,   // the list arrived and was read
  Offline,   // the server could not be reached
  Error,     // any other failure; the details are in the log
};

// What the fetch task leaves in its slot.
struct ManifestFetchResult {
  std::optional<VersionManifest> manifest;  // none when the fetch failed
  FetchStatus status = FetchStatus::Fetching;
};

struct ManifestState {
  FetchStatus status = FetchStatus::Fetching;
  std::optional<BackgroundTask<ManifestFetchResult>> task;

  // Starts a fetch of services.manifest_url, replacing (and so cancelling) a
  // running one; its end requests a repaint. `status` is not touched.
  void set_fetch_task(shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                      const FetchServices& services);

  // Applies a finished fetch: a cancelled one sets Fetching; a finished one,
  // in this order: selects (and saves) the only offered instance when none is
  // selected, sets `status`, replaces the storage's remote list when the
  // list arrived, and starts the metadata task of the selected instance when
  // the storage knows it (after every finished fetch, failed ones included).
  // Returns true when a result was taken this frame.
  bool update(config::Config& config, version::InstanceStorage& instance_storage, MetadataState& metadata_state,
              shared::runtime::Runtime& runtime, const gui::WindowContext& context, const FetchServices& services);
};

namespace manifest_state {

// The task's body: one GET of `url` with `head_timeout` on the wait for the
// response head and `timeout` on the whole request. A connection failure
// (either limit running out included) gives Offline (not logged); any other
// failure Error, logged under "launcher::app::manifest_state".
asio::awaitable<ManifestFetchResult> fetch_manifest(std::shared_ptr<shared::http::Client> client, std::string url,
                                                    std::chrono::milliseconds head_timeout,
                                                    std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace manifest_state

}  // namespace launcher::app
