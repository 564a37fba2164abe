#include "version/version_manifest.hpp"

namespace shared::version::version_manifest {

std::string VersionInfo::get_name() const { return name ? *name : id; }

MetadataInfo VersionInfo::get_parent_metadata_info() const {
  if (!inherits_from.empty()) return inherits_from.front();
  return MetadataInfo{.id = id, .url = url, .sha1 = sha1};
}

Result<VersionManifest> VersionManifest::parse(std::string_view text) { return json::read<VersionManifest>(text); }

}  // namespace shared::version::version_manifest
