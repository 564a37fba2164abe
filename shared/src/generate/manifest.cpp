// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "generate/manifest.hpp"

#include <fmt/format.h>

#include "files.hpp"
#include "loader_generator/generator.hpp"
#include "paths.hpp"
#include "utils/network.hpp"

namespace shared::generate::manifest {

namespace fs = std::filesystem;
using version::version_manifest::MetadataInfo;

// Hashes the version files in the order given, then the extra file if there is one, and last
// splits the instance's own record from its parents. The first error ends the call with no partial
// entry. Parameters are taken by value so that they live in the coroutine frame across each hash.
asio::awaitable<Result<VersionInfo>> get_version_info(fs::path output_dir, std::string name,
                                                      std::vector<VersionMetadata> metadata,
                                                      std::optional<std::string> base_url,
                                                      asio::any_io_executor blocking) {
  const std::string base = base_url ? *base_url : std::string(loader_generator::EMPTY_URL);
  std::vector<MetadataInfo> infos;
  for (const auto& record : metadata) {
    auto rel_metadata = paths::get_rel_metadata_path(record.id);
    if (!rel_metadata) co_return fail(std::move(rel_metadata.error()));
    // One relative path gives both the file to hash and its address, so the SHA-1 belongs to the
    // file the address names.
    const fs::path rel = fs::path("versions") / *rel_metadata;
    auto sha1 = co_await files::hash_file(blocking, output_dir / rel);
    if (!sha1) co_return fail(std::move(sha1.error()));
    MetadataInfo info;
    info.id = record.id;
    info.url = utils::url_from_rel_path(rel, base);
    info.sha1 = std::move(*sha1);
    infos.push_back(std::move(info));
  }

  std::optional<std::string> extra_url;
  std::optional<std::string> extra_sha1;
  const fs::path extra_rel = fs::path("versions_extra") / fmt::format("{}.json", name);
  const fs::path extra_full = output_dir / extra_rel;
  // With the error code a failed lookup does not throw; it leaves both extra fields unset, like a
  // missing file.
  std::error_code ec;
  const auto status = fs::status(extra_full, ec);
  if (!ec && fs::exists(status)) {
    auto sha1 = co_await files::hash_file(blocking, extra_full);
    if (!sha1) co_return fail(std::move(sha1.error()));
    extra_url = utils::url_from_rel_path(extra_rel, base);
    extra_sha1 = std::move(*sha1);
  }

  // This must precede back(), which is undefined on an empty vector.
  if (infos.empty()) co_return fail_text("No child metadata");
  // Records A, B, C give an entry with C's id, address and hash, inheriting from A and B in that
  // order; a single record inherits from none.
  MetadataInfo own = std::move(infos.back());
  infos.pop_back();
  VersionInfo entry;
  entry.id = std::move(own.id);
  entry.url = std::move(own.url);
  entry.sha1 = std::move(own.sha1);
  entry.name = std::move(name);
  entry.inherits_from = std::move(infos);
  entry.extra_metadata_url = std::move(extra_url);
  entry.extra_metadata_sha1 = std::move(extra_sha1);
  co_return entry;
}

}  // namespace shared::generate::manifest
