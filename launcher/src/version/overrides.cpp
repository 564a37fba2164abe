/*
 * Turns the built-in JSON tables into typed data and applies them to the library lists of version
 * metadata. The codecs and records at the top tell the JSON reader how to fill the table types,
 * and parse_table runs it once per table. correct_libraries then streams one document's corrected
 * libraries to a callback, so a caller can collect them all or filter them before anything is
 * copied. get_libraries_with_overrides does the latter across a chain of documents, sharing one
 * map of seen versions, which makes the order of its walk decide which version wins.
 */
#include "version/overrides.hpp"

#include <span>

#include "json/json.hpp"
#include "logs.hpp"
#include "utils/fatal.hpp"

namespace resources {
std::span<const unsigned char> library_patches_json();
std::span<const unsigned char> library_overrides_json();
std::span<const unsigned char> lwjgl_version_matches_json();
}  // namespace resources

namespace overrides = launcher::version::overrides;

template <>
struct shared::json::Codec<overrides::StringSet> {
  // A value that is not an array, or an element that is not a string, fails the read through `cx`;
  // in the second case `out` keeps the elements read so far. The reserve is an upper bound, since
  // repeated names collapse.
  static bool read(const Value& v, overrides::StringSet& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      std::string s;
      if (!Codec<std::string>::read(e, s, cx)) return false;
      out.insert(std::move(s));
    }
    return true;
  }
  // Names come out in the set's hash order, so the text need not match the order of the array that
  // was read.
  static void write(const overrides::StringSet& set, Writer& w) {
    w.begin_array();
    for (const auto& s : set) w.string(s);
    w.end_array();
  }
};

template <>
struct shared::json::Record<overrides::Replacement> {
  using T = overrides::Replacement;
  static constexpr std::string_view name = "Replacement";
  static constexpr auto fields = std::tuple{required("version", &T::version), required("libraries", &T::libraries)};
};

template <>
struct shared::json::Record<overrides::LibraryOverrides> {
  using T = overrides::LibraryOverrides;
  static constexpr std::string_view name = "LibraryOverrides";
  static constexpr auto fields =
      std::tuple{required("lwjgl_group_ids", &T::lwjgl_group_ids), required("overrides", &T::overrides)};
};

template <>
struct shared::json::Record<overrides::LibraryPatch> {
  using T = overrides::LibraryPatch;
  static constexpr std::string_view name = "LibraryPatch";
  // With all three optional, a patch may name just the fields it changes; correct_libraries takes
  // an absent one as "keep the library's own".
  static constexpr auto fields =
      std::tuple{optional("downloads", &T::downloads), optional("natives", &T::natives), optional("rules", &T::rules)};
};

template <>
struct shared::json::Record<overrides::LibraryPatches> {
  using T = overrides::LibraryPatches;
  static constexpr std::string_view name = "LibraryPatches";
  // The JSON key is camel case while the member is not, so renaming either side means changing
  // this pairing.
  static constexpr auto fields = std::tuple{required("match", &T::match),
                                            optional("additionalLibraries", &T::additional_libraries),
                                            optional("override", &T::override)};
};

