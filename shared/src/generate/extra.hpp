// The extra metadata document of a locally created instance,
// versions_extra/<name>.json below the output directory.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "version/extra_version_metadata.hpp"

namespace shared::generate::extra {

using version::extra_version_metadata::AuthBackend;
using version::extra_version_metadata::ExtraVersionMetadata;

struct ExtraMetadataGenerator {
  std::string name;                                    // the instance name
  std::vector<std::filesystem::path> extra_forge_libs; // libraries a loader installer placed; not written
  std::optional<AuthBackend> auth_backend;
  std::optional<std::string> resources_url_base;

  // The record as written: the back-end and resources base, everything else
  // empty or null.
  ExtraVersionMetadata record() const;
  // Writes the compact document (creating or replacing the file) on
  // `blocking` and returns the record written. The name must be a valid
  // single file name.
  asio::awaitable<Result<ExtraVersionMetadata>> generate(std::filesystem::path output_dir,
                                                         asio::any_io_executor blocking) const;
};

}  // namespace shared::generate::extra
