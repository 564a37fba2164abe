// The file and network operations of version metadata documents.
// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adaptive_download.hpp"
#include "files.hpp"
#include "http/client.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "version/document_file.hpp"
#include "version/version_metadata.hpp"

namespace shared::version::version_metadata {

// Moves version metadata documents between memory, the versions directory and the network. Local
// paths come from metadata_path, so a refused id fails before any file is read or written. save
// and read_local hand their file work to the blocking executor, while fetch awaits the client and
// parses the body. read_or_download chains the rest: get_check_entry describes the wanted file,
// the files module turns that into download entries, the downloader fetches them, and read_local
// parses what is then on disk. The first failing step ends the operation and its error goes up.
asio::awaitable<Result<void>> VersionMetadata::save(std::filesystem::path versions_dir,
                                                    asio::any_io_executor blocking) const {
  std::string text = serialize();
  // The job captures by reference: text and versions_dir live in this coroutine's frame, which the
  // co_await below keeps until the job ends. `id` is read through `this`, so the caller must keep
  // the object alive until the awaitable completes.
  auto job = [&]() -> Result<void> {
    auto file = metadata_path(versions_dir, id);
    if (!file) return fail(std::move(file.error()));
    return utils::write_file_atomic(*file, text);
  };
  co_return co_await runtime::run_blocking(blocking, job);
}

asio::awaitable<Result<VersionMetadata>> VersionMetadata::fetch(http::Client& client, std::string url) {
  auto body = co_await client.get_text(std::move(url));
  if (!body) co_return fail(std::move(body.error()));
  co_return parse(*body);
}

asio::awaitable<Result<VersionMetadata>> VersionMetadata::read_local(std::filesystem::path versions_dir, std::string id,
                                                                     asio::any_io_executor blocking) {
  auto job = [&]() -> Result<VersionMetadata> {
    auto file = metadata_path(versions_dir, id);
    if (!file) return fail(std::move(file.error()));
    auto text = read_document(*file);
    if (!text) return fail(std::move(text.error()));
    return parse(*text);
  };
  co_return co_await runtime::run_blocking(blocking, job);
}

Result<files::CheckEntry> VersionMetadata::get_check_entry(const version_manifest::MetadataInfo& info,
                                                          const std::filesystem::path& versions_dir) {
  auto file = metadata_path(versions_dir, info.id);
  if (!file) return fail(std::move(file.error()));
  return files::CheckEntry{.url = info.url, .remote_sha1 = info.sha1, .path = std::move(*file)};
}

asio::awaitable<Result<VersionMetadata>> VersionMetadata::read_or_download(version_manifest::MetadataInfo info,
                                                                           std::filesystem::path versions_dir,
                                                                           adaptive_download::Options download) {
  // Takes info by const reference and copies its url and sha1, so info.id is still intact for the
  // read at the end.
  auto check = get_check_entry(info, versions_dir);
  if (!check) co_return fail(std::move(check.error()));
  std::vector<files::CheckEntry> checks;
  checks.push_back(std::move(*check));
  auto no_progress = std::make_shared<const progress::NoProgressBar<std::string>>();
  // Each entry carries the expected SHA-1, so the downloader refuses a body that differs.
  auto entries = co_await files::get_download_entries(download.blocking, std::move(checks), no_progress);
  if (!entries) co_return fail(std::move(entries.error()));
  // Copied out before the options are moved into the downloader, because read_local needs the
  // executor afterwards.
  auto blocking = download.blocking;
  download.max_body_bytes = version_manifest::MAX_DOCUMENT_BYTES;
  auto done = co_await adaptive_download::download_files(std::move(download), std::move(*entries),
                                                         std::make_shared<const progress::NoProgressBar<std::string>>());
  if (!done) co_return fail(std::move(done.error()));
  // Runs whether the stored file already matched or was just downloaded, so both cases give the
  // document as the disk holds it.
  co_return co_await read_local(std::move(versions_dir), std::move(info.id), std::move(blocking));
}

}  // namespace shared::version::version_metadata
