// One version metadata document: a game version, or a mod loader's version
// that builds on one (`inheritsFrom`). The same records read the instance
// server's documents, the game's official version documents and the Fabric
// meta service's profiles; keys are the outside format's camelCase names.
//
// Also here: rule evaluation (`rules_apply`), library file locations and
// addresses, and the launch argument lists of both document forms.
//
// Reading goes through the record layer (json/json.hpp): unknown keys are
// skipped, a repeated key is an error, a missing required key is reported as
// the first missing one in declaration order, a wrong kind names the record
// ("struct Library"). Writing is compact, every key in declaration order,
// absent members as null; unordered maps (`features`, `natives`,
// `classifiers`) are written in their own iteration order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "version/version_manifest.hpp"

namespace shared::http {
class Client;
}
namespace shared::files {
struct CheckEntry;
}
namespace shared::adaptive_download {
struct Options;
}

namespace shared::version::version_metadata {

enum class VersionMetadataError {
  InvalidLibraryName,  // a library name that gives no path inside the libraries directory
  InvalidNativePath,   // a classifier or native jar address that leaves the library's directory
  NoArguments,         // a document with neither `arguments` nor `minecraftArguments`
};
std::string_view error_text(VersionMetadataError e);

// ---- rules ----

struct Os {
  std::optional<std::string> name;  // "osx", or an OS name and an architecture joined by "-" ("osx-arm64")
  std::optional<std::string> arch;
  friend bool operator==(const Os&, const Os&) = default;
};

struct Rule {
  std::string action;  // "allow" allows; any other text disallows
  std::optional<Os> os;
  std::optional<std::unordered_map<std::string, bool>> features;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The one launcher feature that is claimed; every other feature is not.
inline constexpr std::string_view CLAIMED_FEATURE = "has_custom_resolution";

// True exactly when at least one "allow" rule matches and no other rule
// matches, for the OS name and architecture given (the caller passes the
// platform constant, shared::platform::os_name/os_arch). An empty list gives
// false. A rule matches when its `os` (arch equal when present; name equal to
// the OS name, or to OS name "-" architecture, when present) and its
// `features` (each value equal to the claim: true for CLAIMED_FEATURE, false
// otherwise) both hold. Exact byte comparisons; no allocation.
bool rules_apply(const std::vector<Rule>& rules, std::string_view os_name, std::string_view arch);

// The key into a library's `natives`: the OS name, followed by "-arm64" or
// "-arm32" for exactly those architectures.
std::string get_arch_os_name(std::string_view os_name, std::string_view arch);

// ---- libraries ----

struct Download {
  std::string sha1;
  std::string url;
  friend bool operator==(const Download&, const Download&) = default;
};

struct LibraryDownloads {
  std::optional<Download> artifact;  // the library's own jar; none: the library has no jar of its own
  std::optional<std::unordered_map<std::string, Download>> classifiers;  // further files by classifier name
  friend bool operator==(const LibraryDownloads&, const LibraryDownloads&) = default;
};

struct Library {
  std::string name;  // group:artifact:version[:classifier]
  std::optional<LibraryDownloads> downloads;
  std::optional<std::vector<Rule>> rules;  // none: always applies; present: only where rules_apply allows
  std::optional<std::string> url;          // repository base, used when `downloads` is absent
  std::optional<std::string> sha1;         // checksum of the jar, used when `downloads` is absent
  std::optional<std::unordered_map<std::string, std::string>> natives;  // natives key to classifier name
  // The digests a legacy installer's library may have (any one will do),
  // used when neither `downloads` nor `sha1` is there; written only when present.
  std::optional<std::vector<std::string>> checksums;
  friend bool operator==(const Library&, const Library&) = default;

