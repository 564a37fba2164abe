// g++ 12 reports a false mismatched new/delete on Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "version/readiness.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "files.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "version/asset_metadata.hpp"
#include "version/sync.hpp"

namespace launcher::version {

namespace fs = std::filesystem;
using shared::files::CheckEntry;

namespace {

LaunchReadiness not_ready(std::string reason) { return LaunchReadiness{false, std::move(reason)}; }

// The first of `checks` that is missing or has other bytes, as a reason;
// none when all are in place.
asio::awaitable<std::optional<std::string>> first_out_of_place(std::vector<CheckEntry> checks,
                                                               asio::any_io_executor blocking) {
  auto quiet = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
  auto stale = co_await shared::files::get_download_entries(std::move(blocking), std::move(checks), quiet);
  // A check that could not be carried out counts as a reason as well, so an error is never taken
  // for "all in place".
  if (!stale) co_return "cannot check its files: " + stale.error().to_string();
  if (stale->empty()) co_return std::nullopt;
  co_return fmt::format("{} is missing or has other bytes than its documents name", stale->front().path.string());
}

}  // namespace

std::optional<VersionInfo> synced_entry(const InstanceStorage& storage, std::string_view name) {
  std::optional<VersionInfo> recorded;
  for (const auto& entry : storage.instances) {
    if (entry.version_info.get_name() != name) continue;
    // The first entry with this name decides: if it is not UpToDate the search still ends, and a
    // later entry of the same name is not considered.
    if (entry.status == InstanceStatus::UpToDate) recorded = entry.version_info;
    break;
  }
  if (!recorded) return recorded;
  // The server has moved on (never for an instance made here).
  if (const VersionInfo* listed = storage.server_entry(name); listed && *listed != *recorded) return std::nullopt;
  return recorded;
}

// Runs the comparisons that need no disk access first and returns at the first reason found. The
// arguments are taken by value, so they stay alive while the coroutine is suspended.
asio::awaitable<LaunchReadiness> check_launch_readiness(SharedMetadata metadata, std::optional<VersionInfo> recorded,
                                                        fs::path launcher_dir, fs::path assets_dir,
                                                        asio::any_io_executor blocking) {
  if (!metadata) co_return not_ready("no metadata");
  if (!recorded) co_return not_ready("not synced as the entry the server lists");
  // Hashing against documents other than the recorded ones would say nothing about what the last
  // sync placed, so this comes before any file is looked at.
  if (*recorded != metadata->version_info) co_return not_ready("its documents are not the ones last synced");

  std::vector<CheckEntry> checks;
  auto logger = sync::logger_configuration_check(*metadata, assets_dir);
  if (!logger) co_return not_ready(logger.error().to_string());
  // The result holds an empty optional when the metadata names no logger configuration; there is
  // then nothing to check.
  if (*logger) checks.push_back(std::move(**logger));
  auto index = metadata->get_asset_index();
  if (!index) co_return not_ready(index.error().to_string());
  // The id becomes part of a file name below, so it has to pass as a single path component before
  // the path is built: id "5" gives indexes/5.json.
  if (auto r = shared::paths::check_component(index->id); !r) co_return not_ready(r.error().to_string());
  CheckEntry index_check;
  index_check.url = index->url;
  index_check.remote_sha1 = index->sha1;
  index_check.path = assets_dir / "indexes" / (index->id + ".json");
  checks.push_back(std::move(index_check));
  // Has to finish before read_local: the index's bytes are confirmed first, so the object names
  // and hashes taken from it are those the metadata refers to. `blocking` is copied, as later
  // steps use it again.
  if (auto why = co_await first_out_of_place(std::move(checks), blocking)) co_return not_ready(std::move(*why));

  // The index is the one the chain names: its copies under their own names.
  namespace am = shared::version::asset_metadata;
  auto assets = co_await am::AssetsMetadata::read_local(assets_dir, index->id, blocking);
  if (!assets) co_return not_ready(assets.error().to_string());
  auto rel_instance_dir = shared::paths::get_rel_instance_dir(metadata->name);
  if (!rel_instance_dir) co_return not_ready(rel_instance_dir.error().to_string());
  auto named_dir = assets->named_objects_dir(assets_dir, index->id, launcher_dir / *rel_instance_dir);
  if (!named_dir) co_return not_ready(named_dir.error().to_string());
  // Empty when the game does not read its assets under their own names; the index and logger
  // checks then suffice.
  if (*named_dir) {
    // Uses the same list of targets and hashes that the sync places its copies from, so both agree
    // on what belongs in the folder.
    auto copies = sync::named_copy_checks(*assets, **named_dir);
    if (!copies) co_return not_ready(copies.error().to_string());
    if (auto why = co_await first_out_of_place(std::move(*copies), blocking)) co_return not_ready(std::move(*why));
  }
  co_return LaunchReadiness{true, {}};
}

}  // namespace launcher::version
