// The launcher's list of local instances, kept in local_instances.json in
// the launcher directory, and the instance list last received from the
// instance server (in memory only). `get_instance` merges the two.
//
// The storage belongs to the main window and is used on the GUI thread
// only. Its asynchronous operations are run there with a blocking wait; their
// file work goes to the runtime's blocking pool:
//
//   auto storage = runtime.block_on(InstanceStorage::load(config, runtime.blocking_executor()));
//   runtime.block_on(storage.add_instance(std::move(info), config, runtime.blocking_executor()));
//   runtime.block_on(storage.delete_instance(name, config, runtime.blocking_executor()));
//
// Every change saves the whole list at once (compact JSON, through a
// temporary file and a rename); a failed save stops the program. A file
// that could not be read or parsed at load gives an empty list, and its old
// content is kept as local_instances.json.bak before the first save replaces it.
//
// Names are display names (VersionInfo::get_name), compared byte for byte.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "version/version_manifest.hpp"

namespace launcher::version {

using shared::version::version_manifest::VersionInfo;

enum class InstanceStatus : std::uint8_t {
  Missing,   // listed by the server, no local entry
  Outdated,  // differs from the server's entry, or added locally and not synced since
  UpToDate,  // last sync succeeded (and equal to the server's entry, when it lists the instance)
};

struct LocalInstance {
  VersionInfo version_info;
  InstanceStatus status = InstanceStatus::Outdated;
  friend bool operator==(const LocalInstance&, const LocalInstance&) = default;
};

inline constexpr std::string_view LOCAL_INSTANCES_FILE = "local_instances.json";
// The hidden folder below the instances folder (the resolved one, when
// instances/ links to another disk) that a deleted instance's folder is
// moved to; what is in it is removed in the background, and at the next
// start what is left. Made ahead of time (at load), so that a delete on a
// full disk allocates nothing. No instance name can equal it (see paths).
using shared::paths::DELETED_INSTANCES_DIR;

// Whether `entry` was made by this launcher's new-instance window (its
// document's address is the generator's "empty-url/..."), not taken from a
// server's list. Such an instance is never merged with, replaced by or
// synced as a server's entry of the same name.
bool is_created_here(const VersionInfo& entry);
// Its path for a launcher folder (an error while instances/ is missing).
shared::Result<std::filesystem::path> deleted_instances_dir(const std::filesystem::path& launcher_dir);
// Makes it when missing (nothing while instances/ is); failures are left
// to the delete.
void make_deleted_instances_dir(const std::filesystem::path& launcher_dir);

struct InstanceStorage {
  std::vector<LocalInstance> instances;  // file order; new entries at the end
  // The `versions` of the last instance list fetched successfully; none
  // until the first one. Set by the instance-list result handling; never saved.
  std::optional<std::vector<VersionInfo>> remote_versions;

  // The content of a local_instances.json that could not be used at load
  // (none: it could not even be read), kept as local_instances.json.bak before
  // the first save. Not part of the file.
  struct UnusableFile {
    std::optional<std::string> bytes;
  };
  std::optional<UnusableFile> unusable_file;

  // Reads <launcher dir>/local_instances.json; never fails (no file, an
  // unreadable or invalid one: an empty list, nothing logged).
  static asio::awaitable<InstanceStorage> load(const config::Config& config, asio::any_io_executor blocking);
  static asio::awaitable<InstanceStorage> load_from(std::filesystem::path launcher_dir, asio::any_io_executor blocking);

  // Writes `instances`; stops the program when the file cannot be written.
  asio::awaitable<void> safe_save(std::filesystem::path launcher_dir, asio::any_io_executor blocking);
  // The same, with the failure given back.
  asio::awaitable<shared::Result<void>> save(std::filesystem::path launcher_dir, asio::any_io_executor blocking);

  // Takes the `versions` of a fetched instance list. An entry whose name is
  // one of the launcher's own folders below instances/ is refused (a
  // warning); an entry whose name a local instance made here holds is kept
  // but left out of every view while that instance exists (logged, naming
  // both).
  void set_remote_versions(std::vector<VersionInfo> versions);

  // The server's entry of `name`, as every view takes it: the first listed
  // one, unless the first local entry of that name was made here (then none).
  const VersionInfo* server_entry(std::string_view name) const;

  // The merged view of `name`: the server's entry (`server_entry`) when
  // there is one (Missing without a local entry, UpToDate when the first
  // local entry of that name is equal in all seven fields, else Outdated);
  // otherwise the first local entry with its stored status; otherwise none.
  std::optional<LocalInstance> get_instance(std::string_view name) const;

  // Appends `version_info` as Outdated (no check for an existing name) and saves.
  asio::awaitable<void> add_instance(VersionInfo version_info, const config::Config& config,
                                     asio::any_io_executor blocking);

  // After a successful sync of `entry` (the entry its files came from):
  // when the server lists the instance (`server_entry`), every local entry of
  // that name gives way to `entry`, UpToDate, at the end of the list; else
  // the first local entry of that name becomes UpToDate. Nothing is recorded (a warning, no
  // save, false returned) when the server's entry or that local entry is not
  // `entry` any more (the list was refreshed during the sync), or when
  // neither exists (the instance was deleted).
  asio::awaitable<bool> mark_downloaded(VersionInfo entry, const config::Config& config,
                                        asio::any_io_executor blocking);

  // Removes every local entry of `name` and saves: `move_instance_aside`,
  // then `finish_delete`. A move that fails keeps the entries, the file and
  // the folder, and is the error. A name with no local entry changes nothing.
  asio::awaitable<shared::Result<void>> delete_instance(std::string name, const config::Config& config,
                                                        asio::any_io_executor blocking);

  // The first step of a delete, which changes no entry: unless the first
  // entry of `name` is Outdated, its instance folder is moved to
  // <resolved instances>/.deleted_instances/<name>_<n> (the first n free), on
  // the instance folder's own file system; the moved path, none when nothing
  // moved. Refused (LaunchError::GameRunning) while a game of the instance
  // runs in any launcher process; no game starts in it during the move. A
  // failed move is logged and is the error. A name that is not a single
  // path component ("", ".", "..", "a/b") never touches a directory (logged).
  asio::awaitable<shared::Result<std::optional<std::filesystem::path>>> move_instance_aside(
      const std::string& name, const config::Config& config, asio::any_io_executor blocking) const;
  // The rest: a folder a task made again at the instance's place since the
  // move goes the same way, every local entry of `name` goes, the list is
  // saved and the moved folders are removed in the background (until
  // `stop_removals`). On a full disk (the save fails with ENOSPC) they are
  // removed first, and the save is tried again.
  asio::awaitable<void> finish_delete(std::string name, std::optional<std::filesystem::path> moved,
                                      const config::Config& config, asio::any_io_executor blocking);

  // Ends the background removals of deleted folders, those under way and
  // any started later (the window closes, and the process with it): each
  // stops after the entry at hand, and what is left stays in the folder for
  // deleted instances, which the next start empties.
  void stop_removals() { removals_.request_stop(); }

  // Starts the removal of `path` on `blocking` from a detached task on the
  // caller's executor and returns at once; once `stop` is requested it
  // stops after the entry at hand. A failure is logged.
  static asio::awaitable<void> remove_instance_files(std::filesystem::path path, asio::any_io_executor blocking,
                                                     std::stop_token stop);

 private:
  std::stop_source removals_;
};

// The file's text for `instances` and back.
std::string serialize_instances(const std::vector<LocalInstance>& instances);
shared::Result<std::vector<LocalInstance>> parse_instances(std::string_view text);

}  // namespace launcher::version
