// Self-update of the launcher: the check and the download.
//
// The update server publishes two files for each platform: the identifier of
// the current build (version_<platform>.txt) and that build's application
// bundle (brelvix_launcher_<platform>.tar.gz, a gzip tar whose top level is
// the directory update.app). A running build whose identifier differs
// downloads the archive; the swap of the new bundle for the running one and
// its start are `self_update/bundle.hpp`'s, which builds on this unit (this
// one uses nothing of it).
//
//   auto source = update::build_update_source(proxies, work_dir);
//   auto version = co_await update::fetch_new_version(source);          // Result<std::string>
//   auto package = co_await update::download_new_launcher(source, bar);  // Result<UpdatePackage>: a file
//
// The archive is code that will run, so it only comes from an HTTPS address
// (plain HTTP only on loopback, for test builds) and a body shorter than
// announced fails; a build with a signing key accepts only archives with a
// valid Ed25519 signature published beside them (<archive>.sig), which the
// swap checks. Nothing the server sends is held whole in memory: the version
// file is read up to VERSION_FILE_LIMIT bytes, the archive streams to a file
// in the update folder up to ARCHIVE_LIMIT bytes.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/client.hpp"
#include "lang.hpp"
#include "platform/process.hpp"
#include "progress.hpp"

namespace launcher::self_update {

using Bytes = shared::http::Bytes;
using ProgressBar = shared::progress::SharedProgressBar<::launcher::lang::LangMessage>;

// The platform in the names of the update files: a build only ever installs
// the bundle of its own platform.
#if defined(__APPLE__)
inline constexpr std::string_view PLATFORM = "macos";
#else
inline constexpr std::string_view PLATFORM = "linux";
#endif

// The folder in the update's working folder (`work_dir`) that receives the
// download and the unpacked bundle.
inline constexpr std::string_view UPDATE_DIR_NAME = "launcher_update";
// The identifier of a release that gave its place back (written by the swap,
// see bundle.hpp): that identifier is not installed again until another one
// is published.
inline constexpr std::string_view GIVEN_BACK_FILE_NAME = "launcher_given_back";
// How long the check and the download wait for data (the response head, or
// the next piece of the body) before they count the server as unreachable.
inline constexpr std::chrono::milliseconds RESPONSE_LIMIT{15000};
// The most the version file and the signature may take, whole: a server
// that trickles them counts as unreachable once it has passed.
inline constexpr std::chrono::milliseconds REQUEST_LIMIT{30000};
// The most the version file, the archive and its signature may hold.
inline constexpr std::uint64_t VERSION_FILE_LIMIT = 4096;
inline constexpr std::uint64_t ARCHIVE_LIMIT = std::uint64_t{1} << 30;
inline constexpr std::uint64_t SIGNATURE_LIMIT = 4096;

// ---- addresses ----

// The names and addresses of this build, made from its settings on first use.
// The archive's name: "brelvix_launcher_linux.tar.gz".
const std::string& LAUNCHER_FILE_NAME();
// The update base + "/version_linux.txt"; none when the build has no update base.
const std::optional<std::string>& VERSION_URL();
// The update base + "/" + LAUNCHER_FILE_NAME(); none when the build has no update base.
const std::optional<std::string>& UPDATE_URL();

// The same for a given data name and base (trailing slashes of the base dropped).
std::string launcher_file_name(std::string_view data_name);
std::optional<std::string> version_url(std::string_view base);
std::optional<std::string> update_url(std::string_view base, std::string_view file_name);
// The address of an archive's detached signature.
std::string signature_url(std::string_view archive_url);

// An address the update may come from: https://, or http:// to a loopback
// host (127.x.x.x, localhost, [::1]); no user name in it. Fails with
// `UpdateError::InsecureUrl`.
shared::Result<void> check_update_address(std::string_view url);

// ---- errors and outcomes ----

enum class UpdateError {
  AutoUpdateUrlNotSet,  // "Auto update URL not set"
  InsecureUrl,          // "Update address is neither HTTPS nor loopback"
  IncompleteDownload,   // "Update download is incomplete"
  InvalidPublicKey,     // "Update signing key is not valid"
  InvalidSignature,     // "Update signature is not valid"
  TooLarge,             // "Update file is larger than its limit"
};
std::string_view error_text(UpdateError error);

// The check's outcome, in this order.
enum class UpdateStatus {
  Checking,         // held by the window while the check runs; never sent
  NeedDownloading,  // the published identifier differs from the build's
  UpToDate,         // the published identifier is the build's
  CheckFailed,      // any failure other than an unreachable server (logged)
  NoConnection,     // the update server was not reachable
};

// What a download brings: the archive, a file in the update folder, and,
// when the build requires signed archives, its detached signature.
struct UpdatePackage {
  std::filesystem::path archive;
  std::optional<Bytes> signature;
  // The identifier the server published for it, which the signature must name.
  std::string version{};
};

// The download's outcome; `DownloadStatus::Downloaded` holds the package.
struct DownloadStatus {
  enum class Kind {
    Downloading,     // held by the window while the download runs; never sent
    Downloaded,      // the package is there
    DownloadFailed,  // any other failure (logged)
    NoConnection,    // the update server was not reachable
    ReadOnly,        // an operating-system refusal of the read-only kind (see is_read_only_error)
  };
  using enum Kind;

  Kind kind = Downloading;
  std::optional<UpdatePackage> package;  // with Downloaded only

