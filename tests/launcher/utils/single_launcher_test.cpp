// One launcher per data folder and per launcher folder: the claim, and the
// request of a second launcher to the one that holds it (in one process, as
// two would do it).
#include "utils/single_launcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <variant>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::utils::LauncherClaim;

// A window that has drawn its first frame, as the runner's loop is to the
// raise requests: woken by a request, it takes it before its next frame. A
// frame can be held (`hold_frames`), as a window thread stuck in a frame.
class StandInWindow {
 public:
  explicit StandInWindow(std::shared_ptr<launcher::gui::RaiseRequests> raise) : raise_(std::move(raise)) {
    raise_->attach([this] {
      std::lock_guard lock(mutex_);
      woken_ = true;
      wake_.notify_all();
    });
    raise_->mark_shown();
    loop_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stop_) {
        wake_.wait(lock, [this] { return woken_ || stop_; });
        woken_ = false;
        lock.unlock();
        {
          std::lock_guard frame(frame_);  // the frame loop's turn
          if (raise_->take()) {
            ++taken_;
            taken_.notify_all();
          }
        }
        lock.lock();
      }
    });
  }
  ~StandInWindow() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    loop_.join();
    raise_->detach();
  }
  // While the returned lock lives, the loop is stuck in a frame.
  std::unique_lock<std::mutex> hold_frames() { return std::unique_lock(frame_); }
  int taken() const { return taken_; }
  // Waits until the loop has counted `n` requests taken: a holder answers
  // "shown" once the request is taken, which may come before the count.
  int taken_at_least(int n) const {
    for (int seen = taken_.load(); seen < n; seen = taken_.load()) taken_.wait(seen);
    return taken_.load();
  }

 private:
  std::shared_ptr<launcher::gui::RaiseRequests> raise_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stop_ = false;
  std::mutex frame_;
  std::atomic<int> taken_{0};
  std::thread loop_;
};

TEST(LauncherClaim, OneHolderPerDataFolderAndTheOthersAskItToShowItself) {
  test_support::TempDir data;
  auto raise = std::make_shared<launcher::gui::RaiseRequests>();
  auto first = LauncherClaim::take(data.path(), raise);
  ASSERT_TRUE(first.has_value()) << first.error().detailed();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());

  auto second = LauncherClaim::take(data.path(), nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().detailed();
  EXPECT_FALSE(second->has_value()) << "two claims on one data folder";

  // Only this user can reach the holder.
  const auto socket = fs::symlink_status(data / "launcher.sock");
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(socket.permissions() & fs::perms::all, fs::perms(0600));

  EXPECT_FALSE(raise->take());
  {
    StandInWindow window(raise);  // its window is up
    EXPECT_TRUE(launcher::utils::ask_running_launcher_to_show(data.path(), 10s));
    EXPECT_EQ(window.taken_at_least(1), 1);
  }
  EXPECT_FALSE(raise->take());

  // Let go: nobody answers, and the next start takes the claim.
  (*first)->release();
  EXPECT_FALSE((*first)->held());
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "launcher.sock")));
  EXPECT_FALSE(launcher::utils::ask_running_launcher_to_show(data.path(), 2s));
  auto third = LauncherClaim::take(data.path(), raise);
  ASSERT_TRUE(third.has_value()) << third.error().detailed();
  EXPECT_TRUE(third->has_value());
}

