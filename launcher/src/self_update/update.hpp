// Self-update of the launcher.
//
// The update server publishes two files for each platform: the identifier of
// the current build (version_<platform>.txt) and that build's application
// bundle (brelvix_launcher_<platform>.tar.gz, a gzip tar whose top level is
// the directory update.app). A running build whose identifier differs
// downloads the archive, swaps the new bundle in for its own and starts it.
//
// The installed layout has the application bundle's shape on every platform,
// <name>.app/Contents/MacOS/<executable>, so a program started from anywhere
// else (the build tree) cannot replace itself.
//
//   auto source = update::build_update_source(proxies);
//   auto version = co_await update::fetch_new_version(source);          // Result<std::string>
//   auto package = co_await update::download_new_launcher(source, bar);  // Result<UpdatePackage>: a file
//   update::replace_launcher(std::move(*package), update::default_replace_options(...));  // ends the program
//
// The archive is code that will run, so it only comes from an HTTPS address
// (plain HTTP only on loopback, for test builds), a body shorter than
// announced or damaged gzip or tar data fails, unpacking never writes outside
// its folder, and a build with a signing key accepts only archives with a
// valid Ed25519 signature published beside them (<archive>.sig). Nothing the
// server sends is held whole in memory: the version file is read up to
// VERSION_FILE_LIMIT bytes, the archive streams to a file in the update
// folder up to ARCHIVE_LIMIT bytes.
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

// The directory at the archive's top level that holds the new bundle.
inline constexpr std::string_view ARCHIVE_BUNDLE = "update.app";
// Working folders below the launcher's temporary directory.
inline constexpr std::string_view UPDATE_DIR_NAME = "launcher_update";
inline constexpr std::string_view BACKUP_DIR_NAME = "launcher_backup";  // the old bundle, until the new one runs
// Set to "1" in the environment of the copy started after an update: that
// copy does not check for updates in its start, and once its start-up has
// reached the main window it removes the backup of the bundle it replaced
// and marks that it has started.
inline constexpr std::string_view JUST_UPDATED_VARIABLE = "BRELVIX_JUST_UPDATED";
// Made by the copy started after an update once its start-up has reached the
// main window (`finish_start`), in the launcher's temporary directory. The old
// copy waits for it, at most START_LIMIT: a new copy that ends first, or is
// still silent then, has not started, and the old bundle goes back.
inline constexpr std::string_view STARTED_FILE_NAME = "launcher_started";
// The identifier of the release a swap put in place, until its program has
// started (written before the swap, in the temporary directory). A release
// that gives its place back has it moved to GIVEN_BACK_FILE_NAME: that
// identifier is not installed again until another one is published.
inline constexpr std::string_view INSTALLING_FILE_NAME = "launcher_installing";
inline constexpr std::string_view GIVEN_BACK_FILE_NAME = "launcher_given_back";
// The claim's descriptors handed to the copy the update starts ("3,4"):
// it adopts them, so no other launcher gets in between.
inline constexpr std::string_view CLAIM_FDS_VARIABLE = "BRELVIX_CLAIM_FDS";
inline constexpr std::chrono::milliseconds START_LIMIT{60000};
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

// The lock an update holds on its working folder (made when missing) while
// it downloads into it, swaps from it or puts a kept bundle back, so that
// two launchers of one install (on two data folders) never use its files at
// once. Fails, saying so, while another one holds it.
shared::Result<shared::platform::DirectoryLock> lock_work_dir(const std::filesystem::path& work_dir);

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
  // The launcher's temporary directory: the archive goes to its
  // launcher_update folder (the place the replacement unpacks it into).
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

// ---- the replacement ----

// The folder an install's update works in (the downloaded archive, the
// unpacked bundle, the kept one and the records): beside the bundle the
// running `executable` lies in, so that all three bundles are on one file
// system, "<bundle's folder>/.<bundle name>.update"; made when first used.
// A program outside a bundle works in `temp_dir()`.
shared::Result<std::filesystem::path> work_dir(const std::filesystem::path& executable,
                                               const std::function<shared::Result<std::filesystem::path>()>& temp_dir);

