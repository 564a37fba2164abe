// The Forge and NeoForge installer: the loader, the module's errors, where a
// build's installer jar lies on its maven repository, and the installer run
// in a loader work directory.
//
// Work directory (one per loader build):
//   forge.lock               empty; written after a complete install, which later runs take as it is
//   launcher_profiles.json   {"profiles":{}} before the installer runs; the installer adds its profile
//   <installer jar>          the downloaded installer, left in place
//   versions/, libraries/    the installer's output, taken over by the generator
// While an installer runs the directory is locked (flock): a second install
// in the same directory fails at once instead of running beside it. The
// installer inherits the lock's descriptor, so the lock lasts while either
// the launcher or the installer lives (a launcher that ends abruptly leaves
// the directory locked until its installer has ended too).
//
// Installer address: <base>/net/minecraftforge/forge/<mc>-<v>/forge-<mc>-<v>-installer.jar
// on the Forge maven repository, <base>/releases/net/neoforged/neoforge/<v>/neoforge-<v>-installer.jar
// on the NeoForge one; the repository publishes the jar's SHA-1 beside it
// (the same address with ".sha1").
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http/client.hpp"
#include "java/download.hpp"
#include "java/java.hpp"
#include "json/json.hpp"
#include "progress.hpp"
#include "version/version_metadata.hpp"

namespace shared::loader_generator::forge {

enum class Loader { Forge, NeoForge };
// "Forge" / "Neoforge" (log lines).
std::string_view display_text(Loader loader);
// "forge" / "neoforge" (file and directory names).
std::string_view debug_text(Loader loader);

enum class ForgeError {
  ForgeVersionNotFound,  // carries the version and the game version in its text
  NoForgeProfiles,
  ForgeBuildTooOld,      // carries the build in its text
  InstallerNotFound,     // the repository has no installer (or no digest) for the build; names it
};
std::string_view error_text(ForgeError e);
// "Forge version <version> not found for minecraft <game version>" (for NeoForge too).
Error forge_version_not_found(std::string_view version, std::string_view game_version);
// "Forge <installer version text> is too old for this launcher".
Error forge_build_too_old(std::string_view installer_version);
// "No installer is published for <Loader> <installer version text>: <the
// repository's answer>".
Error installer_not_found(Loader loader, std::string_view installer_version, const Error& answer);

// Whether an installer's install_profile.json describes a version document
// that can never be played here: the old installers carry the document they
// write as `versionInfo`, and the oldest write one that stands alone (no
// `inheritsFrom`) without the `assetIndex` or `downloads` a game of its own
// needs. A profile of today's shape (its document an entry of its own, which
// inherits) or one that does not read says nothing against the build.
bool profile_writes_standalone_document(std::string_view install_profile);

// Forge: "<game version>-<loader version>"; NeoForge: the loader version.
std::string installer_version_text(Loader loader, std::string_view game_version, std::string_view loader_version);
// "<debug text>-<installer version text>-installer.jar".
std::string installer_file_name(Loader loader, std::string_view installer_version);
// The jar's address below the repository's base address (trailing "/" ignored).
std::string installer_url(Loader loader, std::string_view repository_base, std::string_view installer_version);

// Downloads the installer jar into `work_dir` under its file name and
// returns that path. The jar is code that will run: it is checked against the
// ".sha1" file the repository publishes beside it, and a missing or different
// digest fails before anything is written. Failures are the HTTP client's
// (status 400 to 599 included) or the operating system's errors; a digest
// mismatch is a text error naming both digests.
asio::awaitable<Result<std::filesystem::path>> download_forge_installer(Loader loader, std::string installer_version,
                                                                        std::filesystem::path work_dir,
                                                                        std::string repository_base,
                                                                        asio::any_io_executor blocking,
                                                                        http::ProxySettings proxies = {},
                                                                        http::RequestLimits limits = {});

// The records of launcher_profiles.json the installer leaves (other members skipped).
struct ProfileInfo {
  std::string last_version_id;
};
struct LauncherProfiles {
  std::map<std::string, ProfileInfo> profiles;
};

// The exact content written before the installer runs.
inline constexpr std::string_view EMPTY_LAUNCHER_PROFILES = R"({"profiles":{}})";
// What an installer too old for "--installClient" says on its standard error.
inline constexpr std::string_view INSTALL_CLIENT_UNKNOWN = "'installClient' is not a recognized option";

// What an install needs from its caller.
struct InstallEnv {
  std::string forge_maven_url;     // base of the Forge maven repository
  std::string neoforge_maven_url;  // base of the NeoForge maven repository
  asio::any_io_executor blocking;
  http::ProxySettings proxies;
  http::RequestLimits limits;  // of the installer's digest and jar
  java::Context java;                  // the search for an installed runtime
  java::DownloadSettings java_download;  // the runtime download when none is found
};

// Installs a loader build in `work_dir` and returns the installed version id
// (the `lastVersionId` of the profile the installer added). With forge.lock
// present only launcher_profiles.json is read: no Java lookup, no request,
// no installer run. Otherwise: the installer downloaded and checked
// (InstallerNotFound when the repository answers 404 or 410 for it or its
// digest; ForgeBuildTooOld when its install profile says it writes a
// standalone document), both before any Java is looked for and before
// anything else is written; then a Java runtime of the game version's
// `javaVersion` (8 when it names none) found below or downloaded into
// `java_dir`, the versions/<game version> folder and the empty profile map
// written, the installer run, the profile read and forge.lock written.
// Other errors are returned unchanged; NoForgeProfiles when the installer
// added no profile. The id must be a
// valid file name (generator.hpp `check_name`), since it names files below
// the launcher directory.
asio::awaitable<Result<std::string>> install_forge(std::filesystem::path work_dir, std::filesystem::path java_dir,
                                                   std::string loader_version,
                                                   progress::SharedProgressBar<std::string> progress,
                                                   version::version_metadata::VersionMetadata game_version,
                                                   Loader loader, InstallEnv env);

// Runs `java -jar <installer> --installClient .` in `work_dir` (all three
// paths made absolute), the output captured. An installer whose standard
// error says INSTALL_CLIENT_UNKNOWN is run once more with "-jar <installer>"
// alone. A failed run is an error whose text is the run's standard error
// ("Command failed: " before it for the retry). Cancelling the awaiting task
// kills the installer and reaps it.
asio::awaitable<Result<void>> run_forge_command(std::filesystem::path java, std::filesystem::path installer,
                                                std::filesystem::path work_dir);

// The path made absolute and canonical (it must exist), as UTF-8 text with
// invalid bytes replaced; the operating system's error otherwise.
Result<std::string> to_abs_path_str(const std::filesystem::path& path);

}  // namespace shared::loader_generator::forge

namespace shared {

template <>
struct json::Record<loader_generator::forge::ProfileInfo> {
  using T = loader_generator::forge::ProfileInfo;
  static constexpr std::string_view name = "ProfileInfo";
  static constexpr auto fields = std::tuple{required("lastVersionId", &T::last_version_id)};
};

template <>
struct json::Record<loader_generator::forge::LauncherProfiles> {
  using T = loader_generator::forge::LauncherProfiles;
  static constexpr std::string_view name = "LauncherProfiles";
  static constexpr auto fields = std::tuple{required("profiles", &T::profiles)};
};

}  // namespace shared