// The launcher folder is claimed as the data folder is: a launcher on another
// data folder that names the same launcher folder finds it held and asks the
// holder to show itself. A launcher folder that is the data folder (under any
// name) needs no second lock.
TEST(LauncherClaim, TheLauncherFolderIsHeldByOneLauncherWhateverItsDataFolder) {
  test_support::TempDir first_data;
  test_support::TempDir second_data;
  test_support::TempDir shared;
  auto raise = std::make_shared<launcher::gui::RaiseRequests>();
  std::optional<StandInWindow> window(raise);  // its window is up
  auto first = LauncherClaim::take(first_data.path(), raise);
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto added = (*first)->add_launcher_folder(shared.path());
  ASSERT_TRUE(added.has_value()) << added.error().detailed();
  EXPECT_TRUE(*added);
  EXPECT_TRUE((*first)->holds_launcher_folder());
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(shared / "launcher.sock")));

  auto second = LauncherClaim::take(second_data.path(), nullptr);
  ASSERT_TRUE(second.has_value() && second->has_value()) << "its own data folder is free";
  auto refused = (*second)->add_launcher_folder(shared.path());
  ASSERT_TRUE(refused.has_value()) << refused.error().detailed();
  EXPECT_FALSE(*refused) << "two launchers on one launcher folder";
  EXPECT_FALSE((*second)->holds_launcher_folder());
  EXPECT_TRUE(launcher::utils::ask_running_launcher_to_show(shared.path(), 10s));
  EXPECT_EQ(window->taken_at_least(1), 1);
  window.reset();

  // Let go of: the launcher folder goes with the data folder.
  (*first)->release();
  EXPECT_FALSE((*first)->holds_launcher_folder());
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "launcher.sock")));
  auto taken = (*second)->add_launcher_folder(shared.path());
  ASSERT_TRUE(taken.has_value()) << taken.error().detailed();
  EXPECT_TRUE(*taken);

  // The data folder as its own launcher folder, also through a link: one lock.
  test_support::TempDir alone;
  fs::create_directory_symlink(alone.path(), shared / "alone-link");
  auto single = LauncherClaim::take(alone.path(), raise);
  ASSERT_TRUE(single.has_value() && single->has_value());
  for (const fs::path& name : {alone.path(), alone.path() / ".", shared / "alone-link"}) {
    SCOPED_TRACE(name.string());
    auto same = (*single)->add_launcher_folder(name);
    ASSERT_TRUE(same.has_value()) << same.error().detailed();
    EXPECT_TRUE(*same) << "the launcher held its own data folder against itself";
  }
  EXPECT_TRUE((*single)->holds_launcher_folder());
  auto other = LauncherClaim::take(alone.path(), nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

using launcher::utils::HolderAnswer;
using Outcome = std::variant<LauncherClaim, HolderAnswer::Kind>;

// The claim passes to the copy a self-update starts without a moment in
// which a third start could take it: the copy adopts the lock and the
// socket it is handed (here, copies of the descriptors, as a started
// program has them), and a request made during the hand-over is answered by
// the copy.
TEST(LauncherClaim, TheClaimPassesToAStartedCopyWithoutAGap) {
  test_support::TempDir data;
  auto first = LauncherClaim::take(data.path(), std::make_shared<launcher::gui::RaiseRequests>());
  ASSERT_TRUE(first.has_value() && first->has_value());
  (*first)->pause();
  std::string handed;
  for (int fd : (*first)->descriptors()) handed += (handed.empty() ? "" : ",") + std::to_string(::dup(fd));
  ASSERT_FALSE(handed.empty());
  // The old program no longer answers; the copy has not taken anything yet.
  auto third = LauncherClaim::take(data.path(), nullptr);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->has_value()) << "a third start took the claim during the hand-over";
  auto asked = std::async(std::launch::async, [&] { return launcher::utils::ask_running_launcher(data.path(), 20s); });

  auto inherited = shared::platform::InheritedDescriptors::parse(handed + ",1,x");
  auto raise = std::make_shared<launcher::gui::RaiseRequests>();
  StandInWindow window(raise);
  auto copy = LauncherClaim::take(data.path(), raise, &inherited);
  ASSERT_TRUE(copy.has_value()) << copy.error().detailed();
  ASSERT_TRUE(copy->has_value()) << "the copy did not adopt the claim";
  EXPECT_TRUE(inherited.empty());
  EXPECT_EQ(asked.get().kind, HolderAnswer::Kind::Shown);
  EXPECT_EQ(window.taken_at_least(1), 1);
}

