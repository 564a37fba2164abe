// Installing a Java runtime of a given major version: a query to the Java
// package metadata service and one for the chosen package's detail record,
// the archive streamed to disk with progress, checked, unpacked below the
// Java directory and moved to <java dir>/<version>, then probed.
//
//   auto settings = DownloadSettings{.metadata_url = build_config::java_metadata_url,
//                                    .proxies = proxies, .temp_root = fs::temp_directory_path()};
//   auto installation = co_await download_java(context, settings, "17", java_dir, bar);
//
// Archive types are tried in order ("tar.gz", then "zip"); the next type is
// tried only when the service lists no package of the one before. Every other
// failure ends the download at once with its error. Each download writes its
// archive to a file of its own in the download directory (<temp root>/
// temp_java_download, private to the user), removed when the download ends.
//
// A runtime at <java dir>/<version> that passes the version check is used as
// it is and never replaced (a running game or installer may be using it): a
// download looks there first, and again once its archive has arrived, each
// time holding that version's lock (<java dir>/.<version>.lock), which
// downloads of one version (in this process or another) take in turns. The
// archive is unpacked into a folder of the download's own inside the Java
// directory (<java dir>/.<version>.unpack.XXXXXX, removed afterwards) and the
// runtime renamed from there to <java dir>/<version>, after whatever was at
// that path has been removed (a link as a link, never what it points to).
//
// Safety: an HTTP error status is a failure; the package's detail record
// (<metadata url><package_uuid>) must give the archive's SHA-256
// ("sha256_hash"), and the archive must match it, and its "size" when given,
// before anything is removed or unpacked; unpacking never writes outside the
// Java directory (absolute names, ".." components and writes through symbolic
// links are refused), keeps only directories, regular files and symbolic
// links, with at most the permission bits 0777, refuses sparse files and
// writes at most 2 GiB from one archive (a runtime is a few hundred MiB).
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http/client.hpp"
#include "java/java.hpp"
#include "platform/system.hpp"
#include "progress.hpp"

namespace shared::java {

enum class JavaDownloadError {
  UnsupportedArchitecture,
  UnsupportedOS,
  NoJavaVersionsAvailable,
  InvalidDownloadedJava,
  NoVersionsArray,
  NoDownloadURL,
  NoFileNameInURL,
  NoFileExtensionInURL,
  ArchiveDigestMismatch,  // the archive's SHA-256 differs from the one the service gave
  ArchiveSizeMismatch,    // the archive's length differs from the one the service gave
  NoArchiveDigest,        // the package's detail record names no SHA-256
  NoPackageId,            // the listed package has no usable "package_uuid"
};
std::string_view error_text(JavaDownloadError e);

inline constexpr std::array<std::string_view, 2> ARCHIVE_TYPES{"tar.gz", "zip"};
inline constexpr std::string_view TEMP_DIR_NAME = "temp_java_download";

// "java_version=V&os=..&arch=..&archive_type=T&java_package_type=jre&javafx_bundled=false&latest=true&release_status=ga"
// with the service's names of the platform ("linux"/"macos"/"windows",
// "x64"/"aarch64"); UnsupportedOS or UnsupportedArchitecture otherwise.
Result<std::string> get_java_download_params(std::string_view version, std::string_view archive_type,
                                             std::string_view os_name = platform::os_name,
                                             std::string_view arch = platform::os_arch);

// <temp_root>/temp_java_download, made a directory private to this user
// (platform::ensure_private_dir): something else at that path is refused.
Result<std::filesystem::path> get_temp_dir(const std::filesystem::path& temp_root);

struct DownloadSettings {
  // The packages address: the list's query string follows a "?", a
  // package's detail record is this address followed by its id.
  std::string metadata_url;
  http::ProxySettings proxies{};
  // The list and the detail record are small requests, the archive a large download.
  http::RequestLimits limits{};
  std::filesystem::path temp_root;  // where the download directory is made (the system's temporary directory)
  std::string os_name{platform::os_name};
  std::string arch{platform::os_arch};
};

// The progress calls of one download: `set_length` once with the byte count
// (0 when the client does not know the exact length it delivers), `inc` per
// piece written, `finish` at the end of the body.
struct DownloadProgress {
  std::function<void(std::uint64_t)> set_length;
  std::function<void(std::uint64_t)> inc;
  std::function<void()> finish;
};

asio::awaitable<Result<JavaInstallation>> download_java(Context context, DownloadSettings settings,
                                                        std::string version, std::filesystem::path java_dir,
                                                        DownloadProgress progress);

// The same, reporting to a progress bar of any message type (never touching
// its message or unit).
template <class M>
asio::awaitable<Result<JavaInstallation>> download_java(Context context, DownloadSettings settings,
                                                        std::string version, std::filesystem::path java_dir,
                                                        progress::SharedProgressBar<M> bar) {
  DownloadProgress progress;
  progress.set_length = [bar](std::uint64_t n) { bar->set_length(n); };
  progress.inc = [bar](std::uint64_t n) { bar->inc(n); };
  progress.finish = [bar] { bar->finish(); };
  return download_java(std::move(context), std::move(settings), std::move(version), std::move(java_dir),
                       std::move(progress));
}

// Unpacks `archive` ("tar.gz" or "zip") below `dir` (see the safety rules
// above). Blocking.
Result<void> unpack_archive(const std::filesystem::path& archive, std::string_view archive_type,
                            const std::filesystem::path& dir);

// The unpacked directory's name for `url`: the last segment of its path
// without "." + archive type (NoFileNameInURL, NoFileExtensionInURL, or the
// URL parser's error).
Result<std::string> unpacked_dir_name(std::string_view url, std::string_view archive_type);

// Removes the unpack folders killed downloads left in `java_dir`
// (.<version>.unpack.XXXXXX) whose version lock nobody holds at this moment
// (taken for the removal): the launcher start's share of what a download of
// a version removes itself. Blocking; failures are logged.
void remove_unpack_leftovers(const std::filesystem::path& java_dir);

// Removes the archives killed downloads of any version left in the download
// directory (<temp root>/temp_java_download) that no running download, in
// any process, holds: at the launcher's start, so that none waits there
// for a download of its own version. Blocking; removals are logged.
void remove_archive_leftovers(const std::filesystem::path& download_dir);

}  // namespace shared::java
