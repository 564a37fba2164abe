// One launcher per data folder and per launcher folder. The first one takes
// an exclusive lock on <folder>/launcher.lock of its data folder and of its
// launcher folder (one lock when they are the same folder) and, while it
// holds them, answers on the local socket <folder>/launcher.sock of each
// (mode 0600, and only connections of this user are served); a launcher
// started afterwards on the same data folder, or on another data folder
// whose configuration names the same launcher folder, asks it to show its
// window there, and ends.
//
//   auto claim = utils::LauncherClaim::take(data_dir, raise);  // none: another launcher holds it
//   if (!*claim) utils::ask_running_launcher_to_show(data_dir, 5s);
//   auto taken = (*claim)->add_launcher_folder(launcher_dir);  // before anything there is read
//   if (!*taken) utils::ask_running_launcher_to_show(launcher_dir, 5s);
//   // as a start does it, waiting for a holder still on its way to its window:
//   auto answer = utils::add_launcher_folder_or_wait(*claim, launcher_dir, inherited, {.start_limit = 60s});
//   claim->pause();  auto fds = claim->descriptors();   // handed to the copy the self-update starts
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "gui/window.hpp"
#include "platform/local_socket.hpp"

namespace launcher::utils {

inline constexpr std::string_view LOCK_FILE_NAME = "launcher.lock";
inline constexpr std::string_view SOCKET_FILE_NAME = "launcher.sock";

class LauncherClaim {
 public:
  // Takes the lock; none when another launcher holds it. Once taken, a
  // thread answers every "show" request on the socket: once a window of this
  // process has been drawn, with "shown" when that window took the request
  // (`raise->request`, logged) within a moment, else not at all (its thread
  // is stuck: the other launcher says that this one does not answer); before
  // that with "not ready" (this process is still on its way to its window).
  // A socket that cannot be made (a data folder path too long for one) is
  // logged: the lock still holds. The lock and the socket of the
  // program that started this one, handed over in `inherited`, are adopted.
  static shared::Result<std::optional<LauncherClaim>> take(const std::filesystem::path& data_dir,
                                                           std::shared_ptr<gui::RaiseRequests> raise,
                                                           shared::platform::InheritedDescriptors* inherited = nullptr);
  LauncherClaim(LauncherClaim&&) noexcept;
  LauncherClaim& operator=(LauncherClaim&&) noexcept;
  ~LauncherClaim();

  // Claims the launcher folder too, as the data folder: its lock, and its
  // socket answered with the same `raise`, held until `release`. True when
  // taken, or when it is the data folder itself (the one lock covers both);
  // false when another launcher holds it (the claim keeps the data folder).
  // The launcher folder's lock and socket handed over in `inherited` are adopted.
  shared::Result<bool> add_launcher_folder(const std::filesystem::path& launcher_dir,
                                           shared::platform::InheritedDescriptors* inherited = nullptr);
  // Whether no other launcher can use the launcher folder while this claim lasts.
  bool holds_launcher_folder() const;

  // Stops answering and lets go of the locks (also done by the destructor).
  void release();
  bool held() const;

  // The hand-over to a copy this program starts (the self-update): `pause`
  // stops answering but keeps the lock and the socket, whose descriptors
  // the copy is given (`descriptors`), so the claim never lapses; the copy
  // answers from then on. `resume` answers again (the copy did not start).
  void pause();
  void resume();
  std::vector<int> descriptors() const;

 private:
  struct State;
  explicit LauncherClaim(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;            // the data folder's
  std::unique_ptr<State> launcher_folder_;  // the launcher folder's, when it is another folder
  bool launcher_folder_is_data_folder_ = false;
};

// What the launcher that holds a data folder or a launcher folder said.
struct HolderAnswer {
  enum class Kind {
    Shown,     // it shows and raises its window
    NotReady,  // it has not reached its window yet
    Silent,    // no answer within the limit (or nobody listens)
  };
  Kind kind = Kind::Silent;
  int pid = 0;                        // with NotReady: its process
  std::chrono::milliseconds age{0};   // with NotReady: how long it has held the claim
};

// Asks the launcher that holds the folder (a data folder or a launcher
// folder) to show and raise its window.
HolderAnswer ask_running_launcher(const std::filesystem::path& folder, std::chrono::milliseconds limit);
// True once it has said it shows its window.
bool ask_running_launcher_to_show(const std::filesystem::path& folder, std::chrono::milliseconds limit);

// What a start that finds the data folder held does: it asks the holder to
// show itself; while the holder answers "not ready" it waits for it, and a
// holder that has still not reached its window after `start_limit` is ended
// (`end_holder` with its process id; by default SIGKILL); once the holder is
// gone the claim is taken as at any start. Gives the claim, or the holder's
// last answer: Shown, or Silent when it has not answered for `answer_limit`.
// `add_launcher_folder_or_wait` does the same for the launcher folder of a
// claim on the data folder: nothing once the claim holds it too.
struct HolderWait {
  std::chrono::milliseconds start_limit;
  std::chrono::milliseconds answer_limit = std::chrono::seconds(5);
  std::function<void(int pid)> end_holder{};
};
shared::Result<std::variant<LauncherClaim, HolderAnswer::Kind>> take_or_wait(
    const std::filesystem::path& data_dir, std::shared_ptr<gui::RaiseRequests> raise,
    shared::platform::InheritedDescriptors* inherited, const HolderWait& wait);
shared::Result<std::optional<HolderAnswer::Kind>> add_launcher_folder_or_wait(
    LauncherClaim& claim, const std::filesystem::path& launcher_dir,
    shared::platform::InheritedDescriptors* inherited, const HolderWait& wait);

}  // namespace launcher::utils
