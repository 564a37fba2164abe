/*
 * Keeps a folder to one launcher at a time with a file lock, and lets later launchers reach the
 * holder over a local socket in the same folder. A claim has one State for the data folder and,
 * once added, another for the launcher folder, each with its own lock, listener and serving
 * thread. The lock alone decides who holds a folder; the socket only carries the request to show
 * the window. A launcher that finds the lock taken asks the holder, then gives up, waits or ends
 * it according to the answer, trying the lock again each round.
 */
#include "utils/single_launcher.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "logs.hpp"
#include "platform/local_socket.hpp"

namespace launcher::utils {

namespace {

constexpr shared::logs::Target LOG{"launcher::utils"};
// The asking and the answering launcher are separate processes, so these texts are a contract
// between them.
constexpr std::string_view SHOW_REQUEST = "show\n";
constexpr std::string_view SHOWN_ANSWER = "shown\n";
// Has no newline of its own, because the process id and the age follow it, as in "not ready 4321
// 1500".
constexpr std::string_view NOT_READY_ANSWER = "not ready";
// How long a window that has been drawn has to take a request to show
// itself: one that does not (its thread is stuck) is not answered for, so
// the other launcher says that this one does not answer.
constexpr auto RAISE_LIMIT = std::chrono::seconds(2);

}  // namespace

// The claim on one folder: its lock, and the thread that answers on its socket.
struct LauncherClaim::State {
  shared::platform::FileLock lock;
  // Empty when the socket could not be opened; the folder is held all the same.
  std::optional<shared::platform::LocalListener> listener;
  // May be null: a request is then answered as shown without any window being asked.
  std::shared_ptr<gui::RaiseRequests> raise;
  std::filesystem::path folder;
  std::string_view what;  // "data folder" or "launcher folder", for the log
  // Written by the thread that stops the serving and read by the serving thread, hence atomic.
  std::atomic<bool> stopping{false};
  // Must be joined before the State is destroyed, since destroying a joinable std::thread
  // terminates the program; stop() sees to that.
  std::thread thread;
  // Cleared for good by stop(), which makes a second stop() do nothing.
  bool held = true;
  bool told_waiting = false;  // on the serving thread
  // The start of the age reported to waiting launchers: the time since this claim, on a clock that
  // does not jump when the system time is set.
  const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

  explicit State(shared::platform::FileLock l) : lock(std::move(l)) {}

  // The claim on `folder`, null when another launcher holds it.
  static shared::Result<std::unique_ptr<State>> take(const std::filesystem::path& folder,
                                                     std::shared_ptr<gui::RaiseRequests> raise, std::string_view what,
                                                     shared::platform::InheritedDescriptors* inherited) {
    auto lock = shared::platform::FileLock::try_lock(folder / LOCK_FILE_NAME, inherited);
    if (!lock) return shared::fail(std::move(lock.error()).context("Failed to lock the " + std::string(what)));
    // No error, but no lock either: another launcher has it.
    if (!*lock) return std::unique_ptr<State>{};
    auto state = std::make_unique<State>(std::move(**lock));
    state->raise = std::move(raise);
    state->folder = folder;
    state->what = what;
    // Opened only once the lock is held, so a launcher that loses the race never touches the
    // holder's socket.
    auto listener = shared::platform::LocalListener::open(folder / SOCKET_FILE_NAME, inherited);
    if (listener) {
      state->listener.emplace(std::move(*listener));
      state->start_serving();
    } else {
      // Not a failure of the claim: the lock still keeps others out, they just get no answer.
      LOG.error("Other launchers started on this {} cannot reach this one:\n{}", what, listener.error().detailed());
    }
    return state;
  }

