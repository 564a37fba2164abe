// The lock file of a folder claim as the player may find it: left by a run
// as root or by another user of a shared folder, or made read-only. Run on
// a thread that obeys file modes, or in children running as other users, as
// the player's launcher does, also when the tests run as root.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// A child process running as user `uid` (group `uid`, no other groups, a
// umask that lets nobody else read what it makes) that tries the lock on
// `file` and reports "taken", "held" or the error's number; it keeps what it
// took until `let_go`.
class LockingChild {
 public:
  LockingChild(uid_t uid, const fs::path& file) {
    int report[2];
    int release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(3);
      }
      ::umask(077);
      auto lock = FileLock::try_lock(file);
      const std::string said = !lock ? std::to_string(lock.error().errno_value()) : *lock ? "taken" : "held";
      (void)!::write(report[1], said.data(), said.size());
      ::close(report[1]);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    report_ = report[0];
    release_ = release[1];
  }
  ~LockingChild() { let_go(); }

  std::string said() {
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  void let_go() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int release_ = -1;
};

// A lock file this program makes can be opened by any later start of any
// user of the folder, whatever the umask; made by root in a folder another
// user owns, it belongs to that user. A lock still held is "held" to the
// other user, not an error.
TEST(LockFile, ALockMadeByOneUserIsTakenByTheNextUserOfTheFolder) {
  constexpr uid_t root = 0;
  constexpr uid_t player = 64001;
  constexpr uid_t other_player = 64002;
  struct Row {
    const char* name;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t first;
    bool first_still_holds;
    uid_t second;
    const char* second_gets;
    uid_t file_owner;
  };
  const std::vector<Row> rows = {
      {"root first, then the player in the player's data folder", player, 0755, root, false, player, "taken", player},
      {"root first, then a player in a shared folder", root, 01777, root, false, player, "taken", root},
      {"two players on a shared folder", root, 01777, player, false, other_player, "taken", player},
      {"two players on a shared folder, the first still holding it", root, 01777, player, true, other_player, "held",
       player},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), row.folder_owner, row.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
    const fs::path lock = folder / "launcher.lock";

    LockingChild first(row.first, lock);
    ASSERT_EQ(first.said(), "taken");
    if (!row.first_still_holds) first.let_go();
    LockingChild second(row.second, lock);
    EXPECT_EQ(second.said(), row.second_gets);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.file_owner);
  }
}

}  // namespace