  // The "/"-separated location of the jar of `name` below the libraries
  // directory: group (dots as "/"), artifact, version (cut before its first
  // "@jar"), then artifact-version[-classifier].jar. Fails (InvalidLibraryName)
  // for fewer than three ":"-separated parts, and for a result that would begin
  // with "/", hold a ".." component or a NUL byte.
  static Result<std::string> get_path_from_name(std::string_view name);
  // libraries_dir joined with the path from the name; none when `downloads`
  // is present without `artifact`.
  Result<std::optional<std::filesystem::path>> get_library_path(const std::filesystem::path& libraries_dir) const;
  // `url` unchanged when present, else `official_base` (the build-time
  // setting of the game's library repository, ending in "/").
  std::string get_url(std::string_view official_base) const;
  // <directory of the jar of `name`>/<classifier>/<last segment of url>.
  // Fails (InvalidNativePath) for a classifier that begins with "/" or holds a
  // ".." component or a NUL byte, and for a file name that is empty, "." or "..".
  static Result<std::filesystem::path> get_native_path(std::string_view name,
                                                       const std::filesystem::path& libraries_dir,
                                                       std::string_view classifier, std::string_view url);
  Library clone() const { return *this; }
};

// ---- launch arguments ----

// One string, or that many consecutive arguments.
struct ArgumentValue : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
  friend bool operator==(const ArgumentValue&, const ArgumentValue&) = default;
};

// A conditional argument: `value` is used only where `rules` apply.
struct ComplexArgument {
  ArgumentValue value;
  std::vector<Rule> rules;
  friend bool operator==(const ComplexArgument&, const ComplexArgument&) = default;
};

// A plain argument (always used) or a conditional one.
struct VariableArgument : std::variant<std::string, ComplexArgument> {
  using variant::variant;
  friend bool operator==(const VariableArgument&, const VariableArgument&) = default;
};

// Both lists are always written; a document may leave either out (Forge
// installers of 1.13.2 to 1.16.5 write no `jvm`), which reads as empty.
struct Arguments {
  std::vector<VariableArgument> game;
  std::vector<VariableArgument> jvm;
  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// The JVM arguments that stand in for a legacy document's missing ones: seven
// entries, the first two only for "windows". Built once, on first use.
const std::vector<VariableArgument>& LEGACY_JVM_ARGS();

// The maximal runs of characters without the Unicode White_Space property
// (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), in order. Quotes and backslashes are
// ordinary characters. `text` is UTF-8.
std::vector<std::string> split_whitespace(std::string_view text);

// ---- the document ----

struct AssetIndex {
  std::string id;
  std::string sha1;
  std::string url;
  friend bool operator==(const AssetIndex&, const AssetIndex&) = default;
};

struct JavaVersion {
  std::uint64_t major_version = 0;
  friend bool operator==(const JavaVersion&, const JavaVersion&) = default;
};

struct Downloads {
  std::optional<Download> client;  // the client jar
  friend bool operator==(const Downloads&, const Downloads&) = default;
};

// The game's logger configuration file of one side (the launcher uses the
// client's): stored as log_configs/<id> below the assets directory.
struct LoggingFile {
  std::string id;  // one path component
  std::string sha1;
  std::optional<std::uint64_t> size;
  std::string url;
  friend bool operator==(const LoggingFile&, const LoggingFile&) = default;

  // assets_dir/log_configs/<id>; a refused id fails. Creates nothing.
  Result<std::filesystem::path> path_in(const std::filesystem::path& assets_dir) const;
};

struct LoggingConfig {
  std::string argument;  // a JVM option; "${path}" stands for the file's path
  LoggingFile file;
  std::optional<std::string> type;  // "log4j2-xml"
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// `logging`: per side; other sides and unknown keys are skipped.
struct Logging {
  std::optional<LoggingConfig> client;
  friend bool operator==(const Logging&, const Logging&) = default;
};

// True for a file name that stays in its folder (paths::is_single_component).
bool is_file_name(const std::string& name);

struct VersionMetadata {
  std::optional<Arguments> arguments;
  std::optional<AssetIndex> asset_index;
  std::optional<Downloads> downloads;
  std::string id;
  std::optional<JavaVersion> java_version;
  std::vector<Library> libraries;
  std::string main_class;
  std::optional<std::string> inherits_from;
  std::optional<std::string> minecraft_arguments;
  std::optional<Logging> logging;  // written only when present, after the nine members above
  friend bool operator==(const VersionMetadata&, const VersionMetadata&) = default;

  // Reads one document (text of a file or body of a reply).
  static Result<VersionMetadata> parse(std::string_view text);
  // The compact text: the nine keys up to `minecraftArguments` always, in
  // declaration order, then `logging` when present.
  std::string serialize() const;

  // The game and JVM argument lists in the modern form: a copy of
  // `arguments` when present; else `minecraftArguments` split at white space
  // with a copy of LEGACY_JVM_ARGS; else NoArguments.
  Result<Arguments> get_arguments() const;

  // Writes the compact text to versions_dir/<id>/<id>.json (directory
  // created, temporary file and rename), on the blocking pool.
  asio::awaitable<Result<void>> save(std::filesystem::path versions_dir, asio::any_io_executor blocking) const;
  // One GET of `url`, the body read as a document: the client's failure, the
  // status error of a reply of 400 to 599, or the reader's error.
  static asio::awaitable<Result<VersionMetadata>> fetch(http::Client& client, std::string url);
  // Reads versions_dir/<id>/<id>.json (its directory created first) on the
  // blocking pool: the I/O error, "stream did not contain valid UTF-8", or the
  // reader's error, each without context.
  static asio::awaitable<Result<VersionMetadata>> read_local(std::filesystem::path versions_dir, std::string id,
                                                             asio::any_io_executor blocking);

