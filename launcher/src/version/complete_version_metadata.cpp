// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "version/complete_version_metadata.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "files.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"
#include "version/document_file.hpp"
#include "version/held_entry.hpp"

namespace launcher::version {

using shared::Error;
using shared::Result;
using shared::fail;

// Assembles the metadata record of one instance from documents stored in the launcher directory,
// and answers the launch's questions from it. Both ways of reading end in `read_documents`, which
// follows the parent ids from the instance's own document to the root and then turns the chain
// round. The getters rely on that order and on the chain holding at least one document: some ask
// the front, some the back, and some walk it. `read_local` then asks `held_entry` which entry the
// copies belong to, while `read_or_download` first brings the copies in line with the entry and
// records it.
std::string_view error_text(VersionMetadataError e) {
  switch (e) {
    case VersionMetadataError::MissingAssetIndex: return "Missing asset index";
    case VersionMetadataError::MissingClientDownload: return "Missing client download";
  }
  return "Unknown version metadata error";
}

namespace {

// Finds, reads and parses the file in one blocking call, so it has to run through `run_blocking`
// and not directly in a coroutine.
Result<ExtraVersionMetadata> read_extra_metadata(const std::filesystem::path& extra_dir, const std::string& name) {
  auto file = shared::paths::get_extra_metadata_path(extra_dir, name);
  if (!file) return fail(std::move(file.error()));
  auto text = shared::version::read_document(*file);
  if (!text) return fail(std::move(text.error()));
  return ExtraVersionMetadata::parse(*text);
}

// An entry with only one of the two members counts as having no extra metadata. `document_checks`
// applies the same test; if the two differed, a read could demand a file that was never fetched.
bool has_extra_metadata(const VersionInfo& info) { return info.extra_metadata_url && info.extra_metadata_sha1; }

// The chain and the extra metadata as stored, in a record for `version_info`.
asio::awaitable<Result<CompleteVersionMetadata>> read_documents(VersionInfo version_info,
                                                                std::filesystem::path launcher_dir,
                                                                asio::any_io_executor blocking) {
  auto versions_dir = shared::paths::get_versions_dir(launcher_dir);
  if (!versions_dir) co_return fail(std::move(versions_dir.error()));

  std::vector<VersionMetadata> chain;
  std::unordered_set<std::string> seen;
  std::string current = version_info.id;
  while (true) {
    // Catches a loop before the document is read again: with a -> b -> a, the third round fails to
    // insert "a" and the error names it.
    if (!seen.insert(current).second) {
      co_return fail(Error::text("Version \"" + current + "\" inherits from itself through its inheritsFrom chain"));
    }
    // Tested before the read, so a chain of exactly 32 documents passes and a 33rd is refused
    // without being opened.
    if (chain.size() == MAX_CHAIN_LENGTH) {
      co_return fail(Error::text("The inheritsFrom chain of version \"" + version_info.id + "\" is longer than " +
                                 std::to_string(MAX_CHAIN_LENGTH) + " documents"));
    }
    auto document = co_await VersionMetadata::read_local(*versions_dir, current, blocking);
    if (!document) co_return fail(std::move(document.error()));
    // Copied out first, because the next line moves the document into the chain.
    std::optional<std::string> parent = document->inherits_from;
    chain.push_back(std::move(*document));
    if (!parent) break;
    current = std::move(*parent);
  }
  // The walk collects the own document first; the getters need the root at the front, so own,
  // loader, game becomes game, loader, own.
  std::reverse(chain.begin(), chain.end());

  auto extra_dir = shared::paths::get_versions_extra_dir(launcher_dir);
  if (!extra_dir) co_return fail(std::move(extra_dir.error()));
  // Taken now because `version_info` is moved into the record at the end.
  const std::string name = version_info.get_name();
  std::optional<ExtraVersionMetadata> extra;
  if (has_extra_metadata(version_info)) {
    auto read_extra = [&] { return read_extra_metadata(*extra_dir, name); };
    auto read = co_await shared::runtime::run_blocking(blocking, read_extra);
    if (!read) co_return fail(std::move(read.error()));
    extra = std::move(*read);
  }

  CompleteVersionMetadata complete;
  complete.name = name;
  complete.metadata = std::move(chain);
  complete.extra_metadata = std::move(extra);
  complete.version_info = std::move(version_info);
  co_return complete;
}

}  // namespace

asio::awaitable<Result<CompleteVersionMetadata>> CompleteVersionMetadata::read_local(VersionInfo version_info,
                                                                                     std::filesystem::path launcher_dir,
                                                                                     asio::any_io_executor blocking) {
  // Passes copies, as both values are still needed for `held_entry` below.
  auto complete = co_await read_documents(version_info, launcher_dir, blocking);
  if (!complete) co_return complete;
  // Replaces the entry that was asked for: the copies on disk may belong to an earlier one, and
  // the record has to name what it was really built from.
  complete->version_info = co_await held_entry(std::move(version_info), std::move(launcher_dir), std::move(blocking));
  co_return complete;
}

asio::awaitable<Result<CompleteVersionMetadata>> CompleteVersionMetadata::read_or_download(
    VersionInfo version_info, std::filesystem::path launcher_dir, shared::adaptive_download::Options download) {
  auto checks = document_checks(version_info, launcher_dir);
  if (!checks) co_return fail(std::move(checks.error()));

  // Kept apart because `download` is moved away below, while recording and reading still need the
  // executor.
  auto blocking = download.blocking;
  auto no_progress = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
  auto entries = co_await shared::files::get_download_entries(blocking, std::move(*checks), no_progress);
  if (!entries) co_return fail(std::move(entries.error()));
  if (!entries->empty()) {
    download.max_body_bytes = shared::version::version_manifest::MAX_DOCUMENT_BYTES;
    auto done = co_await shared::adaptive_download::download_files(std::move(download), std::move(*entries), no_progress);
    if (!done) co_return fail(std::move(done.error()));
  }
  // Comes after the checks and downloads have succeeded, since the record vouches for the files on
  // disk. A failed write is only logged, so the read goes on.
  co_await store_verified_entry(version_info, launcher_dir, blocking);
  co_return co_await read_documents(std::move(version_info), std::move(launcher_dir), std::move(blocking));
}

std::string CompleteVersionMetadata::get_java_version() const {
  const auto& base = metadata.front();
  if (base.java_version) return std::to_string(base.java_version->major_version);
  return "8";
}

// Example: a base with game arguments [a] and a later document with [b] give [a, b]. If a third
// has only `minecraft_arguments`, its own result replaces both, and a fourth would append to that.
Result<Arguments> CompleteVersionMetadata::get_arguments() const {
  auto arguments = metadata.front().get_arguments();
  if (!arguments) return arguments;
  Arguments result = std::move(*arguments);
  for (std::size_t i = 1; i < metadata.size(); ++i) {
    const auto& document = metadata[i];
    // Tested first, so a document that has both forms appends its lists and its
    // `minecraft_arguments` is ignored.
    if (document.arguments) {
      result.game.insert(result.game.end(), document.arguments->game.begin(), document.arguments->game.end());
      result.jvm.insert(result.jvm.end(), document.arguments->jvm.begin(), document.arguments->jvm.end());
    } else if (document.minecraft_arguments) {
      auto own = document.get_arguments();
      if (!own) return own;
      result = std::move(*own);
    }
  }
  return result;
}

Result<Download> CompleteVersionMetadata::get_client_download() const {
  const auto& base = metadata.front();
  if (!base.downloads || !base.downloads->client) return fail(Error::module(VersionMetadataError::MissingClientDownload));
  return *base.downloads->client;
}

// The reference points into this record and lasts no longer than it. With a chain of one document,
// this and `get_parent_id` give the same id.
const std::string& CompleteVersionMetadata::get_id() const { return metadata.back().id; }

const std::string& CompleteVersionMetadata::get_parent_id() const { return metadata.front().id; }

Result<AssetIndex> CompleteVersionMetadata::get_asset_index() const {
  const auto& base = metadata.front();
  if (!base.asset_index) return fail(Error::module(VersionMetadataError::MissingAssetIndex));
  return *base.asset_index;
}

// Asks the own document alone, with no fallback to the ones it inherits from.
const std::string& CompleteVersionMetadata::get_main_class() const { return metadata.back().main_class; }

std::optional<LoggingConfig> CompleteVersionMetadata::get_logging() const {
  for (auto it = metadata.rbegin(); it != metadata.rend(); ++it) {
    // Both levels are tested, so a `logging` without a client entry does not hide the one of an
    // earlier document.
    if (it->logging && it->logging->client) return it->logging->client;
  }
  return std::nullopt;
}

}  // namespace launcher::version
