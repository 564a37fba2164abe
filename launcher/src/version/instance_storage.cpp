// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "version/instance_storage.hpp"

#include <asio/detached.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "files.hpp"
#include "launch/game_lock.hpp"
#include "json/json.hpp"
#include "loader_generator/generator.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "utils/fatal.hpp"
#include "utils/read_file.hpp"
#include "version/document_file.hpp"

// Keeps the list of local instances in a JSON file of the launcher directory and joins it with the
// list the server offers. Entries are matched by name: a local instance made here hides the
// server's entry of that name, and otherwise the server's entry decides what is shown and whether
// it is up to date. Changes are made to the list in memory and then saved, with the file work on
// the `blocking` executor. Deleting goes in stages, so that a failure leaves a usable state: the
// folder is renamed aside, the entry leaves the saved list, and only then are the files removed in
// the background.
template <>
struct shared::json::Enum<launcher::version::InstanceStatus> {
  using S = launcher::version::InstanceStatus;
  static constexpr std::string_view name = "InstanceStatus";
  // These strings are what the stored file holds; changing one would make lists already on disk
  // fail to parse.
  static constexpr std::array values{std::pair{S::Missing, "Missing"}, std::pair{S::Outdated, "Outdated"},
                                     std::pair{S::UpToDate, "UpToDate"}};
};

template <>
struct shared::json::Record<launcher::version::LocalInstance> {
  using T = launcher::version::LocalInstance;
  static constexpr std::string_view name = "LocalInstance";
  // Both fields are required, so one entry without a status makes the whole list unparsable, and
  // `load_from` then treats the file as unusable.
  static constexpr auto fields = std::tuple{required("version_info", &T::version_info), required("status", &T::status)};
};

