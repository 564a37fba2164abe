// The lock file of a folder claim as the player may find it: left by a run
// as root or by another user of a shared folder, or made read-only. Run on
// a thread that obeys file modes, or in children running as other users, as
// the player's launcher does, also when the tests run as root.
#include <fcntl.h>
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

// Runs `uid` as its user (group `uid`, no other groups); false where this
// process may not (a player's run, a container without the capability).
bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Whether this process may run children as other users and give files to
// them, as the rows below need.
bool may_act_as_other_users(uid_t uid, const fs::path& scratch) {
  if (::chown(scratch.c_str(), uid, uid) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(become(uid) ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process running as user `uid` (group `uid`, no other groups, a
// umask that lets nobody else read what it makes) that tries the lock on
// `file` and reports "taken" (with " read-only" when it could only read the
// file), "held" or the error's number; it keeps what it took until `let_go`.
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
      if (!become(uid)) ::_exit(3);
      ::umask(077);
      auto lock = FileLock::try_lock(file);
      std::string said = !lock ? std::to_string(lock.error().errno_value()) : *lock ? "taken" : "held";
      if (lock && *lock && (::fcntl((*lock)->fd(), F_GETFL) & O_ACCMODE) == O_RDONLY) said += " read-only";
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
// other user, not an error. One an earlier build made 0600 is widened to
// 0644 by the start of its owner, and by nobody else.
TEST(LockFile, ALockMadeByOneUserIsTakenByTheNextUserOfTheFolder) {
  constexpr uid_t root = 0;
  constexpr uid_t player = 64001;
  constexpr uid_t other_player = 64002;
  {
    test_support::TempDir probe;
    if (!may_act_as_other_users(player, probe.path())) {
      GTEST_SKIP() << "this run (uid " << ::geteuid()
                   << ") may not start children as other users or give files to them (setresuid, chown): "
                      "run the tests as root to try a folder shared by several users";
    }
  }
  struct Row {
    const char* name;
    uid_t folder_owner;
    mode_t folder_mode;
    mode_t earlier_mode;  // of the lock file an earlier build left, owned by `file_owner`; 0: none
    uid_t first;
    const char* first_gets;
    bool first_still_holds;
    uid_t second;
    const char* second_gets;
    uid_t file_owner;
    mode_t file_mode;
  };
  const std::vector<Row> rows = {
      {"root first, then the player in the player's data folder", player, 0755, 0, root, "taken", false, player,
       "taken", player, 0644},
      {"root first, then a player in a shared folder", root, 01777, 0, root, "taken", false, player,
       "taken read-only", root, 0644},
      {"two players on a shared folder", root, 01777, 0, player, "taken", false, other_player, "taken read-only",
       player, 0644},
      {"two players on a shared folder, the first still holding it", root, 01777, 0, player, "taken", true,
       other_player, "held", player, 0644},
      {"a 0600 lock of player A; A starts; then B", root, 01777, 0600, player, "taken", false, other_player,
       "taken read-only", player, 0644},
      {"a 0600 lock of player A; B starts; then root", root, 01777, 0600, other_player, "13", false, root, "taken",
       player, 0600},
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
    if (row.earlier_mode != 0) {
      test_support::write_file(lock, "");
      ASSERT_EQ(::chown(lock.c_str(), row.file_owner, row.file_owner), 0);
      ASSERT_EQ(::chmod(lock.c_str(), row.earlier_mode), 0);
    }

    LockingChild first(row.first, lock);
    ASSERT_EQ(first.said(), row.first_gets);
    if (!row.first_still_holds) first.let_go();
    LockingChild second(row.second, lock);
    EXPECT_EQ(second.said(), row.second_gets);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.file_owner);
    EXPECT_EQ(st.st_mode & 07777, row.file_mode);
  }
}

}  // namespace
