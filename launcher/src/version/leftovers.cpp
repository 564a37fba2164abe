#include "version/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files.hpp"
#include "java/download.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "utils/read_file.hpp"
#include "version/instance_storage.hpp"

namespace launcher::version {

namespace fs = std::filesystem;

namespace {

constexpr shared::logs::Target LOG{"launcher::version::leftovers"};

// The folders below the launcher folder whose ".tmp" files are all ours: a
// download's "<file>.tmp", a replaced file's "<file>.XXXXXXXX.tmp" (the
// launch's argument files among them).
constexpr std::string_view TEMP_FILE_FOLDERS[] = {"libraries", "natives", "versions", "versions_extra", "launch_args"};

// A real folder, not a link to one.
bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "<file>.XXXXXXXX.tmp": a file replaced by a rename that never came.
bool is_replacement_temp(std::string_view name) {
  constexpr std::string_view ending = ".tmp";
  if (name.size() <= 13 || !name.ends_with(ending) || name[name.size() - 13] != '.') return false;
  for (char c : name.substr(name.size() - 12, 8)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// "<name>_<n>": how builds before the folder below instances/ named a
// deleted instance's folder in the cache (a valid instance name, and n of a
// 32-bit counter in decimal, from 0 upwards).
bool is_earlier_deleted_folder_name(std::string_view file_name) {
  const auto underscore = file_name.rfind('_');
  if (underscore == std::string_view::npos || underscore == 0) return false;
  const std::string_view name = file_name.substr(0, underscore), n = file_name.substr(underscore + 1);
  if (n.empty() || n.size() > 10 || (n.size() > 1 && n[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= UINT32_MAX && shared::paths::is_single_component(name);
}

// Whether no instance of the local list has the name of the folder earlier
// builds kept deleted instances in. A list that cannot be read counts as
// naming it.
bool earlier_folder_is_ours(const fs::path& launcher_dir) {
  auto read = shared::utils::read_state_file(launcher_dir / LOCAL_INSTANCES_FILE);
  if (!read) return false;
  if (!*read) return true;  // no list: no instance
  auto listed = parse_instances(**read);
  if (!listed) return false;
  return std::none_of(listed->begin(), listed->end(), [](const LocalInstance& entry) {
    return entry.version_info.get_name() == shared::paths::EARLIER_DELETED_INSTANCES_DIR;
  });
}

void remove_logged(const fs::path& p) {
  if (auto removed = shared::files::remove_file_or_dir_now(p); !removed) {
    LOG.warn("Could not remove what an earlier run left:\n{}", removed.error().detailed());
  } else {
    LOG.info("Removed what an earlier run left: {}", p.string());
  }
}

// Every regular file below `dir` whose name `matches`; links are neither
// removed nor followed.
template <class Matches>
void remove_files_below(const fs::path& dir, Matches matches) {
  std::error_code ec;
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (it->is_symlink(status_ec) || !it->is_regular_file(status_ec)) continue;
    if (matches(it->path().filename().native())) found.push_back(it->path());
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
    if (!it->is_symlink(status_ec) && it->is_regular_file(status_ec) &&
        is_replacement_temp(it->path().filename().native())) {
      own.push_back(it->path());
    }
  }
  for (const auto& p : own) remove_logged(p);

  for (std::string_view folder : TEMP_FILE_FOLDERS) {
    const fs::path dir = launcher_dir / folder;
    if (is_real_dir(dir)) remove_files_below(dir, [](std::string_view name) { return name.ends_with(".tmp"); });
  }

  if (const fs::path java = launcher_dir / "java"; is_real_dir(java)) shared::java::remove_unpack_leftovers(java);
}

std::optional<shared::platform::FileLock> claim_assets_dir(const fs::path& assets_dir) {
  const fs::path file = assets_dir / ASSETS_LOCK_FILE;
  auto exclusive = shared::platform::FileLock::try_lock(file);
  if (exclusive && *exclusive) {
    // Nobody else uses the folder at this moment.
    remove_files_below(assets_dir, is_replacement_temp);
    if (auto shared_now = (*exclusive)->share(); !shared_now) {
      LOG.warn("Could not share the lock of {}:\n{}", assets_dir.string(), shared_now.error().detailed());
    }
    return std::move(*exclusive);
  }
  if (exclusive) {
    // Another launcher uses it: its temporary files stay; a sweep under way ends first.
    auto shared_lock = shared::platform::FileLock::lock_shared(file);
    if (shared_lock) return std::move(*shared_lock);
    exclusive = shared::fail(std::move(shared_lock.error()));
  }
  LOG.warn("Cannot lock the assets folder {}:\n{}", assets_dir.string(), exclusive.error().detailed());
  return std::nullopt;
}

std::vector<fs::path> deleted_instance_leftovers(const fs::path& launcher_dir, const fs::path& cache_dir) {
  std::vector<fs::path> folders;
  auto every_entry_of = [&folders](const fs::path& place) {
    if (!is_real_dir(place)) return;
    std::error_code ec;
    for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) folders.push_back(it->path());
  };
  // Where earlier builds put them when the cache was on another disk.
  every_entry_of(launcher_dir / shared::paths::EARLIER_DELETED_INSTANCES_DIR);
  if (auto below_instances = deleted_instances_dir(launcher_dir)) {
    // The folder earlier builds kept them in below instances/, unless it is
    // a listed instance's own (an instance of that name, which they allowed).
    const fs::path earlier = below_instances->parent_path() / shared::paths::EARLIER_DELETED_INSTANCES_DIR;
    if (is_real_dir(earlier)) {
      if (earlier_folder_is_ours(launcher_dir)) {
        folders.push_back(earlier);
      } else {
        LOG.info("Keeping {}: it may be the folder of an instance of that name", earlier.string());
      }
    }
    every_entry_of(*below_instances);
  }
  // Where earlier builds moved them first: <cache>/<name>_<n>.
  if (!cache_dir.empty() && is_real_dir(cache_dir)) {
    std::error_code ec;
    for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_real_dir(it->path()) && is_earlier_deleted_folder_name(it->path().filename().native())) {
        folders.push_back(it->path());
      }
    }
  }
  return folders;
}

void LeftoverRemoval::start(std::vector<fs::path> folders) {
  if (folders.empty()) return;
  thread_ = std::jthread([folders = std::move(folders)](std::stop_token stop) {
    const auto stopped = [&stop] { return stop.stop_requested(); };
    for (const auto& p : folders) {
      auto removed = shared::files::remove_file_or_dir_unless(p, stopped);
      if (!removed) {
        LOG.warn("Could not remove what an earlier run left:\n{}", removed.error().detailed());
      } else if (*removed) {
        LOG.info("Removed what an earlier run left: {}", p.string());
      } else {
        return;  // the program ends; the next start goes on
      }
    }
  });
}

}  // namespace launcher::version
