#include "utils/single_launcher.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include "logs.hpp"
#include "platform/local_socket.hpp"

namespace launcher::utils {

namespace {

constexpr shared::logs::Target LOG{"launcher::utils"};
constexpr std::string_view SHOW_REQUEST = "show\n";
constexpr std::string_view SHOWN_ANSWER = "shown\n";

}  // namespace

struct LauncherClaim::State {
  shared::platform::FileLock lock;
  std::optional<shared::platform::LocalListener> listener;
  std::shared_ptr<gui::RaiseRequests> raise;
  std::atomic<bool> stopping{false};
  std::thread thread;
  bool held = true;

  explicit State(shared::platform::FileLock l) : lock(std::move(l)) {}

  // Serves one request at a time; a client that sends nothing is given up
  // after a moment.
  void serve() {
    while (!stopping) {
      auto connection = listener->accept(std::chrono::hours(1));
      if (!connection) {
        LOG.error("Failed to wait for other launchers:\n{}", connection.error().detailed());
        return;
      }
      if (!*connection) continue;
      auto line = (*connection)->read_line(SHOW_REQUEST.size(), std::chrono::seconds(2));
      if (!line || *line != SHOW_REQUEST) continue;
      LOG.info("Another launcher was started on this data folder: showing this one's window");
      if (raise) raise->request();
      (void)(*connection)->write(SHOWN_ANSWER);
    }
  }

  void stop() {
    if (!held) return;
    held = false;
    stopping = true;
    if (listener) listener->stop();
    if (thread.joinable()) thread.join();
    listener.reset();
    lock.release();
  }
};

shared::Result<std::optional<LauncherClaim>> LauncherClaim::take(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<gui::RaiseRequests> raise) {
  auto lock = shared::platform::FileLock::try_lock(data_dir / LOCK_FILE_NAME);
  if (!lock) return shared::fail(std::move(lock.error()).context("Failed to lock the data folder"));
  if (!*lock) return std::optional<LauncherClaim>{};
  auto state = std::make_unique<State>(std::move(**lock));
  state->raise = std::move(raise);
  auto listener = shared::platform::LocalListener::open(data_dir / SOCKET_FILE_NAME);
  if (listener) {
    state->listener.emplace(std::move(*listener));
    state->thread = std::thread([s = state.get()] { s->serve(); });
  } else {
    LOG.error("Other launchers started on this data folder cannot reach this one:\n{}",
              listener.error().detailed());
  }
  return std::optional<LauncherClaim>(LauncherClaim(std::move(state)));
}

LauncherClaim::LauncherClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
LauncherClaim::LauncherClaim(LauncherClaim&&) noexcept = default;
LauncherClaim& LauncherClaim::operator=(LauncherClaim&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
LauncherClaim::~LauncherClaim() { release(); }

void LauncherClaim::release() {
  if (state_) state_->stop();
}

bool LauncherClaim::held() const { return state_ && state_->held; }

bool ask_running_launcher_to_show(const std::filesystem::path& data_dir, std::chrono::milliseconds limit) {
  auto answer = shared::platform::local_request(data_dir / SOCKET_FILE_NAME, SHOW_REQUEST, limit);
  if (!answer) {
    LOG.error("The launcher that runs on this data folder does not answer:\n{}", answer.error().detailed());
    return false;
  }
  return *answer == SHOWN_ANSWER;
}

}  // namespace launcher::utils
