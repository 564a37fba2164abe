// What a launcher killed half-way leaves in its launcher folder, removed at
// the next start, while this launcher holds the folder:
//
//   version::remove_launcher_leftovers(launcher_dir);            // before the window: quick
//   auto assets = version::claim_assets_dir(assets_dir);          // held until the program ends
//   version::LeftoverRemoval removal;                             // lives until the program ends
//   removal.start(version::deleted_instance_leftovers(launcher_dir, cache_dir));  // once the window is up
//
// Before the window, only what is quick to find goes:
// - temporary files of downloads and of files replaced by a rename (names
//   ending in ".tmp") in libraries/, natives/, versions/ and versions_extra/,
//   and those of the launcher folder's own files (local_instances.json...);
// - the private unpack folders of Java downloads (java/.<V>.unpack.XXXXXX)
//   whose version no download holds at this moment.
// The folders of deleted instances not yet removed (below the instances
// folder, and where earlier versions put them: the launcher folder, the
// cache folder, the old-named folder below instances/) can hold hundreds of
// thousands of files: they are removed on a thread of their own once the
// window is up; a start that ends meanwhile leaves the rest to the next one.
//
// Only while this launcher holds the launcher folder does nobody else write
// there. Links are never followed (but the instances folder is taken where
// it links to, as the player placed it): a folder reached through one
// (libraries/ on a disk another launcher folder shares, say) is left as it
// is, and so is everything else below instances/ (the player's files).
// Failures are logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/local_socket.hpp"

namespace launcher::version {

void remove_launcher_leftovers(const std::filesystem::path& launcher_dir);

// The lock file of an assets folder, which launchers of other launcher
// folders may share (`assets_dir` in their configuration).
inline constexpr std::string_view ASSETS_LOCK_FILE = "assets.lock";

// Takes a shared lock on the assets folder's own lock file, held as long as
// the result lives (the program's life: whoever holds it may have temporary
// files there). When no other launcher holds it, the temporary files a
// killed one left below the folder ("<file>.XXXXXXXX.tmp") go first, under
// the exclusive lock. None when the lock file cannot be used (logged).
std::optional<shared::platform::FileLock> claim_assets_dir(const std::filesystem::path& assets_dir);

// The folders of deleted instances that a killed launcher or an earlier
// build left: the entries of <resolved instances>/.deleted<DEL> and of
// <launcher dir>/.deleted_instances; <resolved instances>/.deleted_instances
// as a whole, unless local_instances.json lists an instance of that name (or
// cannot be read); and the folders <name>_<n> directly in `cache_dir` (the
// launcher's cache folder, where builds before these moved deleted folders;
// none when empty). Links are never taken.
std::vector<std::filesystem::path> deleted_instance_leftovers(const std::filesystem::path& launcher_dir,
                                                              const std::filesystem::path& cache_dir);

// Removes folders on a thread of its own, each logged when gone; destroyed,
// it stops after the entry at hand and leaves the rest.
class LeftoverRemoval {
 public:
  void start(std::vector<std::filesystem::path> folders);

 private:
  std::jthread thread_;
};

}  // namespace launcher::version
