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
//   runtime.block_on(storage.delete_instance(name, config, temp_dir, runtime.blocking_executor()));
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
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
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
// The hidden folder of the launcher folder that a deleted instance's folder
// is moved to when the temporary folder lies on another file system; what is
// in it is removed in the background, and at the next start what is left.
inline constexpr std::string_view DELETED_INSTANCES_DIR = ".deleted_instances";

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

  // The merged view of `name`: the server's entry when it lists the instance
  // (Missing without a local entry, UpToDate when the first local entry of
  // that name is equal in all seven fields, else Outdated); otherwise the
  // first local entry with its stored status; otherwise none.
  std::optional<LocalInstance> get_instance(std::string_view name) const;

  // Appends `version_info` as Outdated (no check for an existing name) and saves.
  asio::awaitable<void> add_instance(VersionInfo version_info, const config::Config& config,
                                     asio::any_io_executor blocking);

  // After a successful sync of `entry` (the entry its files came from):
  // when the server lists the instance, every local entry of that name gives
  // way to `entry`, UpToDate, at the end of the list; else the first local
  // entry of that name becomes UpToDate. Nothing is recorded (a warning, no
  // save, false returned) when the server's entry or that local entry is not
  // `entry` any more (the list was refreshed during the sync), or when
  // neither exists (the instance was deleted).
  asio::awaitable<bool> mark_downloaded(VersionInfo entry, const config::Config& config,
                                        asio::any_io_executor blocking);

  // Removes every local entry of `name` and saves. Unless the first entry is
  // Outdated, the instance directory is first moved to <temp_dir>/<name>_<n>
  // (the first n free) and removed there in the background; when `temp_dir`
  // lies on another file system, to <launcher dir>/.deleted_instances/<name>_<n>
  // instead. A move that fails otherwise keeps the entries, the file and the
  // folder, and is the error (also logged). A name with no
  // local entry changes nothing; a name that is not a single path component
  // ("", ".", "..", "a/b") never touches a directory (logged as an error).
  asio::awaitable<shared::Result<void>> delete_instance(std::string name, const config::Config& config, std::filesystem::path temp_dir,
                                        asio::any_io_executor blocking);

  // Starts the removal of `path` on `blocking` from a detached task on the
  // caller's executor and returns at once; a failure is logged.
  static asio::awaitable<void> remove_instance_files(std::filesystem::path path, asio::any_io_executor blocking);
};

// The file's text for `instances` and back.
std::string serialize_instances(const std::vector<LocalInstance>& instances);
shared::Result<std::vector<LocalInstance>> parse_instances(std::string_view text);

}  // namespace launcher::version
