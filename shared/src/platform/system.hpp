// What the program asks of the operating system: user folders, memory, its own
// executable, private scratch folders, signals. Linux implementation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "platform/environment.hpp"

namespace shared::platform {

// The platform the game's rules are evaluated for.
inline constexpr std::string_view os_name = "linux";
inline constexpr std::string_view os_arch = "x86_64";

// The per-user folder that holds application data: $XDG_DATA_HOME, else
// $HOME/.local/share. None without a home folder.
std::optional<std::filesystem::path> user_data_root(const Environment& env);
// The per-user cache folder: $XDG_CACHE_HOME, else $HOME/.cache.
std::optional<std::filesystem::path> user_cache_root(const Environment& env);

// Makes sure `dir` is a directory private to this user: created (with missing
// parents) with mode 0700 when missing; a symbolic link, something other than
// a directory, or a directory owned by another user is refused; an existing
// directory of ours is narrowed to 0700.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Total physical memory in KiB (sysinfo); none when it cannot be read.
std::optional<std::uint64_t> read_total_memory_kib();

// Path of the running executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

// Swaps what two paths name in one step, so that each always names a whole
// file or folder: renameat2 with RENAME_EXCHANGE on Linux, renamex_np with
// RENAME_SWAP on macOS. Fails with ENOSYS where the system (or the file
// system, EINVAL) has no such call; the caller then works with plain renames.
Result<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `error` of `exchange_paths` says only that the call is missing.
bool is_exchange_unsupported(const Error& error);

// Flushes the file or folder at `path` (a link there is not followed) to
// disk: its bytes and, for a folder, the names in it (fsync).
Result<void> sync_to_disk(const std::filesystem::path& path);

// The calling process ends (SIGKILL) when the one that started it ends, or
// at once when that one has ended already (call it first thing, on the
// main thread). Where the system cannot tell, nothing happens.
void end_with_parent();

// Ignores SIGPIPE for the whole process (writes to closed sockets then fail
// with EPIPE instead of ending it).
void ignore_sigpipe();

// Runs `on_sigint` on a detached thread named "ctrl-c" whenever SIGINT arrives
// (the signal handler only writes to a pipe). Install once.
Result<void> install_sigint_thread(std::function<void()> on_sigint);

}  // namespace shared::platform
