// Whether a launch of an instance now would start what its last successful
// sync placed.
//
//   auto readiness = co_await check_launch_readiness(metadata, synced_entry(storage, metadata->name),
//                                                    launcher_dir, assets_dir, blocking);
//   if (!readiness.ready) ...sync first (readiness.reason says why)...
//
// An instance is ready only while (a) its record is for the entry the last
// successful sync recorded (and the server, when it lists the instance,
// still lists that entry), and (b) every file the launch reads that the
// sync places outside the libraries is on disk with the SHA-1 the chain
// names: the logger configuration, the asset index, and the copies a
// virtual or map-to-resources index has its game read under their own
// names. Two instances may name one such file id with other bytes; the one
// synced last owns the file, and the other is not ready until a sync has
// brought its own bytes back. This is the one place that decides it: the
// launch panel, the status line, the automatic launch and the launch itself
// ask here.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// `recorded`: `synced_entry` of the instance. Creates nothing; hashes on `blocking`,
// the named copies (thousands of files for the oldest games) side by side.
asio::awaitable<LaunchReadiness> check_launch_readiness(SharedMetadata metadata, std::optional<VersionInfo> recorded,
                                                        std::filesystem::path launcher_dir,
                                                        std::filesystem::path assets_dir,
                                                        asio::any_io_executor blocking);

}  // namespace launcher::version
