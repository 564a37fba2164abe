// One launcher per data folder: the claim, and the request of a second
// launcher to the one that holds it (in one process, as two would do it).
#include "utils/single_launcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::utils::LauncherClaim;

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
  EXPECT_TRUE(launcher::utils::ask_running_launcher_to_show(data.path(), 10s));
  EXPECT_TRUE(raise->take());
  EXPECT_FALSE(raise->take());

  // Let go (as before the self-update starts its new copy): nobody answers,
  // and the next start takes the claim.
  (*first)->release();
  EXPECT_FALSE((*first)->held());
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "launcher.sock")));
  EXPECT_FALSE(launcher::utils::ask_running_launcher_to_show(data.path(), 2s));
  auto third = LauncherClaim::take(data.path(), raise);
  ASSERT_TRUE(third.has_value()) << third.error().detailed();
  EXPECT_TRUE(third->has_value());
}

}  // namespace
