// Corrections of the libraries that version metadata documents list, driven
// by three tables built into the program (launcher/data/library-tables):
//
//   LIBRARY_PATCHES        patches for named libraries: replacement rules,
//                          downloads or natives, extra libraries put in front
//   LWJGL_VERSION_MATCHES  game version id -> the LWJGL version it uses
//   LIBRARY_OVERRIDES      the LWJGL group ids, and per LWJGL version the
//                          complete list of LWJGL libraries that replaces the
//                          game version's own
//
// Each table is parsed on its first use (from any thread; a second thread
// waits for the first parse) and then shared read-only for the rest of the
// run. A table that does not parse stops the program.
//
// CompleteVersionMetadata::get_libraries_with_overrides (defined here) is the
// entry point; the two filters are its steps.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "version/complete_version_metadata.hpp"

namespace launcher::version::overrides {

using shared::version::version_metadata::LibraryDownloads;
using shared::version::version_metadata::Rule;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A set of names read from a JSON array (repeated entries collapse), looked
// up by string_view without a copy.
struct StringSet : std::unordered_set<std::string, StringHash, std::equal_to<>> {
  using unordered_set::unordered_set;
};

// One LWJGL version's complete set of LWJGL libraries.
struct Replacement {
  std::string version;
  std::vector<Library> libraries;
};

struct LibraryOverrides {
  StringSet lwjgl_group_ids;  // maven group ids that make up LWJGL
  std::vector<Replacement> overrides;
};

// The fields a patch replaces in a matched library; absent ones stay.
struct LibraryPatch {
  std::optional<LibraryDownloads> downloads;
  std::optional<std::unordered_map<std::string, std::string>> natives;
  std::optional<std::vector<Rule>> rules;
};

struct LibraryPatches {
  StringSet match;  // whole library names (version and classifier included)
  std::optional<std::vector<Library>> additional_libraries;  // put in front of the matched library
  std::optional<LibraryPatch> override;
};

const LibraryOverrides& LIBRARY_OVERRIDES();
const std::vector<LibraryPatches>& LIBRARY_PATCHES();
const std::unordered_map<std::string, std::string>& LWJGL_VERSION_MATCHES();

// The tables' stored texts, as built into the program.
std::string_view library_overrides_text();
std::string_view library_patches_text();
std::string_view lwjgl_version_matches_text();

// The de-duplication map of one get_libraries_with_overrides call: library
// key -> the version first accepted under it.
using SeenLibraries = std::unordered_map<std::string, std::string>;

// One document's libraries after the patches, then (when its id has an
// LWJGL version) with the LWJGL groups' libraries removed and that version's
// replacement libraries appended. Logs each step at info level.
std::vector<Library> library_override_filter(const VersionMetadata& metadata);

// Keep or drop one library: dropped when its rules do not apply for
// `os_name`/`arch` (without touching `seen`), or when `seen` already holds
// its key with another version; the first version of a key is recorded.
bool library_rules_filter(const Library& library, SeenLibraries& seen, std::string_view os_name,
                          std::string_view arch);

// The de-duplication key and the version of a library name: the parts
// between ':' with the third (the version) taken out and the rest joined
// by ':', after an empty part is appended to names of other than four parts
// ("g:a:1" -> "g:a:", "1"; "g:a:1:c" -> "g:a:c", "1"). A name of one part is
// its own key, with an empty version.
std::pair<std::string, std::string> library_key(std::string_view name);

}  // namespace launcher::version::overrides
