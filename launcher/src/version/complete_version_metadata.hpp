// An instance's assembled metadata: the chain of version metadata documents
// (the game version at the root first, the instance's own document last)
// joined with its extra metadata, read from the copies in the launcher
// directory.
//
//   auto read = co_await CompleteVersionMetadata::read_local(info, launcher_dir, runtime.blocking_executor());
//   if (!read) ...;
//   SharedMetadata metadata = std::make_shared<const CompleteVersionMetadata>(std::move(*read));
//
// A record is never changed once built: it is shared read-only (by
// `SharedMetadata`) between the main window and background tasks, without a
// lock. A new read yields a new record.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adaptive_download.hpp"
#include "error.hpp"
#include "platform/system.hpp"
#include "version/extra_version_metadata.hpp"
#include "version/version_manifest.hpp"
#include "version/version_metadata.hpp"

namespace launcher::version {

using shared::version::extra_version_metadata::ExtraVersionMetadata;
using shared::version::version_manifest::VersionInfo;
using shared::version::version_metadata::Arguments;
using shared::version::version_metadata::AssetIndex;
using shared::version::version_metadata::Download;
using shared::version::version_metadata::Library;
using shared::version::version_metadata::LoggingConfig;
using shared::version::version_metadata::VersionMetadata;

enum class VersionMetadataError {
  MissingAssetIndex,      // "Missing asset index"
  MissingClientDownload,  // "Missing client download"
};
std::string_view error_text(VersionMetadataError e);

// The longest `inheritsFrom` chain that is read; a longer one is an error
// (real chains hold two or three documents).
inline constexpr std::size_t MAX_CHAIN_LENGTH = 32;

struct CompleteVersionMetadata {
  std::string name;                       // the instance name (VersionInfo::get_name)
  std::vector<VersionMetadata> metadata;  // base game version first, the instance's own document last; never empty
  std::optional<ExtraVersionMetadata> extra_metadata;  // present exactly when the entry names one (url and sha1)
  VersionInfo version_info;  // the entry the record was read for

  // Reads the chain from versions/<id>/<id>.json, starting at the entry's
  // `id` and following the documents' own `inheritsFrom`, then the extra
  // metadata from versions_extra/<name>.json when the entry has both
  // extra_metadata_url and extra_metadata_sha1. The first failure is
  // returned unchanged; a chain that comes back to a version already read, or
  // grows past MAX_CHAIN_LENGTH, fails naming that version. File work runs on
  // `blocking`. No network, no SHA-1 check, no log.
  static asio::awaitable<shared::Result<CompleteVersionMetadata>> read_local(VersionInfo version_info,
                                                                             std::filesystem::path launcher_dir,
                                                                             asio::any_io_executor blocking);

  // Brings the documents the entry names (every `inherits_from` locator, the
  // entry's own, and the extra metadata when it has both members) in line
  // with their SHA-1 (missing or different files are downloaded through
  // adaptive_download with `download`, whose `blocking` also runs the file
  // work), then `read_local`. Failures are returned unchanged.
  static asio::awaitable<shared::Result<CompleteVersionMetadata>> read_or_download(
      VersionInfo version_info, std::filesystem::path launcher_dir, shared::adaptive_download::Options download);

  // The required Java major version: the base document's
  // javaVersion.majorVersion in decimal, "8" without one.
  std::string get_java_version() const;

  // The launch arguments of the whole chain: the base document's, then each
  // later document appends its `arguments` lists, or replaces everything
  // gathered so far when it has only `minecraftArguments`.
  shared::Result<Arguments> get_arguments() const;

  // The libraries to check, download and load, in this order: each document
  // from the own one down to the base is corrected by the built-in tables
  // (overrides.hpp), then every library passes the rule filter for
  // `os_name`/`arch` and the de-duplication by name without version. Copies;
  // logs the override steps; never fails.
  std::vector<Library> get_libraries_with_overrides(std::string_view os_name = shared::platform::os_name,
                                                    std::string_view arch = shared::platform::os_arch) const;

  // The base document's client download (MissingClientDownload without one).
  shared::Result<Download> get_client_download() const;
  // The own document's id (names the client jar and the version in the launch).
  const std::string& get_id() const;
  // The base document's id (names the natives directory).
  const std::string& get_parent_id() const;
  // The base document's asset index (MissingAssetIndex without one).
  shared::Result<AssetIndex> get_asset_index() const;
  const std::string& get_main_class() const;
  // The game's logger configuration: the client entry of the last document
  // that has one (a loader's empty `logging` keeps the game version's).
  std::optional<LoggingConfig> get_logging() const;
};

using SharedMetadata = std::shared_ptr<const CompleteVersionMetadata>;

}  // namespace launcher::version
