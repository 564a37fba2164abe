// Self-update of the launcher: the swap of the running bundle for a
// downloaded one, the start of the new copy, its marks, and the restore of a
// kept bundle after an update that did not finish.
//
// The installed layout has the application bundle's shape on every platform,
// <name>.app/Contents/MacOS/<executable>, so a program started from anywhere
// else (the build tree) cannot replace itself.
//
//   update::replace_launcher(std::move(*package), update::default_replace_options(...));  // ends the program
//
// The update's records live in its working folder (`work_dir`), each written
// whole and on disk before it counts (its bytes synced, renamed into place,
// the folder synced), and each naming the release it belongs to:
//   INSTALLING_FILE_NAME  the release a swap puts in place, until it has started;
//   STARTED_FILE_NAME     the mark of a copy started by an update that reached
//                         its main window: the identifier of its own build;
//   GIVEN_BACK_FILE_NAME  a release that did not start and gave its place back.
// The updater names that folder to the copy it starts (WORK_DIR_VARIABLE);
// a copy started by an updater that names none (an earlier build) marks its
// start where such updaters wait for it (`start_marks_dir`).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "self_update/update.hpp"

namespace launcher::self_update {

// The directory at the archive's top level that holds the new bundle.
inline constexpr std::string_view ARCHIVE_BUNDLE = "update.app";
// The old bundle, until the new one has started (in the working folder).
inline constexpr std::string_view BACKUP_DIR_NAME = "launcher_backup";
// Set to "1" in the environment of the copy started after an update: that
// copy does not check for updates in its start, and once its start-up has
// reached the main window it marks that it has started and removes the
// backup of the bundle it replaced.
inline constexpr std::string_view JUST_UPDATED_VARIABLE = "BRELVIX_JUST_UPDATED";
// The working folder of the update that started the copy, given to it beside
// JUST_UPDATED_VARIABLE: the copy writes its mark and removes the backup there.
inline constexpr std::string_view WORK_DIR_VARIABLE = "BRELVIX_UPDATE_WORK_DIR";
// Made by the copy started after an update once its start-up has reached the
// main window (`finish_start`). The old copy waits for it, at most
// START_LIMIT: a new copy that ends first, or is still silent then, has not
// started, and the old bundle goes back.
inline constexpr std::string_view STARTED_FILE_NAME = "launcher_started";
// The identifier of the release a swap put in place, until its program has
// started (written before the swap). A release that gives its place back has
// it moved to GIVEN_BACK_FILE_NAME.
inline constexpr std::string_view INSTALLING_FILE_NAME = "launcher_installing";
// The claim's descriptors handed to the copy the update starts ("3,4"):
// it adopts them, so no other launcher gets in between.
inline constexpr std::string_view CLAIM_FDS_VARIABLE = "BRELVIX_CLAIM_FDS";
inline constexpr std::chrono::milliseconds START_LIMIT{60000};

// What the replacement needs of the system; every field is filled by
// `default_replace_options`, tests swap single ones.
struct ReplaceOptions {
  // The running executable's path.
  std::function<shared::Result<std::filesystem::path>()> current_executable;
  // The update's working folder (`work_dir`).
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
// the new copy started with `JUST_UPDATED_VARIABLE` set, the working folder
// named in `WORK_DIR_VARIABLE`, the claim's descriptors as 3, 4, ... (named
// in `CLAIM_FDS_VARIABLE`) and the standard streams and the rest of the
// environment inherited, after the mark of an earlier start is removed from
// the disk (failing when it ends before it has marked that it started, or
// has not marked it within `start_limit`, when it is killed), and an
// immediate exit.
ReplaceOptions default_replace_options(std::function<shared::Result<std::filesystem::path>()> temp_dir,
                                       std::vector<std::string> args, std::string public_key,
                                       std::chrono::milliseconds start_limit = START_LIMIT);

// Swaps the running bundle for the package's update.app and starts it:
//  1. the running executable; 2. its MacOS, Contents and bundle directories;
//  3. the bundle's name must end in ".app"; 4.-6. the archive file mapped
//  into memory, launcher_update below the working folder (emptied; the
//  mapping stays valid when the archive was there); 7. the signature (with
//  a key; it must sign `release_signed_data` of the package's identifier)
//  and the unpacking into launcher_update, which must then hold
//  update.app/Contents/MacOS/<executable>; 8. an old launcher_backup
//  removed, the identifier recorded (INSTALLING_FILE_NAME) and the mark of
//  an earlier start removed, both on disk; 9.-10. the two bundles change
//  places in one step (`exchange`), the old one then moved to
//  launcher_backup, so the bundle's path always holds a whole bundle; where
//  the system cannot swap, the new bundle is first moved beside the old
//  one, which then moves to the backup and the new one into its place (a
//  failure puts the old one back); 11.-12. the claim handed over and the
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

// The folder in which a copy started by an update (`JUST_UPDATED_VARIABLE`)
// marks its start and removes the bundle it replaced: the one its updater
// named (`named`, an absolute path). An updater that names none is an
// earlier build, which waits where its build put the update's records:
// beside the bundle (`own_work_dir`) when the release it installs is
// recorded there as this build (`release`), else in the launcher's
// temporary directory (`temp_dir()`), where the builds before kept them.
shared::Result<std::filesystem::path> start_marks_dir(
    const std::optional<std::string>& named, const shared::Result<std::filesystem::path>& own_work_dir,
    std::string_view release, const std::function<shared::Result<std::filesystem::path>()>& temp_dir);

// The step of a copy started by an update once its start-up has reached the
// main window, or has ended through the update window's controls: the mark
// that it has started, holding `release` (this build's identifier), is made
// in `dir` (made when missing) and on disk first (a failure to make it is
// the error, and the backup stays, so the old bundle can still come back),
// then the release record goes and the previous bundle kept in
// `dir`/launcher_backup is removed (logged; a failure to remove is logged too).
shared::Result<void> finish_start(const std::filesystem::path& dir, std::string_view release);

// The previous bundle kept in `dir`/launcher_backup is removed (logged).
// False when there was none.
shared::Result<bool> remove_backup(const std::filesystem::path& dir);

// The first step of a start that was not made by an update (or that took
// the claim over from a copy that never reached its window): a whole backup
// left without a mark that the release being installed finished its start
// means an update whose new program did not start (with the old program
// that waited for it gone too). The old bundle is swapped back in (the
// running one goes to launcher_update/update.app, its identifier recorded
// as given back), started with `options.relaunch` and the program ends
// (`exit_program`). A backup beside such a mark, and an empty or half-made
// one (no program to start in it), is only removed.
// A mark counts only for the release INSTALLING_FILE_NAME names: one that
// names another release (an earlier update's) never does, one without an
// identifier (an earlier build's) only when the release is not this build
// (which would have named itself); with no release recorded, a mark is the
// last update's and counts. A release record that is empty or cannot be read
// says nothing: the kept bundle is restored as the old one.
// False when no bundle was put back.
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

}  // namespace launcher::self_update
