// Every directory and file location of the layout below a base directory
// (the launcher directory, or the data directory for the program's own log).
// Directories are created on demand, so the caller can write into a returned
// location at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace shared::paths {

using std::filesystem::path;

// True when `name` can stand as one path component: not empty, ".", ".." or
// "/"-holding, and free of NUL and other control characters.
bool is_single_component(std::string_view name);
// The same check as an error: "Invalid name: ..." when refused.
Result<void> check_component(std::string_view name);

// Creates `dir` with every missing parent; an existing directory is no error.
// Fails with "Failed to create directory" and the system's error.
Result<path> created(path dir);

path get_rel_instance_dir(std::string_view name);
Result<path> get_instance_dir(const path& base, std::string_view name);
Result<path> parent_created(path file);
Result<path> get_java_dir(const path& base);
Result<path> get_logs_dir(const path& base);
Result<path> get_libraries_dir(const path& base);
Result<path> get_natives_dir(const path& base, std::string_view version_id);
Result<path> get_versions_dir(const path& base);
path get_rel_metadata_path(std::string_view version_id);
Result<path> get_client_jar_path(const path& base, std::string_view version_id);
Result<path> get_versions_extra_dir(const path& base);
Result<path> get_extra_metadata_path(const path& dir, std::string_view name);

}  // namespace shared::paths
