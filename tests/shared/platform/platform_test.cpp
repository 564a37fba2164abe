/*
 * Exercises user folder lookup, private folder creation, system queries and child processes
 * against the running system, with files kept in temporary folders. Only the folder lookup is fed
 * a map in place of the process environment. Calls return results that must be checked before use,
 * so an ASSERT stands ahead of the dereferences. A spawned child is a handle that the test waits
 * on itself, while run_captured starts, reads and waits in one call. The case of a folder owned by
 * someone else needs the right to chown.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = shared::platform;
using test_support::TempDir;

namespace {

TEST(Platform, UserFoldersFollowXdgThenHome) {
  platform::MapEnvironment env(std::map<std::string, std::string>{{"HOME", "/home/u"}});
  EXPECT_EQ(platform::user_data_root(env), fs::path("/home/u/.local/share"));
  EXPECT_EQ(platform::user_cache_root(env), fs::path("/home/u/.cache"));
  env.set("XDG_DATA_HOME", "/data");
  // A relative XDG path counts as unset, so the cache root stays under HOME while the absolute
  // data path above takes effect.
  env.set("XDG_CACHE_HOME", "relative/is/ignored");
  EXPECT_EQ(platform::user_data_root(env), fs::path("/data"));
  EXPECT_EQ(platform::user_cache_root(env), fs::path("/home/u/.cache"));
  // With neither HOME nor the XDG variable there is no folder to fall back on, and the result is
  // empty.
  EXPECT_FALSE(platform::user_data_root(platform::MapEnvironment{}));
}

TEST(Platform, PrivateDirRefusesLinksAndNarrowsMode) {
  TempDir t;
  // Neither a nor a/b exists yet, so the call has to make the parents as well.
  auto dir = t / "a/b/private";
  ASSERT_TRUE(platform::ensure_private_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(t / "wide");
  fs::permissions(t / "wide", fs::perms::all);
  ASSERT_TRUE(platform::ensure_private_dir(t / "wide"));
  ASSERT_EQ(::stat((t / "wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link's target has just been accepted under its own name, so the refusal can only come from
  // the link.
  fs::create_directory_symlink(t / "wide", t / "link");
  EXPECT_FALSE(platform::ensure_private_dir(t / "link"));
  test_support::write_file(t / "file", "x");
  EXPECT_FALSE(platform::ensure_private_dir(t / "file"));

  fs::create_directories(t / "foreign");
  ASSERT_EQ(::chown((t / "foreign").c_str(), 12345, 12345), 0);  // tests run as root
  auto r = platform::ensure_private_dir(t / "foreign");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("another user"), std::string::npos);
}

TEST(Platform, MemoryAndExecutable) {
  auto mem = platform::read_total_memory_kib();
  ASSERT_TRUE(mem);
  // The value is in KiB: 1024 * 1024 KiB is 1 GiB, so the test needs a machine with more than
  // that.
  EXPECT_GT(*mem, 1024u * 1024u);
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  // Tied to the name of the test binary; renaming the build target means changing this too.
  EXPECT_EQ(exe->filename(), "brelvix_tests");
}

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto out = platform::run_captured({.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(out) << out.error().detailed();
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
}

TEST(Process, WorkingDirectoryOutputFileAndNoInheritedDescriptors) {
  TempDir t;
  // A descriptor of ours without close-on-exec must still not reach the child.
  int leaked = ::open((t / "secret").c_str(), O_WRONLY | O_CREAT, 0600);
  // Numbers 0 to 2 are the child's own standard streams, so a descriptor among them could not show
  // a leak.
  ASSERT_GE(leaked, 3);
  platform::SpawnOptions o{.program = "sh",
                           .args = {"-c", "pwd; ls /proc/self/fd | wc -l; echo to-stderr >&2"},
                           .working_dir = t.path(),
                           .stdout_to = platform::Stream::File,
                           .stderr_to = platform::Stream::File,
                           .output_file = t / "out.log"};
  // The extra descriptor is still open here and is closed only after the child has started,
  // otherwise there would be nothing to inherit.
  auto child = platform::spawn(o);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().detailed();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  auto text = test_support::read_file(t / "out.log");
  // pwd, then the count of descriptors of `ls` (0, 1, 2 and the one it opens to list), then stderr.
  EXPECT_EQ(text, fs::canonical(t.path()).string() + "\n4\nto-stderr\n");
}

TEST(Process, KillAndNonBlockingWait) {
  auto child = platform::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  // Two layers: the outer value says the call worked, the inner one is empty while the child still
  // runs.
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->kill());  // already ended: no error
}

TEST(Process, MissingProgramIsAnError) {
  auto child = platform::spawn({.program = "/nonexistent/program"});
  ASSERT_FALSE(child);
  // The failed start reaches the caller as an errno from spawn, not as a child that starts and
  // then exits with an error code.
  EXPECT_EQ(child.error().errno_value(), ENOENT);
}

}  // namespace