namespace launcher::version {

namespace fs = std::filesystem;
using shared::Error;
using shared::Result;

namespace {

constexpr shared::logs::Target LOG{"launcher::version::instance_storage"};

// The path of a directory function, or a stop with its error (which already
// says "Failed to create directory" or "Failed to rename modpacks directory")
// that names `folder` to the player.
fs::path or_stop(Result<fs::path> path, const fs::path& folder) {
  // `fatal` does not return, so the line below only ever reads a path that is there.
  if (!path) utils::fatal(lang::LangMessage::FolderUnusable{}, folder, path.error());
  return std::move(*path);
}

// Goes through `or_stop`, so loading and saving both end the program when the folder cannot be
// used, and callers get no error to handle.
fs::path file_in(const fs::path& launcher_dir) {
  const fs::path file = launcher_dir / LOCAL_INSTANCES_FILE;
  return or_stop(shared::paths::parent_created(file), file.parent_path());
}

[[noreturn]] void cannot_write_list(const fs::path& launcher_dir, const Error& error) {
  utils::fatal(lang::LangMessage::InstanceListUnwritable{}, launcher_dir / LOCAL_INSTANCES_FILE,
               Error(error).context("Failed to write local instances file"));
}

// Whether something (a file, a directory, a dangling link) is at `p`.
bool occupied(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself and does not follow a link. A status that cannot be read is not
  // `not_found` either, so a doubtful name counts as taken.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Renames `dir` to <into>/<name>_<n>, the first n for which nothing is
// there; the new path.
Result<fs::path> move_to_free_name(const fs::path& dir, const fs::path& into, const std::string& name) {
  fs::path candidate;
  // With pack_0 and pack_1 present, "pack" moves to pack_2. The test against UINT32_MAX stands
  // before the increment, which would otherwise wrap to 0 and search for ever.
  for (std::uint32_t n = 0;; ++n) {
    candidate = into / (name + "_" + std::to_string(n));
    if (!occupied(candidate)) break;
    if (n == UINT32_MAX) return shared::fail_text("no free name in " + into.string());
  }
  std::error_code ec;
  fs::rename(dir, candidate, ec);
  if (ec) return shared::fail(Error::system(ec, dir.string()));
  return candidate;
}

// Moves the instance folder `dir` (when there is one) to
// <resolved instances>/.deleted_instances/<name>_<n>, on the folder's own
// file system, and gives the new path. The rename needs nothing new on that
// disk once the folder for deleted instances exists (it is made at load);
// when it cannot be made (a full disk), the instance folder itself is
// renamed to it, in the folder it is in.
Result<std::optional<fs::path>> move_aside(const fs::path& dir, const fs::path& launcher_dir, const std::string& name) {
  // No folder is not an error: an instance may never have been downloaded, and the empty result
  // lets the deletion go on.
  if (!occupied(dir)) return std::optional<fs::path>();
  auto into = deleted_instances_dir(launcher_dir);
  if (!into) return shared::fail(std::move(into.error()));
  std::error_code ec;
  fs::create_directory(*into, ec);
  // An error matters only when nothing is at the path; a folder already there serves as it is.
  if (ec && !occupied(*into)) {
    // Here instances/pack itself becomes instances/.deleted_instances. That needs no new
    // directory, and the caller removes the returned path like any other.
    fs::rename(dir, *into, ec);
    if (ec) return shared::fail(Error::system(ec, dir.string()));
    return std::optional<fs::path>(*into);
  }
  auto moved = move_to_free_name(dir, *into, name);
  if (!moved) return shared::fail(std::move(moved.error()));
  return std::optional<fs::path>(std::move(*moved));
}

// Keeps an unusable file's old content next to it, once, before it is replaced.
Result<void> keep_unusable(const fs::path& file, const InstanceStorage::UnusableFile& unusable) {
  // The bytes are there when the file was read but did not parse. Without them the file could not
  // be read at all, so it has to be kept by other means.
  if (unusable.bytes) return shared::utils::keep_backup(file, *unusable.bytes, LOG.name);
  return shared::utils::keep_unreadable(file, LOG.name);
}

template <class P>
bool has_name(const P& entry, std::string_view name) {
  return entry.get_name() == name;
}

// The first match wins when a name occurs twice. The pointer leads into the vector, so adding or
// erasing entries makes it invalid.
const LocalInstance* first_local(const std::vector<LocalInstance>& instances, std::string_view name) {
  for (const auto& entry : instances) {
    if (has_name(entry.version_info, name)) return &entry;
  }
  return nullptr;
}

// Says that the server's `listed` is left out for the local instance `local` of its name.
void log_left_out(const VersionInfo& listed, const VersionInfo& local) {
  LOG.warn("Leaving out the server's instance \"{}\" ({}): the local instance \"{}\" ({}) made here has its name",
           listed.get_name(), listed.url, local.get_name(), local.url);
}

}  // namespace

bool is_created_here(const VersionInfo& entry) {
  const std::string_view url = entry.url;
  const std::string_view base = shared::loader_generator::EMPTY_URL;
  // Requires a slash right after the base: base + "/x" counts, the base alone or base + "x" does
  // not. The size test comes first and keeps the index in range.
  return url.size() > base.size() && url.starts_with(base) && url[base.size()] == '/';
}

std::string serialize_instances(const std::vector<LocalInstance>& instances) {
  return shared::json::write(instances, shared::json::Style::Compact);
}

Result<std::vector<LocalInstance>> parse_instances(std::string_view text) {
  return shared::json::read<std::vector<LocalInstance>>(text);
}

asio::awaitable<InstanceStorage> InstanceStorage::load(const config::Config& config, asio::any_io_executor blocking) {
  co_return co_await load_from(config.get_launcher_dir(), std::move(blocking));
}

asio::awaitable<InstanceStorage> InstanceStorage::load_from(fs::path launcher_dir, asio::any_io_executor blocking) {
  auto job = [&]() -> InstanceStorage {
    InstanceStorage storage;
    // Comes first, so an unusable launcher folder ends the program before anything is read.
    const fs::path file = file_in(launcher_dir);
    make_deleted_instances_dir(launcher_dir);
    auto read = shared::utils::read_state_file(file);
    if (!read) {
      // Left without bytes, as nothing could be read. The list starts empty, and the first save
      // keeps the old file before writing over it.
      storage.unusable_file.emplace();
      return storage;
    }
    // Nothing is marked unusable here, so the first save writes the file without making a backup.
    if (!*read) return storage;  // no file yet
    // The parser refuses text that is not UTF-8.
    auto parsed = parse_instances(**read);
    if (!parsed) {
      storage.unusable_file.emplace(UnusableFile{std::move(**read)});
      return storage;
    }
    storage.instances = std::move(*parsed);
    return storage;
  };
  co_return co_await shared::runtime::run_blocking(blocking, job);
}

asio::awaitable<Result<void>> InstanceStorage::save(fs::path launcher_dir, asio::any_io_executor blocking) {
  // Turned into text before the job is handed over, so the write works on a snapshot and does not
  // read the list from another thread.
  std::string text = serialize_instances(instances);
  auto job = [&]() -> Result<void> {
    const fs::path file = file_in(launcher_dir);
    if (unusable_file) {
      // A backup that fails ends the save with the old file still in place. The mark is cleared
      // only after a successful one, so the next save tries again.
      if (auto kept = keep_unusable(file, *unusable_file); !kept) return kept;
      unusable_file.reset();
    }
    return shared::utils::write_state_file(file, text);
  };
  co_return co_await shared::runtime::run_blocking(blocking, job);
}

asio::awaitable<void> InstanceStorage::safe_save(fs::path launcher_dir, asio::any_io_executor blocking) {
  // `launcher_dir` is copied, not moved, because the message below needs it.
  auto saved = co_await save(launcher_dir, std::move(blocking));
  if (!saved) cannot_write_list(launcher_dir, saved.error());
}

void InstanceStorage::set_remote_versions(std::vector<VersionInfo> versions) {
  // Refused entries are dropped before the list is stored, so no lookup can lead to a folder the
  // launcher keeps for itself.
  std::erase_if(versions, [](const VersionInfo& listed) {
    const std::string name = listed.get_name();
    if (!shared::paths::is_launcher_folder_name(name)) return false;
    LOG.warn("Refusing the server's instance \"{}\" ({}): its folder would be one the launcher keeps for itself",
             name, listed.url);
    return true;
  });
  // Only logs: the entries stay in the list and `server_entry` hides them. Once the local instance
  // is deleted, the server's entry of that name shows up without a new list.
  for (const auto& listed : versions) {
    const LocalInstance* local = first_local(instances, listed.get_name());
    if (local && is_created_here(local->version_info)) log_left_out(listed, local->version_info);
  }
  remote_versions = std::move(versions);
}

// Null when there is no server list yet, when a local instance made here has the name, or when the
// server does not list it. The pointer leads into `remote_versions` and is invalid once a new list
// is set.
const VersionInfo* InstanceStorage::server_entry(std::string_view name) const {
  if (!remote_versions) return nullptr;
  if (const LocalInstance* local = first_local(instances, name); local && is_created_here(local->version_info)) {
    return nullptr;
  }
  for (const auto& entry : *remote_versions) {
    if (has_name(entry, name)) return &entry;
  }
  return nullptr;
}

// With a server entry, the status comes from comparing entries: no local one gives Missing, an
// equal one UpToDate, a different one Outdated. The stored status counts only when there is no
// server entry to compare with.
std::optional<LocalInstance> InstanceStorage::get_instance(std::string_view name) const {
  const LocalInstance* local = first_local(instances, name);
  const VersionInfo* remote = server_entry(name);
  if (remote) {
    LocalInstance merged;
    merged.version_info = *remote;
    if (!local) {
      merged.status = InstanceStatus::Missing;
    } else {
      merged.status = local->version_info == *remote ? InstanceStatus::UpToDate : InstanceStatus::Outdated;
    }
    return merged;
  }
  if (local) return *local;
  return std::nullopt;
}

asio::awaitable<void> InstanceStorage::add_instance(VersionInfo version_info, const config::Config& config,
                                                    asio::any_io_executor blocking) {
  // Read before the first wait, so the rest does not depend on `config`, which is only a
  // reference.
  fs::path launcher_dir = config.get_launcher_dir();
  LocalInstance added;
  added.version_info = std::move(version_info);
  // Stays Outdated until `mark_downloaded` records a finished sync.
  added.status = InstanceStatus::Outdated;
  instances.push_back(std::move(added));
  // Looks the name up again instead of taking the last element: with an older entry of the same
  // name, that one is what the lookups find, so it decides whether the server's entry is hidden.
  const LocalInstance& stored = *first_local(instances, instances.back().version_info.get_name());
  if (remote_versions && is_created_here(stored.version_info)) {
    for (const auto& listed : *remote_versions) {
      if (has_name(listed, stored.version_info.get_name())) {
        log_left_out(listed, stored.version_info);
        break;
      }
    }
  }
  co_await safe_save(std::move(launcher_dir), std::move(blocking));
}

asio::awaitable<bool> InstanceStorage::mark_downloaded(VersionInfo entry, const config::Config& config,
                                                       asio::any_io_executor blocking) {
  fs::path launcher_dir = config.get_launcher_dir();
  // A copy, because `entry` is moved below while the name is still used to erase entries.
  const std::string name = entry.get_name();
  const VersionInfo* remote = server_entry(name);
  if (remote) {
    // The server's list may have been replaced while the sync ran. The files then belong to the
    // former entry, and marking the new one would claim files that were not fetched.
    if (*remote != entry) {
      LOG.warn("Not recording the sync of {}: the server lists another entry for it", name);
      co_return false;
    }
    LocalInstance synced;
    synced.version_info = std::move(entry);
    synced.status = InstanceStatus::UpToDate;
    // Removes every entry of the name before adding one, so duplicates shrink to a single record.
    // `remote` points into the other list and is not affected.
    std::erase_if(instances, [&](const LocalInstance& local) { return has_name(local.version_info, name); });
    instances.push_back(std::move(synced));
    co_await safe_save(std::move(launcher_dir), std::move(blocking));
    co_return true;
  }
  for (auto& local : instances) {
    if (has_name(local.version_info, name)) {
      // Without a server entry the stored one has to equal what was synced, or the files on disk
      // are not those it describes.
      if (local.version_info != entry) {
        if (is_created_here(local.version_info)) {
          LOG.warn("Not recording the sync of {}: the local instance made here has that name", name);
        } else {
          LOG.warn("Not recording the sync of {}: its entry changed while it ran", name);
        }
        co_return false;
      }
      local.status = InstanceStatus::UpToDate;
      co_await safe_save(std::move(launcher_dir), std::move(blocking));
      co_return true;
    }
  }
  LOG.warn("Tried to mark non-existent version as downloaded: {}", name);
  co_return false;
}

Result<fs::path> deleted_instances_dir(const fs::path& launcher_dir) {
  const fs::path instances = launcher_dir / "instances";
  std::error_code ec;
  // Follows links, so when "instances" is a link to another disk the deleted folders stay on that
  // disk and a rename suffices. Fails when "instances" does not exist.
  fs::path resolved = fs::canonical(instances, ec);
  if (ec) return shared::fail(Error::system(ec, instances.string()));
  return resolved / DELETED_INSTANCES_DIR;
}

void make_deleted_instances_dir(const fs::path& launcher_dir) {
  auto dir = deleted_instances_dir(launcher_dir);
  std::error_code ec;
  // A failure is ignored here, because `move_aside` tries again and has a way to do without the
  // folder.
  if (dir) fs::create_directory(*dir, ec);
}

asio::awaitable<Result<std::optional<fs::path>>> InstanceStorage::move_instance_aside(const std::string& name,
                                                                                      const config::Config& config,
                                                                                      asio::any_io_executor blocking) const {
  using Moved = std::optional<fs::path>;
  fs::path launcher_dir = config.get_launcher_dir();
  const LocalInstance* found = nullptr;
  for (const auto& entry : instances) {
    if (has_name(entry.version_info, name)) {
      found = &entry;
      break;
    }
  }
  // Nothing is moved for an unknown or Outdated instance; the empty result still lets
  // `delete_instance` drop the entry from the list.
  if (!found || found->status == InstanceStatus::Outdated) co_return Moved();
  if (auto valid = shared::paths::check_component(name); !valid) {
    // "." would name the instances folder itself, ".." the launcher folder.
    LOG.error("Refusing to move the directory of instance {}:\n{}", name, valid.error().detailed());
    // An empty result, not an error, so an entry with such a name can still be removed from the
    // list while no folder is touched.
    co_return Moved();
  }
  auto move = [&]() -> Result<Moved> {
    // No game starts in the folder while it moves; none may run in it.
    auto lock = launch::GameLock::for_removal(launcher_dir, name);
    // Without the lock nothing has moved yet, and the error makes `delete_instance` stop before it
    // changes the list. The lock is held until this lambda returns, which covers the rename.
    if (!lock) return shared::fail(std::move(lock.error()));
    return move_aside(or_stop(shared::paths::get_instance_dir(launcher_dir, name), launcher_dir / "instances"),
                      launcher_dir, name);
  };
  auto moved = co_await shared::runtime::run_blocking(blocking, move);
  if (!moved) LOG.error("Error moving instance directory:\n{}", moved.error().detailed());
  co_return moved;
}

asio::awaitable<void> InstanceStorage::finish_delete(std::string name, std::optional<fs::path> moved,
                                                     const config::Config& config, asio::any_io_executor blocking) {
  fs::path launcher_dir = config.get_launcher_dir();
  std::vector<fs::path> folders;
  if (moved) {
    folders.push_back(std::move(*moved));
    // What a task of the instance wrote at its place after the move goes too.
    auto again = [&]() -> Result<std::optional<fs::path>> {
      auto dir = shared::paths::get_rel_instance_dir(name);
      if (!dir) return std::optional<fs::path>();
      return move_aside(launcher_dir / *dir, launcher_dir, name);
    };
    auto moved_again = co_await shared::runtime::run_blocking(blocking, again);
    // Only logged: the main folder has already moved, so the deletion carries on.
    if (!moved_again) LOG.error("Error moving instance directory:\n{}", moved_again.error().detailed());
    if (moved_again && *moved_again) folders.push_back(std::move(**moved_again));
  }
  // Changed in memory before the save, because `save` writes the list as it stands at that moment.
  std::erase_if(instances, [&](const LocalInstance& entry) { return has_name(entry.version_info, name); });
  auto saved = co_await save(launcher_dir, blocking);
  if (!saved && saved.error().errno_value() == ENOSPC && !folders.empty()) {
    // A full disk (deleting is how a player frees space): the deleted
    // folder's space comes first, or the list could not be written.
    for (auto& folder : folders) {
      // `exchange` leaves an empty path behind, which tells the last loop that this folder has
      // been dealt with, even when its removal failed.
      auto removed = co_await shared::files::remove_file_or_dir(blocking, std::exchange(folder, {}));
      if (!removed) LOG.error("Error deleting temporary directory:\n{}", removed.error().detailed());
    }
    saved = co_await save(launcher_dir, blocking);
  }
  // Stands before the background removal, so on the ordinary path no files are deleted while the
  // stored list still names the instance.
  if (!saved) cannot_write_list(launcher_dir, saved.error());
  for (auto& folder : folders) {
    // The token comes from the storage's own stop source, so one request there reaches every
    // removal started here.
    if (!folder.empty()) co_await remove_instance_files(std::move(folder), blocking, removals_.get_token());
  }
}

asio::awaitable<Result<void>> InstanceStorage::delete_instance(std::string name, const config::Config& config,
                                                               asio::any_io_executor blocking) {
  if (std::none_of(instances.begin(), instances.end(),
                   [&](const LocalInstance& entry) { return has_name(entry.version_info, name); })) {
    // A name not in the list counts as success, with neither disk nor list touched.
    co_return Result<void>{};
  }
  auto moved = co_await move_instance_aside(name, config, blocking);
  // The entry is still in the list at this point, so after a failed move the instance stays whole
  // and can be deleted again.
  if (!moved) co_return shared::fail(std::move(moved.error()));
  co_await finish_delete(std::move(name), std::move(*moved), config, std::move(blocking));
  co_return Result<void>{};
}

asio::awaitable<void> InstanceStorage::remove_instance_files(fs::path path, asio::any_io_executor blocking,
                                                             std::stop_token stop) {
  // Has no captures and takes everything by value: the detached coroutine outlives this function
  // and the lambda object, so a captured variable would dangle.
  auto removal = [](fs::path target, asio::any_io_executor pool, std::stop_token stop) -> asio::awaitable<void> {
    // One entry at a time: a window that closes meanwhile waits for one
    // file, not for the whole tree (a world holds hundreds of thousands).
    auto job = [&] {
      auto removed = shared::files::remove_file_or_dir_unless(target, [&] { return stop.stop_requested(); });
      // Three outcomes: an error, false when the stop request cut the removal short, and true when
      // all is gone, which needs no message.
      if (!removed) {
        LOG.error("Error deleting temporary directory:\n{}", removed.error().detailed());
      } else if (!*removed) {
        LOG.info("Stopped removing {}: the next start removes the rest", target.string());
      }
    };
    co_await shared::runtime::run_blocking(pool, job);
  };
  auto executor = co_await asio::this_coro::executor;
  // Started without waiting for it, so the caller returns while the files are still being removed;
  // a failure shows only in the log.
  asio::co_spawn(executor, removal(std::move(path), std::move(blocking), std::move(stop)), asio::detached);
}

}  // namespace launcher::version
