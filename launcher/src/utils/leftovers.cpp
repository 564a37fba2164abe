/*
 * Clears a launcher folder of what an interrupted run left, going from the folder's own files to
 * the download folders, the Java folder and the deleted instances. Each pass first collects the
 * paths and then removes them, and a failed removal is logged without stopping the rest. The
 * caller must hold the folder, because the names alone do not tell an abandoned file from one
 * still being written.
 */
#include "utils/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files.hpp"
#include "java/leftovers.hpp"
#include "logs.hpp"
#include "version/instance_storage.hpp"

namespace launcher::utils {

namespace fs = std::filesystem;

namespace {

constexpr shared::logs::Target LOG{"launcher::utils::leftovers"};

// The folders below the launcher folder whose ".tmp" files are all ours: a
// download's "<file>.tmp", a replaced file's "<file>.XXXXXXXX.tmp".
constexpr std::string_view TEMP_FILE_FOLDERS[] = {"libraries", "natives", "versions", "versions_extra"};

// A real folder, not a link to one.
bool is_real_dir(const fs::path& p) {
  // lstat looks at the entry itself where stat would follow a link; a failure, such as a missing
  // folder, counts as no.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "<file>.XXXXXXXX.tmp": a file replaced by a rename that never came.
bool is_replacement_temp(std::string_view name) {
  constexpr std::string_view ending = ".tmp";
  // The tail is 13 characters long and something must precede it: in "a.0123abcd.tmp", 14 long,
  // index 1 is the dot and indexes 2 to 9 are the eight checked below.
  if (name.size() <= 13 || !name.ends_with(ending) || name[name.size() - 13] != '.') return false;
  for (char c : name.substr(name.size() - 12, 8)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void remove_logged(const fs::path& p) {
  if (auto removed = shared::files::remove_file_or_dir_now(p); !removed) {
    LOG.warn("Could not remove what an earlier run left:\n{}", removed.error().detailed());
  } else {
    LOG.info("Removed what an earlier run left: {}", p.string());
  }
}

// Every regular ".tmp" file below `dir`; links are neither removed nor followed.
void remove_temp_files_below(const fs::path& dir) {
  std::error_code ec;
  // Removal waits until the walk is over, since deleting entries under a running iterator may or
  // may not show in it.
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // An error ends the walk, but what was found up to then is still removed.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    // is_regular_file follows links, so links have to be ruled out first.
    if (it->is_symlink(status_ec) || !it->is_regular_file(status_ec)) continue;
    if (it->path().filename().native().ends_with(".tmp")) found.push_back(it->path());
  }
  if (ec) LOG.warn("Could not look through {} for what an earlier run left: {}", dir.string(), ec.message());
  for (const auto& p : found) remove_logged(p);
}

}  // namespace

void remove_launcher_leftovers(const fs::path& launcher_dir) {
  std::error_code ec;
  std::vector<fs::path> own;
  for (fs::directory_iterator it(launcher_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    // Directly in the launcher folder the full replacement pattern is required, so a plain
    // "notes.tmp" stays.
    if (!it->is_symlink(status_ec) && it->is_regular_file(status_ec) &&
        is_replacement_temp(it->path().filename().native())) {
      own.push_back(it->path());
    }
  }
  for (const auto& p : own) remove_logged(p);

  for (std::string_view folder : TEMP_FILE_FOLDERS) {
    const fs::path dir = launcher_dir / folder;
    if (is_real_dir(dir)) remove_temp_files_below(dir);
  }

  if (const fs::path java = launcher_dir / "java"; is_real_dir(java)) shared::java::remove_unpack_leftovers(java);

  const fs::path deleted = launcher_dir / version::DELETED_INSTANCES_DIR;
  if (is_real_dir(deleted)) {
    std::vector<fs::path> folders;
    // Constructing the iterator resets ec, so an error from the first loop does not carry over.
    // Whatever lies in here is taken, without a look at its name or type.
    for (fs::directory_iterator it(deleted, ec), end; !ec && it != end; it.increment(ec)) folders.push_back(it->path());
    for (const auto& p : folders) remove_logged(p);
  }
}

}  // namespace launcher::utils
