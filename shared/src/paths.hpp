// Every directory and file location of the layout below a base directory
// (the launcher directory, or the data directory for the program's own log).
// Directories are created on demand, so the caller can write into a returned
// location at once. The functions keep no state.
//
//   base/instances/<name>            game directory of one instance
//   base/instances/.deleted<DEL>     deleted instances' folders, until removed
//   base/modpacks                    former name of base/instances, moved once
//   base/java                        downloaded Java runtimes
//   base/logs                        log files
//   base/libraries                   library jars
//   base/natives/<id>                extracted native libraries of a version
//   base/versions/<id>/<id>.json     version metadata
//   base/versions/<id>/<id>.jar      client jar
//   base/versions_extra/<name>.json  extra metadata of an instance
//
// Instance names and version ids are single path components: a refused one
// (see `is_single_component`) makes the function fail before anything is
// created or moved.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace shared::paths {

using std::filesystem::path;

// True when `name` can stand as one path component: not empty, "." or "..",
// holding no "/", and free of NUL and other control characters (U+0000 to
// U+001F, U+007F, U+0080 to U+009F).
bool is_single_component(std::string_view name);
// The same check as an error: "Invalid name: \"...\"" (control characters
// shown as \xNN) when refused.
Result<void> check_component(std::string_view name);

// The folder below instances/ (the resolved one, when instances/ links to
// another disk) where a deleted instance's folder waits for its removal. Its
// name ends in DEL (U+007F), a control character no instance name has ever
// been allowed to hold (`is_single_component`), so that it is never an
// instance's folder, whichever build made the instance and wherever its name
// came from; it shows as ".deleted".
inline constexpr std::string_view DELETED_INSTANCES_DIR = ".deleted\x7f";
// That folder as earlier builds named it, which an instance may be named
// too: it is the launcher's only while no listed instance has its name.
inline constexpr std::string_view EARLIER_DELETED_INSTANCES_DIR = ".deleted_instances";
// Whether `name` is the name of a folder the launcher keeps (or kept) for
// itself below instances/: no new instance may take it, neither from the
// new-instance window nor from the server's list.
bool is_launcher_folder_name(std::string_view name);

// Creates `dir` with every missing parent; an existing directory (also one
// another thread created a moment earlier) is no error. Fails with "Failed to
// create directory" and the system's error.
Result<path> created(path dir);

// instances/<name>; nothing is created.
Result<path> get_rel_instance_dir(std::string_view name);
// base/instances/<name>, created. Before that, when base/modpacks exists and
// base/instances does not, modpacks is renamed to instances ("Failed to
// rename modpacks directory" when that fails).
Result<path> get_instance_dir(const path& base, std::string_view name);
// Creates the parent directory of `file` and gives `file` back; a path
// without a parent (the root, a bare name, the empty path) fails.
Result<path> parent_created(path file);
Result<path> get_java_dir(const path& base);
Result<path> get_logs_dir(const path& base);
Result<path> get_libraries_dir(const path& base);
Result<path> get_natives_dir(const path& base, std::string_view version_id);
Result<path> get_versions_dir(const path& base);
// <id>/<id>.json; nothing is created.
Result<path> get_rel_metadata_path(std::string_view version_id);
// base/versions/<id>/<id>.jar with base/versions/<id> created (not the jar).
Result<path> get_client_jar_path(const path& base, std::string_view version_id);
Result<path> get_versions_extra_dir(const path& base);
// dir/<name>.json with `dir` created.
Result<path> get_extra_metadata_path(const path& dir, std::string_view name);

}  // namespace shared::paths
