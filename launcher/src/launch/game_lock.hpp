// The lock a running game holds on its instance, so that every launcher
// process (a restarted one too) sees that the game runs: the file
// <launcher dir>/game_locks/<instance name>.lock, flock'ed by the launch and
// handed to the game as an inherited descriptor. The launcher lets go of its
// own copy once the game has started, so the lock lasts exactly as long as
// the game (and whatever the game starts that keeps the descriptor).
//
//   auto lock = launch::GameLock::for_launch(launcher_dir, name);   // GameRunning when held
//   options.pass_fd = lock->native_handle();                        // then spawn, then drop `lock`
//   launch::game_runs(launcher_dir, name);                          // any process's game
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "platform/local_socket.hpp"

namespace launcher::launch {

inline constexpr std::string_view GAME_LOCKS_DIR = "game_locks";

std::filesystem::path game_lock_path(const std::filesystem::path& launcher_dir, std::string_view name);

// "The game of instance {name} is running" (LaunchError::GameRunning).
shared::Error game_running(std::string_view name);

class GameLock {
 public:
  // For a game about to start in the instance; the lock file (and its
  // folder) is made when missing. GameRunning when a game holds it.
  static shared::Result<GameLock> for_launch(const std::filesystem::path& launcher_dir, std::string_view name);
  // Held while the instance's folder is moved away, so that no game starts
  // in it meanwhile. Nothing is made (a delete must work on a full disk): a
  // lock file that is not there means no game has one. GameRunning when held.
  static shared::Result<GameLock> for_removal(const std::filesystem::path& launcher_dir, std::string_view name);

  // The descriptor the lock belongs to; -1 when there was no file to lock.
  int native_handle() const { return lock_ ? lock_->fd() : -1; }

 private:
  std::optional<shared::platform::FileLock> lock_;
};

// Whether a game of the instance runs, started by this or any other
// launcher process. Makes nothing; an unreadable lock file counts as free.
bool game_runs(const std::filesystem::path& launcher_dir, std::string_view name);

}  // namespace launcher::launch
