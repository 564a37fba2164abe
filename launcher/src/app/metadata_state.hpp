// The main window's holder of instance metadata: for the selected instance
// one background task brings its metadata documents in line with the
// instance server and assembles them (falling back to the copies on disk
// when that fails); assembled records stay in a cache keyed by instance name
// until the next refresh.
//
//   metadata_state.set_metadata_task(runtime, config, info, context, services);
//   ...
//   // once per frame, while the selected instance exists:
//   if (metadata_state.update()) { ...the sync status rule... }
//   if (auto metadata = metadata_state.get_version_metadata(config)) ...
//
// GUI thread only; the task shares nothing with it but its result slot.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "adaptive_download.hpp"
#include "app/background_task.hpp"
#include "config/runtime_config.hpp"
#include "gui/window_context.hpp"
#include "http/client.hpp"
#include "version/complete_version_metadata.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

using version::SharedMetadata;
using version::VersionInfo;

// What the instance-list and metadata tasks need from outside; owned by the
// main window, made once from the build settings and the proxy variables.
struct FetchServices {
  // Sends the instance-list request (the main window makes it with the proxies).
  std::shared_ptr<shared::http::Client> client;
  // The instance list's address (build_config::instance_manifest_url).
  std::string manifest_url;
  // Limit for the response head of the instance-list request: a server that
  // accepts the connection and never answers counts as unreachable.
  std::chrono::milliseconds manifest_head_timeout{15000};
  // Limit for the whole of each small request: the instance list, the
  // metadata documents and the libraries' checksum files. A server that does
  // not finish such a reply in time counts as unreachable (Offline: the
  // copies on disk are used).
  std::chrono::milliseconds small_request_timeout{30000};
  // Metadata downloads (proxies and limits); an empty `blocking` is filled
  // with the runtime's blocking pool.
  shared::adaptive_download::Options download;
};

enum class MetadataStatus : std::uint8_t {
  Getting = 0,               // started and not reported, nothing fetched yet, or reset by the window
  Ready = 1,                 // checked with the server and read, or taken from the cache
  ReadLocalRemoteError = 2,  // the check or download failed (not for lack of connection); the copy on disk was read
  ReadLocalOffline = 3,      // no connection; the copy on disk was read if possible
  Error = 4,                 // the check or download and the read of the copy on disk both failed
};

// What the metadata task leaves in its slot.
struct MetadataFetchResult {
  VersionInfo version_info;  // the entry the task was started for
  MetadataStatus status = MetadataStatus::Getting;
  SharedMetadata metadata;  // null when no record could be assembled
};

// A record kept for the rest of the run, with the entry its task was started
// for (it answers only for that very entry) and the status it came with: a
// record read from the copies on disk after a failed check answers with that
// failure again, never as current.
struct CachedMetadata {
  VersionInfo entry;
  SharedMetadata metadata;
  MetadataStatus status = MetadataStatus::Ready;
};

struct MetadataState {
  std::unordered_map<std::string, CachedMetadata> cache;  // by instance name, until the next refresh
  std::optional<BackgroundTask<MetadataFetchResult>> task;
  std::string task_instance_name;  // the instance the task in `task` was started for
  MetadataStatus status = MetadataStatus::Getting;

  // Status Getting, then starts the task for `version_info` (answered at once
  // from the cache, with the status the record came with, when the
  // instance's record is there and was made for this same entry), replacing
  // (and so cancelling) a running one. Its end requests a repaint.
  void set_metadata_task(shared::runtime::Runtime& runtime, const config::Config& config,
                         const VersionInfo& version_info, const gui::WindowContext& context,
                         const FetchServices& services);

  // The cached record of the selected instance, or null.
  SharedMetadata get_version_metadata(const config::Config& config) const;

  // Applies a finished task's result: a cancelled one sets Getting; a
  // finished one sets its status and stores its record (with the entry the
  // task was started for and that status) under the instance name, or
  // removes that name's record when it carries none. Returns true when a
  // result was taken this frame.
  bool update();
};

namespace metadata_state {

// The task's body: the cached record with its status; else read_or_download, and
// when that fails the copies on disk (ReadLocalOffline for a connection
// failure, Error when the local read failed too, else ReadLocalRemoteError),
// logged under "launcher::app::metadata_state".
asio::awaitable<MetadataFetchResult> get_metadata(VersionInfo version_info, std::filesystem::path launcher_dir,
                                                  std::optional<CachedMetadata> cached,
                                                  shared::adaptive_download::Options download);

}  // namespace metadata_state

}  // namespace launcher::app