  // Serves one request at a time; a client that sends nothing is given up
  // after a moment.
  void serve() {
    while (!stopping) {
      auto connection = listener->accept(std::chrono::hours(1));
      if (!connection) {
        LOG.error("Failed to wait for other launchers:\n{}", connection.error().detailed());
        return;
      }
      // No connection came; the loop goes back to look at stopping.
      if (!*connection) continue;
      auto line = (*connection)->read_line(SHOW_REQUEST.size(), std::chrono::seconds(2));
      // Anything but the exact request is dropped unanswered, and the connection goes with the end
      // of this round.
      if (!line || *line != SHOW_REQUEST) continue;
      if (raise && !raise->shown()) {
        // Still on the way to a window: the other launcher waits for it.
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        if (!told_waiting) LOG.info("Another launcher was started on this {} before this one's window: it waits", what);
        // Logged once only, since a waiting launcher asks again every fraction of a second.
        told_waiting = true;
        (void)(*connection)->write(fmt::format("{} {} {}\n", NOT_READY_ANSWER, ::getpid(), age.count()));
        continue;
      }
      // Blocks this thread for up to RAISE_LIMIT, during which no other request is served.
      if (raise && !raise->request(RAISE_LIMIT)) {
        LOG.error("Another launcher was started on this {}, and this one's window did not take the request to show "
                  "itself within {} s: not answered",
                  what, RAISE_LIMIT.count());
        continue;
      }
      LOG.info("Another launcher was started on this {}: showing this one's window", what);
      (void)(*connection)->write(SHOWN_ANSWER);
    }
  }

  void start_serving() {
    // Safe to repeat: a running thread is left alone, and without a listener there is nothing to
    // serve.
    if (!listener || thread.joinable()) return;
    // The flag and the listener are reset before the thread starts, or it could see the earlier
    // stop and return at once.
    stopping = false;
    listener->restart();
    // The thread keeps a plain pointer to this State, which stays valid when the claim is moved
    // because the State lives behind a unique_ptr.
    thread = std::thread([this] { serve(); });
  }

  void stop_serving() {
    // The flag goes first, so that a serving thread woken by the listener's stop finds it set and
    // leaves its loop. A request being handled is finished before join returns.
    stopping = true;
    if (listener) listener->stop();
    if (thread.joinable()) thread.join();
  }