// What the replacement needs of the system; every field is filled by
// `default_replace_options`, tests swap single ones.
struct ReplaceOptions {
  // The running executable's path.
  std::function<shared::Result<std::filesystem::path>()> current_executable;
  // The launcher's temporary directory (utils::get_temp_dir).
  std::function<shared::Result<std::filesystem::path>()> temp_dir;
  // Ed25519 key (PEM or 64 hex digits) the archive must be signed with; empty: none.
  std::string public_key;
  // Moves a file or directory (std::filesystem::rename).
  std::function<shared::Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Swaps two paths in one step (shared::platform::exchange_paths).
  std::function<shared::Result<void>(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  // Starts the new executable with the arguments, handing it the claim's
  // descriptors, and waits until it has started.
  std::function<shared::Result<void>(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                     const std::vector<int>& claim_fds)>
      relaunch;
  // The arguments this process was started with, without the program name.
  std::vector<std::string> args;
  // This build's version identifier: a start that finds it recorded as the
  // release being installed (INSTALLING_FILE_NAME) knows it runs the new,
  // unproven bundle and the kept one is the old; any other build knows the
  // kept one is that release. Empty: not known, the kept one counts as the old.
  std::string running_version;
  // Ends the program with status 0.
  std::function<void()> exit_program;
  // The claim on the data folder that keeps a second launcher out passes to
  // the copy started next without a gap: right before it is started, this
  // program stops answering and gives the descriptors the copy adopts;
  // `resume_claim` answers again when no copy took over. By default nothing.
  std::function<std::vector<int>()> hand_over_claim = [] { return std::vector<int>{}; };
  std::function<void()> resume_claim = [] {};
};

// The real system: /proc/self/exe, `temp_dir`, renames and swaps on disk,
// the new copy started with `JUST_UPDATED_VARIABLE` set, the claim's
// descriptors as 3, 4, ... (named in `CLAIM_FDS_VARIABLE`) and the standard
// streams and the rest of the environment inherited (failing when it ends
// before it has marked that it started, or has not marked it within
// `start_limit`, when it is killed), and an immediate exit.
ReplaceOptions default_replace_options(std::function<shared::Result<std::filesystem::path>()> temp_dir,
                                       std::vector<std::string> args, std::string public_key,
                                       std::chrono::milliseconds start_limit = START_LIMIT);

// Swaps the running bundle for the package's update.app and starts it:
//  1. the running executable; 2. its MacOS, Contents and bundle directories;
//  3. the bundle's name must end in ".app"; 4.-6. the archive file mapped
//  into memory, launcher_update below the temporary directory (emptied; the
//  mapping stays valid when the archive was there); 7. the signature (with
//  a key; it must sign `release_signed_data` of the package's identifier)
//  and the unpacking into launcher_update, which must then hold
//  update.app/Contents/MacOS/<executable>; 8. an old launcher_backup
//  removed, the identifier recorded (INSTALLING_FILE_NAME); 9.-10. the two
//  bundles change places in one step (`exchange`), the old one then moved
//  to launcher_backup, so the bundle's path always holds a whole bundle;
//  where the system cannot swap, the new bundle is first moved beside the
//  old one, which then moves to the backup and the new one into its place
//  (a failure puts the old one back); 11.-12. the claim handed over and the
//  new executable started with `args`, the backup kept until it has started
//  (when it does not start, the error is logged, the old bundle swapped
//  back from the backup, the new one moved to launcher_update, its
//  identifier recorded as given back and the old one started instead; with
//  no whole backup to put back, the new bundle stays and the error is
//  returned); 13. `exit_program`.
// The first failing step ends it with its error. Returns only on failure, or
// when `exit_program` returns (tests).
shared::Result<void> replace_launcher(UpdatePackage package, const ReplaceOptions& options);

// What the signature of a release signs: its identifier and the SHA-256 of
// its archive, as the text "<identifier>\n<64 hex digits>\n".
shared::http::Bytes release_signed_data(std::string_view identifier, std::span<const unsigned char> archive);

// The step of a copy started by an update once its start-up has reached the
// main window, or has ended through the update window's controls: the mark
// that it has started is made first (a failure to make it is the error, and
// the backup stays, so the old bundle can still come back), then the
// previous bundle kept in `temp_dir`/launcher_backup is removed (logged; a
// failure to remove is logged too).
shared::Result<void> finish_start(const std::filesystem::path& temp_dir);

// The text of a record file of the update (INSTALLING_FILE_NAME,
// GIVEN_BACK_FILE_NAME: at most VERSION_FILE_LIMIT bytes); none when it is
// missing or cannot be read.
std::optional<std::string> read_record(const std::filesystem::path& path);

// The previous bundle kept in `temp_dir`/launcher_backup is removed (logged).
// False when there was none.
shared::Result<bool> remove_backup(const std::filesystem::path& temp_dir);

// The first step of a start that was not made by an update (or that took
// the claim over from a copy that never reached its window): a whole backup
// left with no mark that the new copy finished its start means an update
// whose new program did not start (with the old program that waited for it
// gone too). The old bundle is swapped back in (the running one goes to
// launcher_update/update.app, its identifier recorded as given back),
// started with `options.relaunch` and the program ends (`exit_program`).
// A backup beside the mark, and an empty or half-made one (no program to
// start in it), is only removed. False when no bundle was put back.
shared::Result<bool> restore_unfinished_update(const ReplaceOptions& options);

// Checks `signature` (64 bytes, as `openssl pkeyutl -sign -rawin` writes it)
// of `data` against `public_key` (PEM, or the 32-byte key as hex).
shared::Result<void> verify_signature(std::span<const unsigned char> data, std::span<const unsigned char> signature,
                                      std::string_view public_key);

// Unpacks a gzip tar into the existing directory `dir` (shared::archive::
// extract, at most 4 GiB): the gzip checksums and lengths are checked, only
// directories, regular files and symbolic links are created, their read,
// write and execute bits applied (folders keep the owner's), an entry naming
// `dir` itself is skipped, and sparse files and entries with absolute paths,
// ".." components or a path through a symbolic link are refused, failing the
// whole unpacking.
shared::Result<void> unpack_archive(std::span<const unsigned char> archive, const std::filesystem::path& dir);

// The path in double quotes with quotes, backslashes and control characters
// escaped, and bytes that are not UTF-8 as \xNN: "/tmp/x \"y\"".
std::string quoted_path(const std::filesystem::path& path);

}  // namespace launcher::self_update
