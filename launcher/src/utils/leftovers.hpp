// What a launcher killed half-way leaves in its launcher folder, removed at
// the next start:
//
//   utils::remove_launcher_leftovers(config.get_launcher_dir());  // while this launcher holds the folder
//
// - the folders of deleted instances not yet removed (.deleted_instances/*);
// - the private unpack folders of Java downloads (java/.<V>.unpack.XXXXXX)
//   whose version no download holds at this moment;
// - temporary files of downloads and of files replaced by a rename (names
//   ending in ".tmp") in libraries/, natives/, versions/ and versions_extra/,
//   and those of the launcher folder's own files (local_instances.json...).
//
// Only while this launcher holds the launcher folder does nobody else write
// there. Links are never followed: a folder reached through one (libraries/
// on a disk another launcher folder shares, say) is left as it is, and so is
// everything below instances/ (the player's files). Failures are logged.
#pragma once

#include <filesystem>

namespace launcher::utils {

void remove_launcher_leftovers(const std::filesystem::path& launcher_dir);

}  // namespace launcher::utils
