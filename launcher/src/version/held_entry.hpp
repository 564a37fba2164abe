// Which instance entry the metadata documents on disk belong to.
//
// The documents an entry names (every `inherits_from` locator, its own, and
// the extra metadata when it has both members) are kept under the launcher
// directory by version id and instance name. Once they have been verified
// against an entry's SHA-1s, that entry is recorded in
// versions_extra/verified/<name>.json, so that a later read of the copies on
// disk (the server cannot serve a newer entry yet) tells which entry those
// copies hold, not the newer one it was asked for:
//
//   co_await store_verified_entry(info, launcher_dir, blocking);   // after the check and downloads
//   ...
//   record.version_info = co_await held_entry(asked, launcher_dir, blocking);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "version/version_manifest.hpp"

namespace launcher::version {

using shared::version::version_manifest::VersionInfo;

// One check entry per document `info` names, in this order: the
// `inherits_from` locators, the entry's own document, the extra metadata
// (only when the entry has both extra members). Creates the documents'
// folders; fails for an id or name that cannot stand as a file name.
shared::Result<std::vector<shared::files::CheckEntry>> document_checks(const VersionInfo& info,
                                                                       const std::filesystem::path& launcher_dir);

// Records `info` as the entry the documents on disk were verified for. A
// failure is logged (a warning) and otherwise ignored: later reads then
// describe the copies by their digests alone.
asio::awaitable<void> store_verified_entry(VersionInfo info, std::filesystem::path launcher_dir,
                                           asio::any_io_executor blocking);

// The entry the documents on disk for `asked` hold: the entry recorded when
// they were last verified, while it names the same own document and extra
// metadata and every document it names is on disk with its SHA-1; otherwise
// `asked` with each SHA-1 replaced by the digest of that document as found
// (empty for one that is missing or unreadable), which equals `asked` only
// when the copies are its documents. Hashes the documents on `blocking`.
asio::awaitable<VersionInfo> held_entry(VersionInfo asked, std::filesystem::path launcher_dir,
                                        asio::any_io_executor blocking);

}  // namespace launcher::version
