// Version generators: each writes the version metadata documents of a new
// local instance below an output directory (the launcher directory) and
// returns the records it wrote, game version first, loader last.
//
//   VanillaGenerator generator{name, version_info, env};
//   auto result = co_await generator.generate(launcher_dir);   // Result<GeneratorResult>
//
// Generated files are shared between instances of the same version. A file
// that an existing local instance records by its SHA-1 (its address
// "empty-url/versions/<id>/<id>.json" with that digest) is never replaced
// with other content: the generator reads the file as it is, so the earlier
// instance stays intact and the new one records the same bytes.
#pragma once

#include <asio/awaitable.hpp>

#include <climits>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adaptive_download.hpp"
#include "error.hpp"
#include "java/download.hpp"
#include "java/java.hpp"
#include "utils/atomic_write.hpp"
#include "version/version_manifest.hpp"
#include "version/version_metadata.hpp"

namespace shared::loader_generator {

using version::version_manifest::VersionInfo;
using version::version_metadata::VersionMetadata;

// The base of every address of a locally created instance's entry.
inline constexpr std::string_view EMPTY_URL = "empty-url";

enum class VanillaGeneratorError {
  VersionNotFound,  // the chosen game version is not in the official manifest
};
std::string_view error_text(VanillaGeneratorError e);

// Whether `name` can be one file and folder name: not empty, ".", "..", free
// of "/", "\", NUL and other control characters. Instance names and the ids
// of generated documents pass this check before they form a path.
bool is_valid_name(std::string_view name);
// The same as an error: "Invalid name: \"...\"".
Result<void> check_name(std::string_view name);

// The longest name of an instance, in bytes: every file name the program
// makes from an instance name fits the system's limit (NAME_MAX, 255 bytes).
// The longest of them is the extra metadata's temporary file while it is
// written, "<name>.json.XXXXXXXX.tmp"; the others are the instance folder
// "<name>", "<name>.json", its download's "<name>.json.tmp", its game's
// lock "<name>.lock", and a deleted instance's folder "<name>_<n>" (n of at
// most 10 digits).
inline constexpr std::size_t MAX_INSTANCE_NAME_BYTES =
    NAME_MAX - (std::string_view(".json").size() + utils::TEMP_NAME_EXTRA_BYTES);
// A valid name (`is_valid_name`) of at most MAX_INSTANCE_NAME_BYTES that is
// not the name of a folder the launcher keeps below instances/
// (`paths::is_launcher_folder_name`).
bool is_valid_instance_name(std::string_view name);
// The same as an error: that of `check_name`, or "Invalid name: \"...\" is
// longer than N bytes", or "Invalid name: \"...\" is a folder the launcher
// keeps for itself".
Result<void> check_instance_name(std::string_view name);

// A loader's document must not take the id of a version it inherits from
// (`inherited`): it would be saved over that version's document, which every
// instance of that version shares. The error names both ids.
Result<void> check_loader_id(std::string_view loader_id, const std::vector<std::string>& inherited);

// What `generate` returns.
struct GeneratorResult {
  std::vector<VersionMetadata> metadata;          // in inheritance order: game version first
  std::vector<std::filesystem::path> extra_libs;  // libraries placed by the generator (loader installers only)
};

// The generated version files the local instances record: address and SHA-1.
class RecordedFiles {
 public:
  RecordedFiles() = default;
  // The entries of `instances` (own document and inherited ones) whose
  // address begins with "empty-url/".
  static RecordedFiles of(const std::vector<VersionInfo>& instances);
  void add(std::string url, std::string sha1) { entries_.emplace(std::move(url), std::move(sha1)); }
  bool records(const std::string& url, const std::string& sha1) const { return entries_.contains({url, sha1}); }
  bool empty() const { return entries_.empty(); }

  // Whether versions_dir/<id>/<id>.json exists and is recorded with its
  // current SHA-1, so it must be kept as it is. Blocking; a file that cannot
  // be read counts as not recorded.
  bool keeps(const std::filesystem::path& versions_dir, std::string_view id) const;

 private:
  std::set<std::pair<std::string, std::string>> entries_;
};

// What every generator needs from its caller.
struct GeneratorEnv {
  // The blocking pool, proxies and limits of version document downloads.
  adaptive_download::Options download;
  // Base address of the Fabric meta service (the build-time setting).
  std::string fabric_meta_url;
  // Limits of the Fabric, Forge and NeoForge catalog and installer requests.
  http::RequestLimits limits;
  // Files that must not be replaced (see above).
  RecordedFiles recorded;
  // Forge and NeoForge (build-time settings): the base of the Forge
  // promotions and maven metadata, of the Forge maven repository (installer
  // jars) and of the NeoForge maven repository.
  std::string forge_files_url;
  std::string forge_maven_url;
  std::string neoforge_maven_url;
  // The Java runtime an installer runs with: searched for, else downloaded.
  java::Context java;
  java::DownloadSettings java_download;
};

class VersionGenerator {
 public:
  virtual ~VersionGenerator() = default;
  // Writes the instance's version metadata documents below `output_dir`.
  // The generator must outlive the returned task; it is only read.
  virtual asio::awaitable<Result<GeneratorResult>> generate(std::filesystem::path output_dir) const = 0;
};

// Reads the game version's document for `version_info` from versions_dir,
// downloading it when it is missing or its SHA-1 differs from the
// manifest's, unless the stored file is one `recorded` keeps.
asio::awaitable<Result<VersionMetadata>> read_game_version(VersionInfo version_info, std::filesystem::path versions_dir,
                                                           const GeneratorEnv& env);

}  // namespace shared::loader_generator