  DownloadStatus(Kind k = Downloading) : kind(k) {}
  static DownloadStatus downloaded(UpdatePackage package);
};

// Whether the cause of `error` (beneath its context texts) is an
// operating-system error of the permission kind (EPERM, EACCES) or EXDEV
// (a rename across file systems, as from a disk image). EROFS is not.
bool is_read_only_error(const shared::Error& error);

// ---- the working folder ----

// The bundle directory of a running executable <name>.app/Contents/MacOS/<file>;
// none when it does not lie in such a bundle.
std::optional<std::filesystem::path> bundle_dir_of(const std::filesystem::path& executable);

// The folder an install's update works in (the downloaded archive, the
// unpacked bundle, the kept one and the records): beside the bundle the
// running `executable` lies in, so that all three bundles are on one file
// system, "<bundle's folder>/.<bundle name>.update"; made when first used.
// A program outside a bundle works in `temp_dir()`.
shared::Result<std::filesystem::path> work_dir(const std::filesystem::path& executable,
                                               const std::function<shared::Result<std::filesystem::path>()>& temp_dir);

// The lock an update holds on its working folder (made when missing) while
// it downloads into it, swaps from it or puts a kept bundle back, so that
// two launchers of one install (on two data folders) never use its files at
// once. Fails, saying so, while another one holds it.
shared::Result<shared::platform::DirectoryLock> lock_work_dir(const std::filesystem::path& work_dir);

// What a record file of the update that names a release holds (the release
// being installed, the one that gave its place back, the one that started):
// the identifier as its only text, written whole by every build (earlier
// builds wrote it without a line break, or wrote a start mark empty).
struct ReleaseRecord {
  enum class State {
    Missing,     // no such file
    Empty,       // a file with no identifier in it
    Unreadable,  // something there that cannot be read (a folder, a link, an I/O error, too long)
    Named,       // `release` holds the identifier
  };
  State state = State::Missing;
  std::string release{};

  bool named() const { return state == State::Named; }
};
// The record at `path`: its text up to VERSION_FILE_LIMIT bytes, white space
// at either end dropped; a link there is not followed (it is unreadable).
ReleaseRecord read_release_record(const std::filesystem::path& path);

// ---- the check and the download ----

// Where the update comes from and how long to wait for it.
struct UpdateSource {
  std::optional<std::string> version_url;  // none: every check fails
  std::optional<std::string> update_url;   // none: every download fails
  bool signed_archives = false;            // also fetch <archive>.sig
  shared::http::ProxySettings proxies{};
  std::chrono::milliseconds response_limit = RESPONSE_LIMIT;
  // The whole-request limit of the version file and the signature.
  std::chrono::milliseconds request_limit = REQUEST_LIMIT;
  // The update's working folder (`work_dir`): the archive goes to its
  // launcher_update folder (the place the swap unpacks it into).
  std::function<shared::Result<std::filesystem::path>()> temp_dir{};
  std::uint64_t archive_limit = ARCHIVE_LIMIT;
};

// The build's source: VERSION_URL(), UPDATE_URL(), signatures when the
// build has a signing key, and the archive below `temp_dir`.
UpdateSource build_update_source(shared::http::ProxySettings proxies,
                                 std::function<shared::Result<std::filesystem::path>()> temp_dir);

// The published version identifier, decoded as UTF-8 (invalid sequences
// become U+FFFD) with white space trimmed at both ends. Fails with
// `UpdateError::AutoUpdateUrlNotSet` without an address, with the client's
// error for a transport failure or a status of 400 or more, and as an
// unreachable server (a connect failure and a time-out) when no data comes
// for `response_limit` or the whole file has not come within
// `request_limit`, and with `UpdateError::TooLarge` for a body of more than
// VERSION_FILE_LIMIT bytes.
asio::awaitable<shared::Result<std::string>> fetch_new_version(UpdateSource source);

// The archive (and its signature when asked for), reported to `progress`:
// `set_length` with the announced length (0 when none), `set_message`
// (`DownloadingUpdate`), `inc` per received piece, `finish` at the end. The
// archive streams to `temp_dir`/launcher_update/LAUNCHER_FILE_NAME(). A
// failure while reading removes what came and does not call `finish`; a
// body shorter than its announced length fails with `IncompleteDownload`,
// one longer than `archive_limit` (announced or counted) with `TooLarge`.
// The archive has no limit for the whole (it may be large), only the HTTP
// layer's stall limit of `response_limit`; the signature has
// `request_limit` as the version file has, and SIGNATURE_LIMIT bytes.
asio::awaitable<shared::Result<UpdatePackage>> download_new_launcher(UpdateSource source, ProgressBar progress);

// The work of the check task: `UpToDate` when the published identifier is
// `build_version` byte for byte, else `NeedDownloading`; an unreachable
// server gives `NoConnection` (not logged), any other failure `CheckFailed`
// (logged). A copy that was just updated (`just_updated`) asks nothing and
// counts as up to date (logged), so its start is quick and a publishing
// slip cannot loop.
// A published identifier that is the one in `temp_dir`/GIVEN_BACK_FILE_NAME
// (a release that gave its place back) counts as up to date too (logged);
// any other identifier removes that record. The published identifier is
// left in `published` when given.
asio::awaitable<UpdateStatus> check_for_update(UpdateSource source, std::string build_version, bool just_updated,
                                               std::shared_ptr<std::string> published = nullptr);

// The work of the download task: `Downloaded` with the package, `ReadOnly`
// or `NoConnection` (not logged), else `DownloadFailed` (logged).
// (The tasks turn an exception out of these into `CheckFailed` and
// `DownloadFailed`, so each sends exactly one status.)
// The package carries `version`, the identifier the check saw published.
asio::awaitable<DownloadStatus> download_update(UpdateSource source, ProgressBar progress, std::string version = {});

// The path in double quotes with quotes, backslashes and control characters
// escaped, and bytes that are not UTF-8 as \xNN: "/tmp/x \"y\"".
std::string quoted_path(const std::filesystem::path& path);

}  // namespace launcher::self_update
