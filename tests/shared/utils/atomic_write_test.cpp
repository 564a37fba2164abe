/*
 * Exercises the atomic file write against real files in temporary directories: content, permission
 * bits, refusals and sudden death of the writer. The tests prepare a target, write over it and
 * then look at the bytes, the mode or the number of directory entries. A failed write must leave
 * the old target as it was.
 */
#include "utils/atomic_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir t;
  auto target = t / "state.json";
  test_support::write_file(target, "old");
  ASSERT_TRUE(shared::utils::write_file_atomic(target, "new content"));
  EXPECT_EQ(test_support::read_file(target), "new content");
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(t.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicWrite, ModeIsAppliedAlsoToAnExistingFile) {
  TempDir t;
  auto target = t / "auth.json";
  test_support::write_file(target, "x");
  // Starts from every permission bit set, so a result of 0600 can only come from the mode passed
  // to the write.
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(shared::utils::write_file_atomic(target, "{}", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save keeps the permission bits of the file it replaces (a config.json
// the user made private stays private); a mode asked for (secrets) wins.
TEST(AtomicWrite, AReplacedFileKeepsItsPermissionBits) {
  struct Case {
    mode_t old_mode;
    mode_t asked;
    mode_t expected;
  };
  // Asking for 0666 gives way to the old bits, as 0640 stays 0640, while asking for 0600 narrows
  // an old 0644.
  for (const Case c : {Case{0600, 0666, 0600}, Case{0640, 0666, 0640}, Case{0755, 0666, 0755},
                       Case{0644, 0600, 0600}}) {
    // The modes appear in decimal here: 0640 shows as 416 and 0600 as 384.
    SCOPED_TRACE(std::to_string(c.old_mode) + " asked " + std::to_string(c.asked));
    TempDir t;
    auto target = t / "config.json";
    test_support::write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), c.old_mode), 0);
    ASSERT_TRUE(shared::utils::write_file_atomic(target, "new", c.asked));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
    EXPECT_EQ(test_support::read_file(target), "new");
  }
}

TEST(AtomicWrite, FailureKeepsTheOldFile) {
  TempDir t;
  // A file cannot take the place of a non-empty directory, and the inner directory shows that
  // nothing was removed in the attempt.
  fs::create_directories(t / "target_is_dir/inside");
  EXPECT_FALSE(shared::utils::write_file_atomic(t / "target_is_dir", "x"));
  EXPECT_TRUE(fs::is_directory(t / "target_is_dir/inside"));
  EXPECT_FALSE(shared::utils::write_file_atomic(t / "missing/dir/file", "x"));
}

// A file made read-only is never replaced, also for root (whom permission
// bits do not stop): the write fails as a lack of permission and the file
// keeps its bytes and its mode. A writable file beside it is still replaced.
TEST(AtomicWrite, AReadOnlyTargetIsNeverReplaced) {
  // None of these modes has a write bit for anyone. 0555 shows that execute bits make no
  // difference.
  for (mode_t mode : {0444, 0400, 0555}) {
    TempDir t;
    auto target = t / "config.json";
    test_support::write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    auto written = shared::utils::write_file_atomic(target, "new");
    ASSERT_FALSE(written) << std::oct << mode;
    EXPECT_EQ(written.error().errno_value(), EACCES) << written.error().detailed();
    EXPECT_EQ(test_support::read_file(target), "old");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    int files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(t.path())) ++files;
    EXPECT_EQ(files, 1) << "no temporary file left";

    auto writable = t / "auth_data.json";
    test_support::write_file(writable, "old");
    // Write permission without read permission: the old file need not be readable to be replaced.
    ASSERT_EQ(::chmod(writable.c_str(), 0200), 0);
    ASSERT_TRUE(shared::utils::write_file_atomic(writable, "new", 0600));
    // The mode left by the write is not checked here. Setting 0600 makes the read below possible
    // in either case.
    ASSERT_EQ(::chmod(writable.c_str(), 0600), 0);
    EXPECT_EQ(test_support::read_file(writable), "new");
  }
}

TEST(AtomicWrite, KilledWritersLeaveOldOrNewFileWhole) {
  TempDir t;
  auto target = t / "config.json";
  // One mebibyte of a single letter each, so a truncated or mixed file equals neither string.
  std::string a(1 << 20, 'a');
  std::string b(1 << 20, 'b');
  ASSERT_TRUE(shared::utils::write_file_atomic(target, a));
  // The delay before the kill grows from 2000 to 11500 microseconds over the rounds, so that the
  // kills land at different points of a write.
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child must never leave this loop, or it would go on running the tests as a second
      // process.
      for (;;) {
        (void)shared::utils::write_file_atomic(target, b);
        (void)shared::utils::write_file_atomic(target, a);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 500));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped, so no writer can change the file during this read.
    auto text = test_support::read_file(target);
    ASSERT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes";
  }
}

TEST(AtomicWrite, BackupKeepsTheOldBytes) {
  TempDir t;
  auto target = t / "local_instances.json";
  // No file exists at the target: the backup is made from the bytes passed in, and ".bak" is added
  // after the full name.
  ASSERT_TRUE(shared::utils::keep_backup(target, "{broken", "test"));
  EXPECT_EQ(test_support::read_file(t / "local_instances.json.bak"), "{broken");
}

}  // namespace
