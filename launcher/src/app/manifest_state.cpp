// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/manifest_state.hpp"

#include <utility>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "utils/network.hpp"

namespace launcher::app {

namespace {

// Fetches the instance list in a background coroutine and applies its outcome on the GUI thread.
// The coroutine turns success or failure into a plain result value, which the task hands over when
// `update` polls it. `update` then passes the list to the instance storage, may pick a selection
// from it, and starts the metadata task for the selected instance. Storage comes first because the
// later steps read from it.
constexpr shared::logs::Target LOG{"launcher::app::manifest_state"};

}  // namespace

namespace manifest_state {

// The client pointer and the address are taken by value, so the coroutine owns them across its
// suspension and does not depend on the caller's `FetchServices`.
asio::awaitable<ManifestFetchResult> fetch_manifest(std::shared_ptr<shared::http::Client> client, std::string url,
                                                    std::chrono::milliseconds head_timeout,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  ManifestFetchResult result;
  auto manifest = co_await VersionManifest::fetch(*client, std::move(url), head_timeout, timeout);
  if (manifest) {
    result.manifest = std::move(*manifest);
    result.status = FetchStatus::Fetched;
  } else if (shared::utils::is_connect_error(manifest.error())) {
    result.status = FetchStatus::Offline;
  } else {
    LOG.error("Error fetching version manifest:\n{}", manifest.error().detailed());
    result.status = FetchStatus::Error;
  }
  co_return result;
}

}  // namespace manifest_state

void ManifestState::set_fetch_task(shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                                   const FetchServices& services) {
  auto work = manifest_state::fetch_manifest(services.client, services.manifest_url, services.manifest_head_timeout,
                                             services.small_request_timeout);
  auto repaint = context.repaint();
  task = BackgroundTask<ManifestFetchResult>::with_callback(std::move(work), runtime, [repaint] { repaint.request(); });
}

bool ManifestState::update(config::Config& config, version::InstanceStorage& instance_storage,
                           MetadataState& metadata_state, shared::runtime::Runtime& runtime,
                           const gui::WindowContext& context, const FetchServices& services) {
  auto result = poll_task(task);
  if (!result) return false;
  auto* finished = result->finished();
  if (!finished) {
    // A result without a finished value carries no list, so storage, selection and metadata stay
    // as they were.
    status = FetchStatus::Fetching;
    return true;
  }
  ManifestFetchResult& fetched = finished->value;
  // The entries the storage takes (not those named like a folder of the launcher's).
  if (fetched.manifest) instance_storage.set_remote_versions(std::move(fetched.manifest->versions));
  // The size is counted after storage has filtered the list: two fetched entries with one dropped
  // leave 1, which is selected, while two kept entries leave the choice to the user.
  if (fetched.manifest && !config.selected_instance_name && instance_storage.remote_versions->size() == 1) {
    config.selected_instance_name = instance_storage.remote_versions->front().get_name();
    config.save();
  }
  status = fetched.status;
  // Reads the selection after the step above, so an instance just picked gets its metadata task in
  // this same call.
  if (config.selected_instance_name) {
    if (auto instance = instance_storage.get_instance(*config.selected_instance_name)) {
      metadata_state.set_metadata_task(runtime, config, instance->version_info, context, services);
    }
  }
  return true;
}

}  // namespace launcher::app
