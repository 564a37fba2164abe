/*
 * Turns an instance name into a lock file path and tries that lock, to start a game, to remove the
 * instance or just to ask. A try ends in an error, in an empty result when the lock is held
 * elsewhere, or in the lock itself, which the returned GameLock then owns.
 */
#include "launch/game_lock.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "launch/launch.hpp"
#include "paths.hpp"

namespace launcher::launch {

namespace fs = std::filesystem;
using shared::Error;
using shared::Result;

fs::path game_lock_path(const fs::path& launcher_dir, std::string_view name) {
  // The suffix is appended as text, so dots in a name survive: "1.20" gives "1.20.lock", where
  // replace_extension would give "1.lock". The name is not checked here.
  return launcher_dir / GAME_LOCKS_DIR / (std::string(name) + ".lock");
}

Error game_running(std::string_view name) {
  return Error::module(LaunchError::GameRunning, fmt::format("The game of instance {} is running", name));
}

Result<GameLock> GameLock::for_launch(const fs::path& launcher_dir, std::string_view name) {
  // Checked first, because the name becomes part of a path whose parent folder is created next.
  if (auto valid = shared::paths::check_component(name); !valid) return shared::fail(std::move(valid.error()));
  auto file = shared::paths::parent_created(game_lock_path(launcher_dir, name));
  if (!file) return shared::fail(std::move(file.error()));
  auto taken = shared::platform::FileLock::try_lock(*file);
  if (!taken) return shared::fail(std::move(taken.error()));
  if (!*taken) return shared::fail(game_running(name));
  GameLock lock;
  lock.lock_ = std::move(*taken);
  return lock;
}

Result<GameLock> GameLock::for_removal(const fs::path& launcher_dir, std::string_view name) {
  if (auto valid = shared::paths::check_component(name); !valid) return shared::fail(std::move(valid.error()));
  auto taken = shared::platform::FileLock::try_lock_existing(game_lock_path(launcher_dir, name));
  // Must precede the general error return: a missing file is success here, with an empty GameLock
  // whose native_handle() is -1.
  if (!taken && taken.error().errno_value() == ENOENT) return GameLock{};
  if (!taken) return shared::fail(std::move(taken.error()));
  if (!*taken) return shared::fail(game_running(name));
  GameLock lock;
  lock.lock_ = std::move(*taken);
  return lock;
}

bool game_runs(const fs::path& launcher_dir, std::string_view name) {
  if (!shared::paths::check_component(name)) return false;
  auto taken = shared::platform::FileLock::try_lock_existing(game_lock_path(launcher_dir, name));
  // True only when the try succeeded but yielded no lock; a missing file is an error, hence false.
  return taken && !*taken;
}

}  // namespace launcher::launch