  void stop() {
    if (!held) return;
    held = false;
    // The thread must be gone before its listener is destroyed, and the listener before the lock
    // is released, so that the next holder does not meet this one's socket still in use.
    stop_serving();
    listener.reset();
    lock.release();
  }
};

// Three outcomes: an error, an empty optional when another launcher holds the folder, or the
// claim.
shared::Result<std::optional<LauncherClaim>> LauncherClaim::take(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<gui::RaiseRequests> raise,
                                                                 shared::platform::InheritedDescriptors* inherited) {
  auto state = State::take(data_dir, std::move(raise), "data folder", inherited);
  if (!state) return shared::fail(std::move(state.error()));
  if (!*state) return std::optional<LauncherClaim>{};
  return std::optional<LauncherClaim>(LauncherClaim(std::move(*state)));
}

shared::Result<bool> LauncherClaim::add_launcher_folder(const std::filesystem::path& launcher_dir,
                                                        shared::platform::InheritedDescriptors* inherited) {
  if (!held()) return shared::fail_text("The data folder is not held");
  // Once a launcher folder is held, a further call succeeds without looking at the path it is
  // given.
  if (holds_launcher_folder()) return true;
  // The same folder by another name (a link, a trailing "/."): its one lock is held already.
  std::error_code ec;
  // A failed comparison gives false and leads to an ordinary attempt at the lock.
  if (std::filesystem::equivalent(state_->folder, launcher_dir, ec)) {
    launcher_folder_is_data_folder_ = true;
    return true;
  }
  // Both folders share one raise object, so a request through either socket shows the same window.
  auto state = State::take(launcher_dir, state_->raise, "launcher folder", inherited);
  if (!state) return shared::fail(std::move(state.error()));
  // The claim on the data folder is unaffected, so the caller can try again later.
  if (!*state) return false;
  launcher_folder_ = std::move(*state);
  return true;
}

bool LauncherClaim::holds_launcher_folder() const {
  return held() && (launcher_folder_is_data_folder_ || (launcher_folder_ && launcher_folder_->held));
}

LauncherClaim::LauncherClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moved-from claim may keep its launcher_folder_is_data_folder_ flag, but with state_ null
// held() is false and the flag has no effect.
LauncherClaim::LauncherClaim(LauncherClaim&&) noexcept = default;
LauncherClaim& LauncherClaim::operator=(LauncherClaim&& other) noexcept {
  if (this != &other) {
    // The present folders are stopped first; overwriting their pointers would destroy States whose
    // threads still run.
    release();
    state_ = std::move(other.state_);
    launcher_folder_ = std::move(other.launcher_folder_);
    launcher_folder_is_data_folder_ = std::exchange(other.launcher_folder_is_data_folder_, false);
  }
  return *this;
}
LauncherClaim::~LauncherClaim() { release(); }

// Gives the folders up in the reverse order of taking them. The States remain with held false, so
// calling this again, or on a moved-from claim, does nothing.
void LauncherClaim::release() {
  if (launcher_folder_) launcher_folder_->stop();
  if (state_) state_->stop();
}

bool LauncherClaim::held() const { return state_ && state_->held; }

// Stops the answering but keeps locks and sockets, so no other launcher can take the folders
// meanwhile. Returns once both threads have ended; resume starts them again.
void LauncherClaim::pause() {
  if (!held()) return;
  state_->stop_serving();
  if (launcher_folder_ && launcher_folder_->held) launcher_folder_->stop_serving();
}

void LauncherClaim::resume() {
  if (!held()) return;
  state_->start_serving();
  if (launcher_folder_ && launcher_folder_->held) launcher_folder_->start_serving();
}

// One lock descriptor and, where a socket is open, one listener descriptor for each folder held,
// so at most four. The claim goes on owning them.
std::vector<int> LauncherClaim::descriptors() const {
  std::vector<int> fds;
  if (!held()) return fds;
  for (const State* s : {state_.get(), launcher_folder_.get()}) {
    if (!s || !s->held) continue;
    fds.push_back(s->lock.fd());
    if (s->listener) fds.push_back(s->listener->fd());
  }
  return fds;
}

// Sends one request and sorts the reply. A failed request, an empty reply and an unknown one all
// give the default answer, so callers need no error path.
HolderAnswer ask_running_launcher(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  auto answer = shared::platform::local_request(folder / SOCKET_FILE_NAME, SHOW_REQUEST, limit);
  if (!answer) {
    LOG.debug("The launcher that runs on this folder does not answer:\n{}", answer.error().detailed());
    return {};
  }
  if (*answer == SHOWN_ANSWER) return {.kind = HolderAnswer::Kind::Shown};
  if (answer->empty()) {
    // Its window did not take the request (its thread is stuck).
    LOG.debug("The launcher that runs on this folder took the request and gave no answer");
    return {};
  }
  // "not ready <pid> <milliseconds>"
  std::string_view rest(*answer);
  // The newline shows that the reply arrived whole; a cut "not ready 43" must not pass for process
  // 43.
  if (rest.starts_with(NOT_READY_ANSWER) && rest.ends_with('\n')) {
    rest = rest.substr(NOT_READY_ANSWER.size(), rest.size() - NOT_READY_ANSWER.size() - 1);
    int pid = 0;
    long long age = 0;
    const char* end = rest.data() + rest.size();
    // from_chars skips no blanks, so the leading space is stepped over by hand: " 4321 1500" gives
    // pid 4321, then an age of 1500 ms.
    auto parsed = std::from_chars(rest.data() + (rest.starts_with(' ') ? 1 : 0), end, pid);
    if (parsed.ec == std::errc() && parsed.ptr < end && *parsed.ptr == ' ') {
      auto aged = std::from_chars(parsed.ptr + 1, end, age);
      // Nothing may follow the age, and the pid must be above 1 because it may be handed to kill,
      // where 0 and negative numbers address groups of processes and 1 is the init process.
      if (aged.ec == std::errc() && aged.ptr == end && pid > 1 && age >= 0) {
        return {.kind = HolderAnswer::Kind::NotReady, .pid = pid, .age = std::chrono::milliseconds(age)};
      }
    }
  }
  LOG.error("The launcher that runs on this folder gave an answer this one does not know: \"{}\"", *answer);
  return {};
}

bool ask_running_launcher_to_show(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  const auto answer = ask_running_launcher(folder, limit);
  if (answer.kind == HolderAnswer::Kind::Silent) LOG.error("The launcher that runs on this folder does not answer");
  // A holder that is not ready yet gives false as well, without a log line.
  return answer.kind == HolderAnswer::Kind::Shown;
}

namespace {

// Takes a folder (`try_take`: true once taken, false while another launcher
// holds it) or waits for the launcher that holds it, as `take_or_wait`
// describes; gives nothing once taken, else the holder's last answer.
shared::Result<std::optional<HolderAnswer::Kind>> take_or_wait_for_holder(
    const std::filesystem::path& folder, std::string_view what, const std::function<shared::Result<bool>()>& try_take,
    const HolderWait& wait) {
  using Clock = std::chrono::steady_clock;
  bool silent = false;
  Clock::time_point silent_since{};
  bool told_waiting = false;
  // The process already ended, so that it is not signalled again while it still answers; a new
  // holder with another pid can be.
  std::optional<int> ended;
  for (;;) {
    // Each round begins with the lock, so a holder that has gone is noticed without needing its
    // answer.
    auto taken = try_take();
    if (!taken) return shared::fail(std::move(taken.error()));
    if (*taken) return std::optional<HolderAnswer::Kind>{};
    // Taken before the request, so the time spent waiting for a reply counts as silence: one
    // request that uses up the whole answer limit is enough to give up.
    const auto asked = Clock::now();
    const auto answer = ask_running_launcher(folder, wait.answer_limit);
    switch (answer.kind) {
      case HolderAnswer::Kind::Shown:
        return std::optional(HolderAnswer::Kind::Shown);
      case HolderAnswer::Kind::NotReady: {
        // Any sign of life starts the silence count afresh.
        silent = false;
        if (!told_waiting) {
          told_waiting = true;
          LOG.info("The launcher that runs on this {} has not reached its window yet: waiting for it", what);
        }
        // The age comes from the holder, so the limit runs from its claim and not from the start
        // of this wait.
        if (answer.age >= wait.start_limit && ended != answer.pid) {
          LOG.error("The launcher that runs on this {} (process {}) has not reached its window within {} s: "
                    "ending it",
                    what, answer.pid, std::chrono::duration_cast<std::chrono::seconds>(wait.start_limit).count());
          ended = answer.pid;
          if (wait.end_holder) wait.end_holder(answer.pid);
          else ::kill(answer.pid, SIGKILL);
        }
        const auto left = wait.start_limit - answer.age;
        // Sleeps for the time left, within 50 to 500 ms: with a limit of 30 s, an age of 10 s
        // gives 500 ms, 29.8 s gives 200 ms, and anything past the limit gives 50 ms.
        std::this_thread::sleep_for(std::clamp<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(50),
            std::chrono::milliseconds(500)));
        break;
      }
      case HolderAnswer::Kind::Silent:
        // Between a holder's end and the next claim, or while a copy it
        // started takes its socket over, nobody may answer for a moment.
        if (!silent) silent_since = asked;
        silent = true;
        if (Clock::now() - silent_since >= wait.answer_limit) return std::optional(HolderAnswer::Kind::Silent);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    }
  }
}

}  // namespace

