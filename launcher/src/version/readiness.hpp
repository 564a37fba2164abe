// Whether a launch of an instance now would start what its last successful
// sync placed.
//
//   auto copies = std::make_shared<IndexCopies>();  // kept for the run
//   auto readiness = co_await check_launch_readiness(metadata, synced_entry(storage, metadata->name),
//                                                    launcher_dir, assets_dir, blocking, copies);
//   if (!readiness.ready) ...sync first (readiness.reason says why)...
//
// An instance is ready only while (a) its record is for the entry the last
// successful sync recorded (and the server, when it lists the instance,
// still lists that entry), and (b) every file the launch reads that the
// sync places outside the libraries is on disk with the SHA-1 the chain
// names: the client jar, the logger configuration, the asset index, and the
// copies a virtual or map-to-resources index has its game read under their
// own names. Two instances may name one such file id with other bytes; the
// one synced last owns the file, and the other is not ready until a sync has
// brought its own bytes back. This is the one place that decides it: the
// launch panel, the status line, the automatic launch and the launch itself
// ask here.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "version/asset_metadata.hpp"
#include "version/complete_version_metadata.hpp"
#include "version/instance_storage.hpp"

namespace launcher::version {

struct LaunchReadiness {
  bool ready = false;
  std::string reason;  // why not (for the log); empty when ready
};

// The entry the last successful sync of `name` recorded (the first local
// entry of that name in `storage`, when it is UpToDate), while the server's
// entry of it (`InstanceStorage::server_entry`), when there is one, is that
// same entry; else none.
std::optional<VersionInfo> synced_entry(const InstanceStorage& storage, std::string_view name);

// What asset indexes say about the copies their games read under their own
// names, by the index's SHA-1: an index whose bytes are unchanged is read
// (parsed) once per run, and the paths and SHA-1 of its copies below a folder
// are worked out once, however often its instance is checked. Shared by the
// checks of one window; any thread.
class IndexCopies {
 public:
  using Index = shared::version::asset_metadata::AssetsMetadata;
  // The copies below one folder: `sha1[i]` (lower-case) is that of `paths[i]`.
  struct Copies {
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> sha1;
  };
  // The index of that SHA-1 as read before: its flags, and its objects when
  // it is virtual or maps to resources (none kept otherwise); null when not read yet.
  std::shared_ptr<const Index> find(const std::string& sha1) const;
  // Keeps what `index` (the bytes of `sha1`) says.
  std::shared_ptr<const Index> keep(const std::string& sha1, Index index);
  // The copies of the index of `sha1` below `dir` as worked out before; null when not yet.
  std::shared_ptr<const Copies> find_copies(const std::string& sha1, const std::filesystem::path& dir) const;
  std::shared_ptr<const Copies> keep_copies(const std::string& sha1, const std::filesystem::path& dir, Copies copies);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Index>> by_sha1_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Copies>> copies_;
};

// `recorded`: `synced_entry` of the instance. Creates nothing; hashes on `blocking`,
// the named copies (thousands of files for the oldest games) side by side,
// together with the jar, the logger configuration and the index once the
// index's SHA-1 is known to `copies`.
// `copies` keeps what the index says between checks.
asio::awaitable<LaunchReadiness> check_launch_readiness(SharedMetadata metadata, std::optional<VersionInfo> recorded,
                                                        std::filesystem::path launcher_dir,
                                                        std::filesystem::path assets_dir,
                                                        asio::any_io_executor blocking,
                                                        std::shared_ptr<IndexCopies> copies);

}  // namespace launcher::version