namespace launcher::version::overrides {

namespace {

constexpr shared::logs::Target LOG{"launcher::version::overrides"};

// Makes a view over the same bytes without copying; the length comes from the span, so the data
// needs no terminating NUL.
std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
T parse_table(std::string_view text, std::string_view failure) {
  auto parsed = shared::json::read<T>(text);
  // The dereference below relies on utils::fatal not returning: past this line `parsed` holds a
  // value.
  if (!parsed) utils::fatal(failure, parsed.error());
  return std::move(*parsed);
}

// Without a colon, find gives npos and substr returns the whole name. "org.lwjgl:lwjgl:3.3.1"
// gives "org.lwjgl". The result points into `name`.
std::string_view group_of(std::string_view name) { return name.substr(0, name.find(':')); }

}  // namespace

std::string_view library_overrides_text() { return as_text(resources::library_overrides_json()); }
std::string_view library_patches_text() { return as_text(resources::library_patches_json()); }
std::string_view lwjgl_version_matches_text() { return as_text(resources::lwjgl_version_matches_json()); }

// Function-local statics: the first caller parses, concurrent callers wait for it.
const LibraryOverrides& LIBRARY_OVERRIDES() {
  static const LibraryOverrides table =
      parse_table<LibraryOverrides>(library_overrides_text(), "Failed to parse library overrides");
  return table;
}

const std::vector<LibraryPatches>& LIBRARY_PATCHES() {
  static const std::vector<LibraryPatches> table =
      parse_table<std::vector<LibraryPatches>>(library_patches_text(), "Failed to parse library patches");
  return table;
}

const std::unordered_map<std::string, std::string>& LWJGL_VERSION_MATCHES() {
  static const std::unordered_map<std::string, std::string> table =
      parse_table<std::unordered_map<std::string, std::string>>(lwjgl_version_matches_text(),
                                                                "Failed to parse lwjgl version matches");
  return table;
}

namespace {

// The override step of one document, handing each library of its corrected
// list to `emit` in order, without copying the ones it leaves as they are.
// Removing the LWJGL groups' libraries after the patches keeps the order of
// the rest, so it is done on the way; the counts of the log are the same.
template <class Emit>
void correct_libraries(const VersionMetadata& metadata, Emit&& emit) {
  const auto& matches = LWJGL_VERSION_MATCHES();
  // Points into the static table, so it stays valid for the whole call; null means this document
  // gets no LWJGL replacement.
  const std::string* lwjgl_version = nullptr;
  if (auto found = matches.find(metadata.id); found != matches.end()) {
    lwjgl_version = &found->second;
    LOG.info("Found main lwjgl version: {}", *lwjgl_version);
  } else {
    LOG.info("No main lwjgl version found");
  }
  // A null table switches off both the group removal in `pass` and the appending at the end, so
  // the two happen together or not at all.
  const LibraryOverrides* table = lwjgl_version ? &LIBRARY_OVERRIDES() : nullptr;
  std::size_t patched_count = 0;
  std::size_t emitted = 0;
  auto pass = [&](const Library& library) {
    // Counted before the group check, so the first log total includes LWJGL libraries that are
    // then left out.
    ++patched_count;
    if (table && table->lwjgl_group_ids.contains(group_of(library.name))) return;
    ++emitted;
    // The reference may be to the loop's local patched copy, so `emit` has to copy what it wants
    // to keep.
    emit(library);
  };

  const auto& patches = LIBRARY_PATCHES();
  for (const Library& library : metadata.libraries) {
    std::optional<Library> patched;  // made only when a patch replaces a field
    for (const LibraryPatches& row : patches) {
      // Rows are matched against the document's own name for the library. Several rows may match:
      // they apply in table order, and a later row replaces a field an earlier one set.
      if (!row.match.contains(library.name)) continue;
      if (row.override) {
        LOG.info("Modifying library: {}", library.name);
        // Copied at the first matching override only, so changes from further rows add up on the
        // same copy.
        if (!patched) patched = library;
        if (row.override->downloads) patched->downloads = row.override->downloads;
        if (row.override->natives) patched->natives = row.override->natives;
        if (row.override->rules) patched->rules = row.override->rules;
      }
      if (row.additional_libraries) {
        LOG.info("Adding additional libraries for {}", library.name);
        // Extras go out at once, ahead of the library they belong to. They are not matched against
        // the patch rows themselves, but `pass` still drops those of an LWJGL group.
        for (const Library& extra : *row.additional_libraries) pass(extra);
      }
    }
    pass(patched ? *patched : library);
  }
  LOG.info("Processed {} libraries with mojang overrides", patched_count);

  if (table) {
    for (const Replacement& row : table->overrides) {
      if (row.version != *lwjgl_version) continue;
      LOG.info("Adding override libraries for version {}", *lwjgl_version);
      for (const Library& library : row.libraries) {
        // Replacements bypass `pass`: they belong to the very groups it removes and would be
        // dropped there.
        ++emitted;
        emit(library);
      }
    }
  }
  LOG.info("Processed {} libraries with overrides", emitted);
}

}  // namespace

std::vector<Library> library_override_filter(const VersionMetadata& metadata) {
  std::vector<Library> output;
  output.reserve(metadata.libraries.size());
  correct_libraries(metadata, [&](const Library& library) { output.push_back(library); });
  return output;
}

std::pair<std::string, std::string> library_key(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = name.find(':', start);
    parts.push_back(name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Gives names without a classifier an empty last part, so "g:a:1" and "g:a:1:c" get different
  // keys. A two-part "g:a" grows to three parts here and yields the key "g:a" with an empty
  // version.
  if (parts.size() != 4) parts.emplace_back();
  if (parts.size() < 3) return {std::string(name), std::string()};
  std::string version(parts[2]);
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 2) continue;
    if (i > 0) key.push_back(':');
    key.append(parts[i]);
  }
  return {std::move(key), std::move(version)};
}

bool library_rules_filter(const Library& library, SeenLibraries& seen, std::string_view os_name,
                          std::string_view arch) {
  if (library.rules && !shared::version::version_metadata::rules_apply(*library.rules, os_name, arch)) return false;
  auto [key, version] = library_key(library.name);
  // `version` is passed as an lvalue and so copied, because the comparison below still needs it.
  auto [entry, inserted] = seen.try_emplace(std::move(key), version);
  // The same key with the same version passes again, so exact repeats are kept; only a differing
  // version is dropped. After "g:a:2", another "g:a:2" stays and "g:a:1" goes.
  return inserted || entry->second == version;
}

}  // namespace launcher::version::overrides

namespace launcher::version {

std::vector<Library> CompleteVersionMetadata::get_libraries_with_overrides(std::string_view os_name,
                                                                           std::string_view arch) const {
  overrides::SeenLibraries seen;
  std::vector<Library> result;
  // Walks from the last document to the first, so a later document's version of a library beats an
  // earlier one's. If the last lists "g:a:2" and the first "g:a:1", only "g:a:2" is kept. The
  // result follows this reversed order too.
  for (auto document = metadata.rbegin(); document != metadata.rend(); ++document) {
    // Only the libraries that are kept are copied.
    overrides::correct_libraries(*document, [&](const Library& library) {
      if (overrides::library_rules_filter(library, seen, os_name, arch)) result.push_back(library);
    });
  }
  return result;
}

}  // namespace launcher::version
