// Instance sync: brings an instance's files in line with its assembled
// metadata (client jar, libraries and natives, include-rule objects, the
// authlib-injector agent, the asset index and asset objects).
//
//   auto done = co_await sync::sync_instance(metadata, launcher_dir, assets_dir, bar, force, settings);
//
// Every path built from a server value stays inside the directory it is
// joined to. Log target: "launcher::version::sync".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adaptive_download.hpp"
#include "error.hpp"
#include "files.hpp"
#include "http/client.hpp"
#include "lang.hpp"
#include "progress.hpp"
#include "version/asset_metadata.hpp"
#include "version/complete_version_metadata.hpp"

namespace launcher::version::sync {

using shared::files::CheckEntry;
using shared::version::extra_version_metadata::Include;

// Addresses and limits the sync is given (build-time settings and the
// download options of the main window).
struct SyncSettings {
  std::string libraries_base_url;     // the game's library repository, ending in "/"
  std::string assets_base_url;        // asset objects, without a trailing "/"
  std::string authlib_injector_url;   // the agent's release jar
  std::string authlib_injector_sha1;  // its SHA-1, lower-case hex
  shared::adaptive_download::Options download;  // `blocking` must be set
  // Limit for the response head of each ".sha1" request.
  std::chrono::milliseconds hash_head_timeout{15000};
  // Limit for the whole of each ".sha1" request; running out counts as a
  // connection failure.
  std::chrono::milliseconds hash_timeout{30000};
};

// The check of the logger configuration `metadata` names (none when it
// names none): its address and SHA-1, and its place below `assets_dir`,
// log_configs/<id>, which is not created; a download of it is no longer than
// its declared `size`, and never longer than the documents' cap
// (version_manifest::MAX_DOCUMENT_BYTES). An id that is not a file name fails.
shared::Result<std::optional<CheckEntry>> logger_configuration_check(const CompleteVersionMetadata& metadata,
                                                                     const std::filesystem::path& assets_dir);

// The copies of an old asset index's objects that its game reads under their
// own names from `dir`: one check per object, its path below `dir` and its
// SHA-1 in lower case (no address). A name that leaves `dir` fails.
shared::Result<std::vector<CheckEntry>> named_copy_checks(const shared::version::asset_metadata::AssetsMetadata& assets,
                                                          const std::filesystem::path& dir);

// The key into a library's `natives` for this system: that of the OS name and
// architecture the rules are evaluated for ("linux").
std::string natives_os_key();

// Path of a present library without SHA-1 -> address of its ".sha1" file.
using ChecksumMap = std::map<std::filesystem::path, std::string>;
using HashMap = std::map<std::filesystem::path, std::string>;

// The check entries of the library jars and native jars, in library order
// (the jar before the native jar). A library without `downloads` or `sha1`
// that lists `checksums` accepts any of them. Present libraries without any
// digest get the one of their ".sha1" file, when the repository has one.
asio::awaitable<shared::Result<std::vector<CheckEntry>>> get_libraries_entries(const std::vector<Library>& libraries,
                                                                               std::filesystem::path libraries_dir,
                                                                               const SyncSettings& settings);

// The most bytes of a ".sha1" body; a larger one holds no digest.
inline constexpr std::size_t MAX_CHECKSUM_FILE_BYTES = 4096;

// The digests of the checksum files, at most 20 requests in flight. A
// body's digest is its first whitespace-separated word when that is 40 hex
// digits (either case; given in lower case); a body without one, or larger
// than MAX_CHECKSUM_FILE_BYTES, like a 404, is logged and left out; any other
// failure fails the whole call.
asio::awaitable<shared::Result<HashMap>> fetch_hashes(ChecksumMap checksums, const SyncSettings& settings);

// One ".sha1" request: the body as it came (untrimmed), read no further
// than MAX_CHECKSUM_FILE_BYTES + 1 bytes.
asio::awaitable<std::pair<std::filesystem::path, shared::Result<std::string>>> fetch_single_hash(
    std::shared_ptr<shared::http::Client> client, std::filesystem::path path, std::string url,
    std::chrono::milliseconds head_timeout, std::chrono::milliseconds timeout);

// The most bytes unpacked from the native jars of one sync together (real
// ones hold a few MiB each).
inline constexpr std::uint64_t MAX_NATIVE_JAR_BYTES = std::uint64_t{256} << 20;

// Unpacks every native jar of `libraries` into `natives_dir`. Entries whose
// names are not safe relative paths and symbolic links are skipped. Each
// file is replaced by a rename once whole (a running game may have the old
// one mapped); a failure leaves the file that was there and no temporary
// file. More than `max_bytes` written from all jars together fails with an
// error naming the jar that went over. Blocking.
shared::Result<void> extract_natives(const std::vector<Library>& libraries, const std::filesystem::path& libraries_dir,
                                     const std::filesystem::path& natives_dir,
                                     std::uint64_t max_bytes = MAX_NATIVE_JAR_BYTES);

// Deletes the extra files of the include rules and returns the check
// entries of their objects. Nothing is deleted through a symbolic link: links
// below a rule path are left as they are, and a rule whose path passes
// through a link deletes nothing (with a warning). Nothing is written through
// one either: an object whose path below `instance_dir` runs through a link
// (itself a link included) fails the call, naming the link, before anything
// is deleted.
asio::awaitable<shared::Result<std::vector<CheckEntry>>> get_objects_entries(std::filesystem::path instance_dir,
                                                                             const std::vector<Include>& includes,
                                                                             bool force_overwrite,
                                                                             asio::any_io_executor blocking);

// Writes ".download_complete" into the directory of each rule without
// overwrite and without recursive.
asio::awaitable<shared::Result<void>> mark_download_complete(const std::vector<Include>& includes,
                                                             std::filesystem::path instance_dir,
                                                             asio::any_io_executor blocking);

// `base` joined with the relative `rel`, refused when `rel` is absolute or
// climbs out of `base`.
shared::Result<std::filesystem::path> join_inside(const std::filesystem::path& base, std::string_view rel);

asio::awaitable<shared::Result<void>> sync_instance(
    const CompleteVersionMetadata& metadata, std::filesystem::path launcher_dir, std::filesystem::path assets_dir,
    std::shared_ptr<const shared::progress::ProgressBar<lang::LangMessage>> progress, bool force_overwrite,
    SyncSettings settings);

}  // namespace launcher::version::sync
