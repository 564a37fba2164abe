// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "version/asset_metadata.hpp"

#include "adaptive_download.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"
#include "version/document_file.hpp"
#include "version/version_manifest.hpp"

namespace shared::version::asset_metadata {

// The length test also turns away the empty string, which holds no foreign character and would
// pass the digit test alone.
bool is_sha1_hex(const std::string& hash) {
  return hash.size() == 40 && hash.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

Result<AssetsMetadata> AssetsMetadata::parse(std::string_view text) { return json::read<AssetsMetadata>(text); }

Result<std::optional<std::filesystem::path>> AssetsMetadata::named_objects_dir(
    const std::filesystem::path& assets_dir, std::string_view index_id, const std::filesystem::path& instance_dir) const {
  using Dir = std::optional<std::filesystem::path>;
  // This flag is tested first, so an index with both flags set uses the resources folder. index_id
  // goes unchecked here because it takes no part in that path.
  if (map_to_resources) return Dir(instance_dir / "resources");
  if (!is_virtual) return Dir();
  // The id becomes a directory name below virtual, so it must pass the component check before it
  // is joined.
  if (auto r = paths::check_component(index_id); !r) return fail(std::move(r.error()));
  return Dir(assets_dir / "virtual" / std::string(index_id));
}

Result<std::filesystem::path> index_path(const std::filesystem::path& assets_dir, std::string_view id) {
  if (auto r = paths::check_component(id); !r) return fail(std::move(r.error()));
  return paths::parent_created(assets_dir / "indexes" / (std::string(id) + ".json"));
}

asio::awaitable<Result<AssetsMetadata>> AssetsMetadata::read_local(std::filesystem::path assets_dir, std::string id,
                                                                   asio::any_io_executor blocking) {
  // The job captures the parameters by reference. They live in the coroutine frame, which stays
  // alive until the co_await below has finished.
  auto job = [&]() -> Result<AssetsMetadata> {
    if (auto r = paths::check_component(id); !r) return fail(std::move(r.error()));
    // The path is built here and not through index_path, which would create the indexes directory;
    // a plain read leaves the disk unchanged.
    const auto file = assets_dir / "indexes" / (id + ".json");
    auto text = read_document(file);
    if (!text) return fail(std::move(text.error()));
    return parse(*text);
  };
  co_return co_await runtime::run_blocking(blocking, job);
}

asio::awaitable<Result<AssetsMetadata>> AssetsMetadata::read_or_download(version_metadata::AssetIndex index,
                                                                         std::filesystem::path assets_dir,
                                                                         adaptive_download::Options download) {
  // The id is checked and the directory created before any request. Only url and sha1 are moved
  // out of index below, since its id is needed again for the final read.
  auto file = index_path(assets_dir, index.id);
  if (!file) co_return fail(std::move(file.error()));
  std::vector<files::CheckEntry> checks;
  // An index is a document like the metadata: past their cap it is refused
  // (an endless body would fill the disk).
  checks.push_back(files::CheckEntry{.url = std::move(index.url),
                                     .remote_sha1 = std::move(index.sha1),
                                     .path = *file,
                                     .max_bytes = version_manifest::MAX_DOCUMENT_BYTES});
  auto no_progress = std::make_shared<const progress::NoProgressBar<std::string>>();
  // Each entry carries the expected SHA-1, so the downloader refuses a body that differs.
  auto entries = co_await files::get_download_entries(download.blocking, std::move(checks), no_progress);
  if (!entries) co_return fail(std::move(entries.error()));
  // The executor is copied out first because download is moved into the next call, while the read
  // after it still needs the pool.
  auto blocking = download.blocking;
  auto done = co_await adaptive_download::download_files(std::move(download), std::move(*entries), no_progress);
  if (!done) co_return fail(std::move(done.error()));
  // The result is parsed from the stored file whether or not a download took place, so both cases
  // share the same UTF-8 and JSON checks.
  co_return co_await read_local(std::move(assets_dir), std::move(index.id), std::move(blocking));
}

}  // namespace shared::version::asset_metadata
