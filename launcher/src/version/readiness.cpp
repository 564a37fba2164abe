// g++ 12 reports a false mismatched new/delete on Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "version/readiness.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "files.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"
#include "version/asset_metadata.hpp"
#include "version/sync.hpp"

namespace launcher::version {

namespace fs = std::filesystem;
using shared::files::CheckEntry;

namespace {

constexpr shared::logs::Target LOG{"launcher::version::readiness"};

LaunchReadiness not_ready(std::string reason) { return LaunchReadiness{false, std::move(reason)}; }

constexpr const char* OTHER_BYTES = "{} is missing or has other bytes than its documents name";

// The first of `checks` that is missing or has other bytes, as a reason,
// and then the first of `copies`; none when all are in place. All are
// hashed side by side.
asio::awaitable<std::optional<std::string>> first_out_of_place(const std::vector<CheckEntry>& checks,
                                                               const IndexCopies::Copies* copies,
                                                               asio::any_io_executor blocking) {
  std::vector<fs::path> paths;
  paths.reserve(checks.size() + (copies ? copies->paths.size() : 0));
  for (const auto& check : checks) paths.push_back(check.path);
  if (copies) paths.insert(paths.end(), copies->paths.begin(), copies->paths.end());
  if (paths.empty()) co_return std::nullopt;
  auto quiet = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
  // A file that is not there (or not a readable regular file) fails the run.
  auto digests = co_await shared::files::hash_files(std::move(blocking), std::move(paths), quiet);
  if (!digests) co_return "a file it reads is missing or unreadable: " + digests.error().to_string();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (!checks[i].accepts((*digests)[i])) co_return fmt::format(OTHER_BYTES, checks[i].path.string());
  }
  for (std::size_t i = checks.size(); i < digests->size(); ++i) {
    if ((*digests)[i] != copies->sha1[i - checks.size()]) {
      co_return fmt::format(OTHER_BYTES, copies->paths[i - checks.size()].string());
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<VersionInfo> synced_entry(const InstanceStorage& storage, std::string_view name) {
  std::optional<VersionInfo> recorded;
  for (const auto& entry : storage.instances) {
    if (entry.version_info.get_name() != name) continue;
    if (entry.status == InstanceStatus::UpToDate) recorded = entry.version_info;
    break;
  }
  if (!recorded) return recorded;
  // The server has moved on (never for an instance made here).
  if (const VersionInfo* listed = storage.server_entry(name); listed && *listed != *recorded) return std::nullopt;
  return recorded;
}

std::shared_ptr<const IndexCopies::Index> IndexCopies::find(const std::string& sha1) const {
  std::lock_guard lock(mutex_);
  auto found = by_sha1_.find(sha1);
  return found == by_sha1_.end() ? nullptr : found->second;
}

std::shared_ptr<const IndexCopies::Index> IndexCopies::keep(const std::string& sha1, Index index) {
  // Only the copies of the old indexes are ever looked at again.
  if (!index.is_virtual && !index.map_to_resources) index.objects.clear();
  auto kept = std::make_shared<const Index>(std::move(index));
  std::lock_guard lock(mutex_);
  by_sha1_.insert_or_assign(sha1, kept);
  return kept;
}

std::shared_ptr<const IndexCopies::Copies> IndexCopies::find_copies(const std::string& sha1, const fs::path& dir) const {
  std::lock_guard lock(mutex_);
  auto found = copies_.find({sha1, dir.native()});
  return found == copies_.end() ? nullptr : found->second;
}

std::shared_ptr<const IndexCopies::Copies> IndexCopies::keep_copies(const std::string& sha1, const fs::path& dir,
                                                                    Copies copies) {
  auto kept = std::make_shared<const Copies>(std::move(copies));
  std::lock_guard lock(mutex_);
  copies_.insert_or_assign(std::pair{sha1, dir.native()}, kept);
  return kept;
}

asio::awaitable<LaunchReadiness> check_launch_readiness(SharedMetadata metadata, std::optional<VersionInfo> recorded,
                                                        fs::path launcher_dir, fs::path assets_dir,
                                                        asio::any_io_executor blocking,
                                                        std::shared_ptr<IndexCopies> copies) {
  if (!metadata) co_return not_ready("no metadata");
  if (!recorded) co_return not_ready("not synced as the entry the server lists");
  if (*recorded != metadata->version_info) co_return not_ready("its documents are not the ones last synced");

  std::vector<CheckEntry> checks;
  // The jar the game runs, kept under the instance's own id.
  auto client = metadata->get_client_download();
  if (!client) co_return not_ready(client.error().to_string());
  auto client_jar = shared::paths::get_rel_client_jar_path(metadata->get_id());
  if (!client_jar) co_return not_ready(client_jar.error().to_string());
  CheckEntry jar_check;
  jar_check.url = client->url;
  jar_check.remote_sha1 = client->sha1;
  jar_check.path = launcher_dir / "versions" / *client_jar;
  checks.push_back(std::move(jar_check));
  auto logger = sync::logger_configuration_check(*metadata, assets_dir);
  if (!logger) co_return not_ready(logger.error().to_string());
  if (*logger) checks.push_back(std::move(**logger));
  auto index = metadata->get_asset_index();
  if (!index) co_return not_ready(index.error().to_string());
  if (auto r = shared::paths::check_component(index->id); !r) co_return not_ready(r.error().to_string());
  CheckEntry index_check;
  index_check.url = index->url;
  index_check.remote_sha1 = index->sha1;
  index_check.path = assets_dir / "indexes" / (index->id + ".json");
  checks.push_back(std::move(index_check));

  // What the index of that SHA-1 says is known from an earlier check: its
  // copies are hashed with the files above, the index among them (other
  // bytes there make the instance not ready whatever the copies hold).
  // Else the files above come first, then the index is read.
  namespace am = shared::version::asset_metadata;
  std::shared_ptr<const IndexCopies::Index> assets = copies->find(index->sha1);
  if (!assets) {
    if (auto why = co_await first_out_of_place(checks, nullptr, blocking)) co_return not_ready(std::move(*why));
    checks.clear();
    auto read = co_await am::AssetsMetadata::read_local(assets_dir, index->id, blocking);
    if (!read) co_return not_ready(read.error().to_string());
    LOG.info("Asset index {} read for the readiness check ({} objects)", index->id, read->objects.size());
    assets = copies->keep(index->sha1, std::move(*read));
  }
  auto rel_instance_dir = shared::paths::get_rel_instance_dir(metadata->name);
  if (!rel_instance_dir) co_return not_ready(rel_instance_dir.error().to_string());
  auto named_dir = assets->named_objects_dir(assets_dir, index->id, launcher_dir / *rel_instance_dir);
  if (!named_dir) co_return not_ready(named_dir.error().to_string());
  std::shared_ptr<const IndexCopies::Copies> named;
  if (*named_dir) {
    named = copies->find_copies(index->sha1, **named_dir);
    if (!named) {
      auto work_out = [&]() -> shared::Result<IndexCopies::Copies> {
        auto entries = sync::named_copy_checks(*assets, **named_dir);
        if (!entries) return shared::fail(std::move(entries.error()));
        IndexCopies::Copies out;
        out.paths.reserve(entries->size());
        out.sha1.reserve(entries->size());
        for (auto& entry : *entries) {
          out.paths.push_back(std::move(entry.path));
          out.sha1.push_back(std::move(*entry.remote_sha1));
        }
        return out;
      };
      auto worked_out = co_await shared::runtime::run_blocking(blocking, work_out);
      if (!worked_out) co_return not_ready(worked_out.error().to_string());
      named = copies->keep_copies(index->sha1, **named_dir, std::move(*worked_out));
    }
  }
  if (auto why = co_await first_out_of_place(checks, named.get(), blocking)) co_return not_ready(std::move(*why));
  co_return LaunchReadiness{true, {}};
}

}  // namespace launcher::version
