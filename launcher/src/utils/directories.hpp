// The program's top-level directories. Each function creates its directory
// when nothing exists at the path (a regular file there is returned as it is).
#pragma once

#include <filesystem>

#include "error.hpp"
#include "platform/environment.hpp"

namespace launcher::utils {

// The per-user data directory: $XDG_DATA_HOME (else ~/.local/share) / data name.
// Fails with "Failed to get data directory" without a home folder, and with
// "Failed to create data directory" when it cannot be created.
shared::Result<std::filesystem::path> get_data_dir(const shared::platform::Environment& env);

// The scratch directory: $XDG_CACHE_HOME (else ~/.cache) / data name, private
// to the user (0700; a symbolic link or another user's directory is refused),
// on the same file system as the data directory in the usual layout, so that
// renames into it work.
shared::Result<std::filesystem::path> get_temp_dir(const shared::platform::Environment& env);

// Creates `dir` (with missing parents) unless something exists there.
shared::Result<std::filesystem::path> ensure_dir(std::filesystem::path dir);

}  // namespace launcher::utils