shared::Result<std::variant<LauncherClaim, HolderAnswer::Kind>> take_or_wait(
    const std::filesystem::path& data_dir, std::shared_ptr<gui::RaiseRequests> raise,
    shared::platform::InheritedDescriptors* inherited, const HolderWait& wait) {
  using Outcome = std::variant<LauncherClaim, HolderAnswer::Kind>;
  std::optional<LauncherClaim> claim;
  auto waited = take_or_wait_for_holder(data_dir, "data folder", [&]() -> shared::Result<bool> {
    // raise is copied here, not moved, because a later round may need it again.
    auto taken = LauncherClaim::take(data_dir, raise, inherited);
    if (!taken) return shared::fail(std::move(taken.error()));
    claim = std::move(*taken);
    return claim.has_value();
  }, wait);
  if (!waited) return shared::fail(std::move(waited.error()));
  // A kind means that the wait ended without the folder; an empty optional means that the lambda
  // has filled claim.
  if (*waited) return Outcome(**waited);
  return Outcome(std::move(*claim));
}

shared::Result<std::optional<HolderAnswer::Kind>> add_launcher_folder_or_wait(
    LauncherClaim& claim, const std::filesystem::path& launcher_dir,
    shared::platform::InheritedDescriptors* inherited, const HolderWait& wait) {
  // The claim keeps the data folder throughout the wait. If it does not hold that folder, the
  // first round fails with an error instead of waiting.
  return take_or_wait_for_holder(launcher_dir, "launcher folder",
                                 [&] { return claim.add_launcher_folder(launcher_dir, inherited); }, wait);
}

}  // namespace launcher::utils
