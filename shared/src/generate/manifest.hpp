// The local instance list entry of a generated instance: the addresses and
// SHA-1 values of its version metadata files and of its extra metadata file.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "version/version_manifest.hpp"
#include "version/version_metadata.hpp"

namespace shared::generate::manifest {

using version::version_manifest::VersionInfo;
using version::version_metadata::VersionMetadata;

// The entry of instance `name` whose documents are `metadata` (inheritance
// order, the instance's own last), each stored as versions/<id>/<id>.json
// below `output_dir`. Addresses are `base_url` (none: "empty-url") "/" the
// relative path. The extra metadata fields are set when
// versions_extra/<name>.json exists. An empty `metadata` fails with
// "No child metadata"; a file that cannot be hashed with that error. Hashing
// runs on `blocking`, one file after another.
asio::awaitable<Result<VersionInfo>> get_version_info(std::filesystem::path output_dir, std::string name,
                                                      std::vector<VersionMetadata> metadata,
                                                      std::optional<std::string> base_url,
                                                      asio::any_io_executor blocking);

}  // namespace shared::generate::manifest
