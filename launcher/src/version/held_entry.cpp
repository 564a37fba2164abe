// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "version/held_entry.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "utils/read_file.hpp"
#include "version/version_metadata.hpp"

namespace launcher::version {

namespace fs = std::filesystem;
using shared::Result;
using shared::fail;
using shared::files::CheckEntry;
using shared::version::version_manifest::MetadataInfo;
using shared::version::version_metadata::VersionMetadata;

namespace {

// Tells which instance entry the metadata documents on disk belong to, by comparing their SHA-1s
// with a recorded entry. `document_checks` fixes the order of the documents, and
// `as_found_on_disk` counts on it to put each digest back into the member it came from.
// `store_verified_entry` writes the record after a successful check; `held_entry` reads it back,
// hashes the files and returns it only while they still match, and otherwise describes the files
// by the entry asked for with the digests found.
constexpr shared::logs::Target LOG{"launcher::version::held_entry"};

bool has_extra_metadata(const VersionInfo& info) { return info.extra_metadata_url && info.extra_metadata_sha1; }

// versions_extra/verified/<name>.json (a folder, so it never meets the
// extra metadata files <name>.json beside it).
Result<fs::path> verified_entry_path(const fs::path& launcher_dir, const std::string& name) {
  auto extra_dir = shared::paths::get_versions_extra_dir(launcher_dir);
  if (!extra_dir) return fail(std::move(extra_dir.error()));
  return shared::paths::get_extra_metadata_path(*extra_dir / "verified", name);
}

// A bad name, an unreadable file, no file and text that does not parse all give none, which sends
// `held_entry` to its fallback.
std::optional<VersionInfo> read_verified_entry(const fs::path& launcher_dir, const std::string& name) {
  auto path = verified_entry_path(launcher_dir, name);
  if (!path) return std::nullopt;
  auto bytes = shared::utils::read_state_file(*path);
  if (!bytes || !*bytes) return std::nullopt;
  auto entry = shared::json::read<VersionInfo>(**bytes);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// `info` with the SHA-1 of each document it names as found on disk.
asio::awaitable<VersionInfo> as_found_on_disk(VersionInfo info, const fs::path& launcher_dir,
                                              asio::any_io_executor blocking) {
  auto checks = document_checks(info, launcher_dir);
  std::vector<std::string> digests;
  if (checks) {
    for (const auto& check : *checks) {
      auto digest = co_await shared::files::hash_file(blocking, check.path);
      // A failed hash still takes its place as an empty string; leaving it out would shift the
      // later digests onto the wrong documents.
      digests.push_back(digest ? std::move(*digest) : std::string());
    }
  }
  // One slot per locator, one for the own document and one for the extra metadata: two locators
  // make four. This keeps the indexing below in range when the checks failed (all slots are then
  // empty) or there is no extra metadata.
  digests.resize(info.inherits_from.size() + 2);
  std::size_t next = 0;
  for (auto& locator : info.inherits_from) locator.sha1 = std::move(digests[next++]);
  info.sha1 = std::move(digests[next++]);
  if (has_extra_metadata(info)) info.extra_metadata_sha1 = std::move(digests[next]);
  co_return info;
}

}  // namespace

Result<std::vector<CheckEntry>> document_checks(const VersionInfo& info, const fs::path& launcher_dir) {
  auto versions_dir = shared::paths::get_versions_dir(launcher_dir);
  if (!versions_dir) return fail(std::move(versions_dir.error()));
  auto extra_dir = shared::paths::get_versions_extra_dir(launcher_dir);
  if (!extra_dir) return fail(std::move(extra_dir.error()));

  std::vector<MetadataInfo> locators = info.inherits_from;
  MetadataInfo own;
  own.id = info.id;
  own.url = info.url;
  own.sha1 = info.sha1;
  // The own document goes after the locators, so one loop checks them all in the promised order.
  locators.push_back(std::move(own));

  std::vector<CheckEntry> checks;
  for (const auto& locator : locators) {
    auto check = VersionMetadata::get_check_entry(locator, *versions_dir);
    if (!check) return fail(std::move(check.error()));
    checks.push_back(std::move(*check));
  }
  if (has_extra_metadata(info)) {
    auto file = shared::paths::get_extra_metadata_path(*extra_dir, info.get_name());
    if (!file) return fail(std::move(file.error()));
    CheckEntry extra;
    extra.url = *info.extra_metadata_url;
    extra.remote_sha1 = *info.extra_metadata_sha1;
    extra.path = std::move(*file);
    checks.push_back(std::move(extra));
  }
  return checks;
}

asio::awaitable<void> store_verified_entry(VersionInfo info, fs::path launcher_dir, asio::any_io_executor blocking) {
  // Captures the parameters by reference; they were taken by value and live in this coroutine's
  // frame until the awaited write is done.
  auto write = [&]() -> Result<void> {
    auto path = verified_entry_path(launcher_dir, info.get_name());
    if (!path) return fail(std::move(path.error()));
    return shared::utils::write_file_atomic(*path, shared::json::write(info));
  };
  auto written = co_await shared::runtime::run_blocking(blocking, write);
  if (!written) LOG.warn("Could not record the verified entry of {}:\n{}", info.get_name(), written.error().detailed());
}

asio::awaitable<VersionInfo> held_entry(VersionInfo asked, fs::path launcher_dir, asio::any_io_executor blocking) {
  const std::string name = asked.get_name();
  auto read = [&] { return read_verified_entry(launcher_dir, name); };
  std::optional<VersionInfo> verified = co_await shared::runtime::run_blocking(blocking, read);
  // Does not compare the SHA-1s with `asked`: a newer entry for the same documents differs there,
  // and that is the case the record exists for.
  if (verified && verified->get_name() == name && verified->id == asked.id &&
      has_extra_metadata(*verified) == has_extra_metadata(asked)) {
    VersionInfo found = co_await as_found_on_disk(*verified, launcher_dir, blocking);
    // Only digests were replaced in `found`, so equality means each one matches: recorded "aa" and
    // "aa" on disk returns the record, "bb" on disk falls through.
    if (found == *verified) co_return found;
  }
  // Hashes again, because `asked` may name other parent documents than the record does.
  co_return co_await as_found_on_disk(std::move(asked), launcher_dir, blocking);
}

}  // namespace launcher::version
