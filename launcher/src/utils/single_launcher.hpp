// One launcher per data folder. The first one takes an exclusive lock on
// <data folder>/launcher.lock and, while it holds it, answers on the local
// socket <data folder>/launcher.sock (mode 0600, and only connections of this
// user are served); a launcher started on the same folder afterwards asks it
// to show its window there, and ends.
//
//   auto claim = utils::LauncherClaim::take(data_dir, raise);  // none: another launcher holds it
//   if (!*claim) utils::ask_running_launcher_to_show(data_dir, 5s);
//   claim->release();   // before starting a copy that will take it (the self-update)
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "gui/window.hpp"

namespace launcher::utils {

inline constexpr std::string_view LOCK_FILE_NAME = "launcher.lock";
inline constexpr std::string_view SOCKET_FILE_NAME = "launcher.sock";

class LauncherClaim {
 public:
  // Takes the lock; none when another launcher holds it. Once taken, a
  // thread answers every "show" request on the socket with
  // `raise->request()` (logged). A socket that cannot be made (a data
  // folder path too long for one) is logged: the lock still holds.
  static shared::Result<std::optional<LauncherClaim>> take(const std::filesystem::path& data_dir,
                                                           std::shared_ptr<gui::RaiseRequests> raise);
  LauncherClaim(LauncherClaim&&) noexcept;
  LauncherClaim& operator=(LauncherClaim&&) noexcept;
  ~LauncherClaim();

  // Stops answering and lets go of the lock (also done by the destructor).
  void release();
  bool held() const;

 private:
  struct State;
  explicit LauncherClaim(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Asks the launcher that holds the data folder to show and raise its window;
// true once it has said it does, false when it does not answer within `limit`.
bool ask_running_launcher_to_show(const std::filesystem::path& data_dir, std::chrono::milliseconds limit);

}  // namespace launcher::utils
