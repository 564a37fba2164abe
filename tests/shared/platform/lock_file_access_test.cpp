// The lock file of a folder claim as the player may find it: left by a run
// as root, or made read-only. Run on a thread that obeys file modes, as the
// player's launcher does, also when the tests run as root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/local_socket.hpp"
#include "support/restricted_thread.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shared::platform::FileLock;

// An exclusive lock needs no write access: a file this user may only read is
// locked through a read-only descriptor, and still keeps a second holder
// out. One it cannot open at all is an error that names it and the reason.
TEST(LockFile, AFileThatCannotBeWrittenIsLockedReadOnlyAndOneThatCannotBeOpenedIsNamed) {
  test_support::TempDir dir;
  const fs::path lock = dir / "launcher.lock";
  test_support::write_file(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0400), 0);
  std::thread([&] {
    ASSERT_TRUE(test_support::obey_file_modes_on_this_thread());
    auto first = FileLock::try_lock(lock);
    ASSERT_TRUE(first.has_value()) << first.error().detailed();
    EXPECT_TRUE(first->has_value()) << "held by nobody, yet not taken";
    auto second = FileLock::try_lock(lock);
    ASSERT_TRUE(second.has_value()) << second.error().detailed();
    EXPECT_FALSE(second->has_value()) << "two holders of one lock";
    first->reset();  // lets go
    auto third = FileLock::try_lock(lock);
    ASSERT_TRUE(third.has_value()) << third.error().detailed();
    EXPECT_TRUE(third->has_value());
    third->reset();

    ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
    auto refused = FileLock::try_lock(lock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().errno_value(), EACCES);
    EXPECT_NE(refused.error().detailed().find(lock.string()), std::string::npos) << refused.error().detailed();
    EXPECT_NE(refused.error().detailed().find("Permission denied"), std::string::npos) << refused.error().detailed();
  }).join();
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::none) << "the file's mode was changed";
}

}  // namespace