// A holder that has not reached its window yet answers "not ready"; the
// next start waits for it, on the data folder and on the launcher folder
// alike: it is shown once the window is there, and the start takes over when
// the holder ends, or ends a holder that has not got there within the start
// limit.
TEST(LauncherClaim, AStartWaitsForAHolderOnItsWayToItsWindow) {
  enum class Folder { Data, Launcher };
  enum class Then { WindowShown, HolderEnds, NeverShown };
  for (const Folder folder : {Folder::Data, Folder::Launcher}) {
    for (const Then then : {Then::WindowShown, Then::HolderEnds, Then::NeverShown}) {
      SCOPED_TRACE(testing::Message() << (folder == Folder::Data ? "data folder" : "launcher folder") << ", case "
                                      << static_cast<int>(then));
      test_support::TempDir data;
      test_support::TempDir second_data;
      test_support::TempDir shared;
      const fs::path held = folder == Folder::Data ? data.path() : shared.path();
      auto raise = std::make_shared<launcher::gui::RaiseRequests>();
      auto holder = LauncherClaim::take(data.path(), raise);
      ASSERT_TRUE(holder.has_value() && holder->has_value());
      if (folder == Folder::Launcher) {
        ASSERT_TRUE((*holder)->add_launcher_folder(shared.path()).value_or(false));
      }
      const auto answer = launcher::utils::ask_running_launcher(held, 10s);
      EXPECT_EQ(answer.kind, HolderAnswer::Kind::NotReady);
      EXPECT_EQ(answer.pid, ::getpid());
      EXPECT_FALSE(raise->take()) << "no window to raise yet";

      std::atomic<int> ended_pid{0};
      launcher::utils::HolderWait wait{.start_limit = then == Then::NeverShown ? 1s : 1h, .answer_limit = 10s};
      wait.end_holder = [&](int pid) {
        ended_pid = pid;
        (*holder)->release();
      };
      // What the start came to: a claim that holds the folder, or the holder's answer.
      struct Came {
        std::optional<HolderAnswer::Kind> answer;
        bool holds = false;
      };
      std::optional<LauncherClaim> second;
      auto waited = std::async(std::launch::async, [&]() -> shared::Result<Came> {
        if (folder == Folder::Data) {
          auto outcome = launcher::utils::take_or_wait(data.path(), nullptr, nullptr, wait);
          if (!outcome) return shared::fail(std::move(outcome.error()));
          if (auto* kind = std::get_if<HolderAnswer::Kind>(&*outcome)) return Came{.answer = *kind};
          second = std::move(std::get<LauncherClaim>(*outcome));
          return Came{.holds = second->held()};
        }
        auto own = LauncherClaim::take(second_data.path(), nullptr);
        if (!own) return shared::fail(std::move(own.error()));
        second = std::move(own->value());
        auto outcome = launcher::utils::add_launcher_folder_or_wait(*second, shared.path(), nullptr, wait);
        if (!outcome) return shared::fail(std::move(outcome.error()));
        return Came{.answer = *outcome, .holds = second->holds_launcher_folder()};
      });
      EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "the start did not wait";
      std::optional<StandInWindow> window;
      if (then == Then::WindowShown) window.emplace(raise);
      if (then == Then::HolderEnds) (*holder)->release();
      auto came = waited.get();
      ASSERT_TRUE(came.has_value()) << came.error().detailed();
      switch (then) {
        case Then::WindowShown:
          EXPECT_EQ(came->answer, HolderAnswer::Kind::Shown);
          EXPECT_FALSE(came->holds);
          EXPECT_EQ(window->taken_at_least(1), 1);
          break;
        case Then::HolderEnds:
        case Then::NeverShown:
          EXPECT_EQ(came->answer, std::nullopt) << "the start did not take over";
          EXPECT_TRUE(came->holds);
          EXPECT_EQ(ended_pid.load(), then == Then::NeverShown ? ::getpid() : 0);
          break;
      }
    }
  }
}

// A holder whose window thread is stuck in a frame (its other threads go
// on, its socket is answered) never takes a request to show itself: it does
// not say "shown", so the second start says the launcher does not answer
// (`take_or_wait` gives Silent), on the data folder and on the launcher
// folder. Once the window goes on, it takes the request left for it.
TEST(LauncherClaim, AHolderWhoseWindowThreadHangsDoesNotSayShown) {
  for (const bool launcher_folder : {false, true}) {
    SCOPED_TRACE(launcher_folder ? "launcher folder" : "data folder");
    test_support::TempDir data;
    test_support::TempDir second_data;
    test_support::TempDir shared;
    auto raise = std::make_shared<launcher::gui::RaiseRequests>();
    auto holder = LauncherClaim::take(data.path(), raise);
    ASSERT_TRUE(holder.has_value() && holder->has_value());
    ASSERT_TRUE((*holder)->add_launcher_folder(shared.path()).value_or(false));
    const fs::path held = launcher_folder ? shared.path() : data.path();
    StandInWindow window(raise);
    // Going: shown.
    EXPECT_EQ(launcher::utils::ask_running_launcher(held, 10s).kind, HolderAnswer::Kind::Shown);
    EXPECT_EQ(window.taken_at_least(1), 1);

    {
      auto stuck = window.hold_frames();
      EXPECT_EQ(launcher::utils::ask_running_launcher(held, 10s).kind, HolderAnswer::Kind::Silent);
      // As a second start waits for an answer.
      const launcher::utils::HolderWait wait{.start_limit = 1h, .answer_limit = 3s};
      if (launcher_folder) {
        auto own = LauncherClaim::take(second_data.path(), nullptr);
        ASSERT_TRUE(own.has_value() && own->has_value());
        auto outcome = launcher::utils::add_launcher_folder_or_wait(**own, shared.path(), nullptr, wait);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().detailed();
        EXPECT_EQ(*outcome, HolderAnswer::Kind::Silent);
      } else {
        auto outcome = launcher::utils::take_or_wait(data.path(), nullptr, nullptr, wait);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().detailed();
        ASSERT_TRUE(std::holds_alternative<HolderAnswer::Kind>(*outcome)) << "the second start took the claim";
        EXPECT_EQ(std::get<HolderAnswer::Kind>(*outcome), HolderAnswer::Kind::Silent);
      }
      EXPECT_EQ(window.taken(), 1);
    }
    // Its loop goes on: the window shows itself as asked.
    EXPECT_EQ(window.taken_at_least(2), 2);
  }
}

}  // namespace
