// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/metadata_state.hpp"

#include <utility>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "utils/network.hpp"

namespace launcher::app {

using version::CompleteVersionMetadata;

namespace {

// Produces the metadata record of one instance and keeps it in a cache by name. Starting a task
// looks up the cache on the GUI thread and hands any match to the coroutine, so cached and fetched
// records both come back through `update`. The coroutine falls back to the disk copies when the
// server check fails, and its status tells which path was taken. `update` is what writes to the
// cache, and `get_version_metadata` only reads it.
constexpr shared::logs::Target LOG{"launcher::app::metadata_state"};

}  // namespace

namespace metadata_state {

asio::awaitable<MetadataFetchResult> get_metadata(VersionInfo version_info, std::filesystem::path launcher_dir,
                                                  std::optional<CachedMetadata> cached,
                                                  shared::adaptive_download::Options download) {
  MetadataFetchResult result;
  if (cached) {
    result.version_info = std::move(version_info);
    result.status = cached->status;
    result.metadata = std::move(cached->metadata);
    co_return result;
  }
  // Copied out before `download` is moved into the next call, because the local read further down
  // still needs the executor.
  auto blocking = download.blocking;
  // `version_info` is passed without a move here, since the fallback read and the result both use
  // it afterwards.
  auto fetched = co_await CompleteVersionMetadata::read_or_download(version_info, launcher_dir, std::move(download));
  if (fetched) {
    result.version_info = std::move(version_info);
    result.status = MetadataStatus::Ready;
    result.metadata = std::make_shared<const CompleteVersionMetadata>(std::move(*fetched));
    co_return result;
  }
  const shared::Error& error = fetched.error();
  // Read before the failure is classified, because a failed local read turns a non-connection
  // failure into Error. A connection failure stays ReadLocalOffline even then, with `metadata`
  // left null.
  auto local = co_await CompleteVersionMetadata::read_local(version_info, launcher_dir, blocking);
  if (shared::utils::is_connect_error(error)) {
    LOG.info("Metadata offline mode");
    result.status = MetadataStatus::ReadLocalOffline;
  } else if (!local) {
    LOG.error("Error getting metadata:\n{}\nlocal metadata error:\n{}", error.detailed(), local.error().detailed());
    result.status = MetadataStatus::Error;
  } else {
    LOG.error("Error getting metadata (reading local instead):\n{}", error.detailed());
    result.status = MetadataStatus::ReadLocalRemoteError;
  }
  if (local) result.metadata = std::make_shared<const CompleteVersionMetadata>(std::move(*local));
  result.version_info = std::move(version_info);
  co_return result;
}

}  // namespace metadata_state

void MetadataState::set_metadata_task(shared::runtime::Runtime& runtime, const config::Config& config,
                                      const VersionInfo& version_info, const gui::WindowContext& context,
                                      const FetchServices& services) {
  status = MetadataStatus::Getting;
  task_instance_name = version_info.get_name();
  std::optional<CachedMetadata> cached;
  // The whole entry must match, not just the name: if a refreshed list changes an instance's
  // entry, its old record is passed over and the server is checked again.
  if (auto found = cache.find(version_info.get_name()); found != cache.end() && found->second.entry == version_info) {
    cached = found->second;
  }
  std::filesystem::path launcher_dir = config.get_launcher_dir();
  shared::adaptive_download::Options download = services.download;
  if (!download.blocking) download.blocking = runtime.blocking_executor();
  download.request_timeout = services.small_request_timeout;
  auto work = metadata_state::get_metadata(version_info, std::move(launcher_dir), std::move(cached), std::move(download));
  auto repaint = context.repaint();
  task = BackgroundTask<MetadataFetchResult>::with_callback(std::move(work), runtime, [repaint] { repaint.request(); });
}

// Does not look at `status`: a record from an earlier task is still returned while a new one runs,
// until `update` replaces or removes it.
SharedMetadata MetadataState::get_version_metadata(const config::Config& config) const {
  if (!config.selected_instance_name || cache.empty()) return nullptr;
  auto found = cache.find(*config.selected_instance_name);
  return found == cache.end() ? nullptr : found->second.metadata;
}

bool MetadataState::update() {
  auto result = poll_task(task);
  if (!result) return false;
  auto* finished = result->finished();
  if (!finished) {
    status = MetadataStatus::Getting;
    return true;
  }
  MetadataFetchResult& value = finished->value;
  status = value.status;
  // The name is taken before `version_info` is moved into the cache entry below.
  std::string key = value.version_info.get_name();
  if (value.metadata) {
    cache.insert_or_assign(std::move(key),
                           CachedMetadata{std::move(value.version_info), std::move(value.metadata), value.status});
  } else {
    // Without this, a failed fetch would leave the earlier record being served under the new
    // failure status.
    cache.erase(key);
  }
  return true;
}

}  // namespace launcher::app