  // The stored file of `info` as a file to check: its address, its SHA-1 and
  // versions_dir/<id>/<id>.json, with that directory created.
  static Result<files::CheckEntry> get_check_entry(const version_manifest::MetadataInfo& info,
                                                   const std::filesystem::path& versions_dir);
  // Brings the stored file in line with info.sha1 and reads it: no request
  // when its SHA-1 is equal; otherwise one verified download (a body whose
  // SHA-1 differs is an error, the stored file then stays as it was). Errors
  // of the check, the download and the read are returned unchanged, and the
  // stored file is never read as a fall-back. Hashing, the download and the
  // read use `download.blocking`.
  static asio::awaitable<Result<VersionMetadata>> read_or_download(version_manifest::MetadataInfo info,
                                                                   std::filesystem::path versions_dir,
                                                                   adaptive_download::Options download);
};

// The file of version `id` below `versions_dir`: versions_dir/<id>/<id>.json,
// with its directory created. Fails for a refused id before creating anything.
Result<std::filesystem::path> metadata_path(const std::filesystem::path& versions_dir, std::string_view id);

}  // namespace shared::version::version_metadata

// ---- record descriptions ----
namespace shared {

template <>
struct json::Record<version::version_metadata::Os> {
  using T = version::version_metadata::Os;
  static constexpr std::string_view name = "Os";
  static constexpr auto fields = std::tuple{optional("name", &T::name), optional("arch", &T::arch)};
};

template <>
struct json::Record<version::version_metadata::Rule> {
  using T = version::version_metadata::Rule;
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields =
      std::tuple{required("action", &T::action), optional("os", &T::os), optional("features", &T::features)};
};

template <>
struct json::Record<version::version_metadata::Download> {
  using T = version::version_metadata::Download;
  static constexpr std::string_view name = "Download";
  static constexpr auto fields = std::tuple{required("sha1", &T::sha1), required("url", &T::url)};
};

template <>
struct json::Record<version::version_metadata::LibraryDownloads> {
  using T = version::version_metadata::LibraryDownloads;
  static constexpr std::string_view name = "LibraryDownloads";
  static constexpr auto fields = std::tuple{optional("artifact", &T::artifact), optional("classifiers", &T::classifiers)};
};

template <>
struct json::Record<version::version_metadata::Library> {
  using T = version::version_metadata::Library;
  static constexpr std::string_view name = "Library";
  static constexpr auto fields = std::tuple{required("name", &T::name), optional("downloads", &T::downloads),
                                            optional("rules", &T::rules),  optional("url", &T::url),
                                            optional("sha1", &T::sha1),    optional("natives", &T::natives),
                                            optional("checksums", &T::checksums).omit_none()};
};

template <>
struct json::Untagged<version::version_metadata::ArgumentValue> {
  static constexpr std::string_view name = "ArgumentValue";
};

template <>
struct json::Record<version::version_metadata::ComplexArgument> {
  using T = version::version_metadata::ComplexArgument;
  static constexpr std::string_view name = "ComplexArgument";
  static constexpr auto fields = std::tuple{required("value", &T::value), required("rules", &T::rules)};
};

template <>
struct json::Untagged<version::version_metadata::VariableArgument> {
  static constexpr std::string_view name = "VariableArgument";
};

template <>
struct json::Record<version::version_metadata::Arguments> {
  using T = version::version_metadata::Arguments;
  static constexpr std::string_view name = "Arguments";
  static constexpr auto fields = std::tuple{defaulted("game", &T::game), defaulted("jvm", &T::jvm)};
};

template <>
struct json::Record<version::version_metadata::AssetIndex> {
  using T = version::version_metadata::AssetIndex;
  static constexpr std::string_view name = "AssetIndex";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("sha1", &T::sha1), required("url", &T::url)};
};

template <>
struct json::Record<version::version_metadata::JavaVersion> {
  using T = version::version_metadata::JavaVersion;
  static constexpr std::string_view name = "JavaVersion";
  static constexpr auto fields = std::tuple{required("majorVersion", &T::major_version)};
};

template <>
struct json::Record<version::version_metadata::Downloads> {
  using T = version::version_metadata::Downloads;
  static constexpr std::string_view name = "Downloads";
  static constexpr auto fields = std::tuple{optional("client", &T::client)};
};

template <>
struct json::Record<version::version_metadata::LoggingFile> {
  using T = version::version_metadata::LoggingFile;
  static constexpr std::string_view name = "LoggingFile";
  static constexpr auto fields =
      std::tuple{required("id", &T::id).check(version::version_metadata::is_file_name, "a file name"),
                 required("sha1", &T::sha1), optional("size", &T::size), required("url", &T::url)};
};

template <>
struct json::Record<version::version_metadata::LoggingConfig> {
  using T = version::version_metadata::LoggingConfig;
  static constexpr std::string_view name = "LoggingConfig";
  static constexpr auto fields =
      std::tuple{required("argument", &T::argument), required("file", &T::file), optional("type", &T::type)};
};

template <>
struct json::Record<version::version_metadata::Logging> {
  using T = version::version_metadata::Logging;
  static constexpr std::string_view name = "Logging";
  static constexpr auto fields = std::tuple{optional("client", &T::client)};
};

template <>
struct json::Record<version::version_metadata::VersionMetadata> {
  using T = version::version_metadata::VersionMetadata;
  static constexpr std::string_view name = "VersionMetadata";
  static constexpr auto fields = std::tuple{
      optional("arguments", &T::arguments),
      optional("assetIndex", &T::asset_index),
      optional("downloads", &T::downloads),
      required("id", &T::id),
      optional("javaVersion", &T::java_version),
      required("libraries", &T::libraries),
      required("mainClass", &T::main_class),
      optional("inheritsFrom", &T::inherits_from),
      optional("minecraftArguments", &T::minecraft_arguments),
      optional("logging", &T::logging).omit_none(),
  };
};

}  // namespace shared
