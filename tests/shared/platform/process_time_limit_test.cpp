/*
 * Runs children under a time limit and checks that those in time are captured whole and those over
 * it are killed, then checks the search for a program in a PATH string. The killed scripts print a
 * process id as their first line of output, and the test follows that id through /proc until the
 * process has ended. This matters because the id may belong to a grandchild, whose end the test
 * cannot wait for directly. The PATH checks pass their own search strings and leave the
 * environment alone, but one of them changes the working directory for a moment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = shared::platform;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

// Whether the process has ended (gone, or a zombie waiting for its reaper).
bool has_ended(const std::string& pid) {
  auto stat = test_support::read_file("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  // The line looks like "123 (sleep) Z 1 ...". The name may itself contain a parenthesis, so the
  // last one is sought; the state letter stands two characters after it.
  auto after_name = stat.rfind(')');
  return after_name != std::string::npos && stat.compare(after_name + 2, 1, "Z") == 0;
}

// A SIGKILL sent to a process that is not our child lands asynchronously.
bool ends_soon(const std::string& pid, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is tested before the clock, so a process that has already ended gives true even with
  // a limit of zero.
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ProcessTimeLimit, AChildThatEndsInTimeIsCapturedWhole) {
  auto out = platform::run_captured({.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 4"}}, 10s);
  ASSERT_TRUE(out) << out.error().detailed();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 4);
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
}

TEST(ProcessTimeLimit, ChildrenStillRunningAtTheLimitAreKilledAndReaped) {
  struct Case {
    const char* name;
    const char* script;
  };
  // exec keeps the shell's process id, so $$ names the sleep that replaces it. In the third row $!
  // names the background sleep, which keeps the pipes open after the direct child has redirected
  // its own output.
  const Case cases[] = {
      {"keeps its pipes open", "echo $$; echo early >&2; exec sleep 600"},
      {"closed its pipes", "echo $$; echo early >&2; exec sleep 600 >/dev/null 2>&1"},
      {"a grandchild holds the pipes", "sleep 600 & echo $!; echo early >&2; exec sleep 600 >/dev/null 2>&1"},
  };
  for (const auto& c : cases) {
    auto out = platform::run_captured({.program = "sh", .args = {"-c", c.script}}, 200ms);
    ASSERT_TRUE(out) << c.name << ": " << out.error().detailed();
    EXPECT_TRUE(out->timed_out) << c.name;
    // This status is the direct child's; the printed id checked below shows that the grandchild
    // was ended too.
    EXPECT_EQ(out->status.signal, SIGKILL) << c.name;
    EXPECT_EQ(out->stderr_text, "early\n") << c.name;
    auto pid = out->stdout_text.substr(0, out->stdout_text.find('\n'));
    ASSERT_FALSE(pid.empty()) << c.name;
    EXPECT_TRUE(ends_soon(pid)) << c.name << ": " << pid;
  }
}

TEST(ProcessTimeLimit, PathLookupSearchesOnlyAbsoluteEntries) {
  TempDir t;
  auto make_exe = [](const fs::path& p, fs::perms mode) {
    test_support::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, mode);
  };
  make_exe(t / "a/tool", fs::perms::owner_read);  // not executable
  make_exe(t / "b/tool", fs::perms::owner_all);
  make_exe(t / "c/tool", fs::perms::owner_all);
  fs::create_directories(t / "d/tool");  // a directory of that name
  auto a = (t / "a").string(), b = (t / "b").string(), c = (t / "c").string(), d = (t / "d").string();

  // Folder a is passed over for its file's mode and d because its match is a directory; b then
  // wins over c by order.
  EXPECT_EQ(platform::find_in_path("tool", a + ":" + d + ":" + b + ":" + c), t / "b/tool");
  EXPECT_EQ(platform::find_in_path("tool", c + "/:" + b), fs::path(c + "/tool"));
  EXPECT_EQ(platform::find_in_path("tool", ""), std::nullopt);
  EXPECT_EQ(platform::find_in_path("tool", a), std::nullopt);
  // The file t/b/tool does exist, so it is the slash in the name that rules it out.
  EXPECT_EQ(platform::find_in_path("b/tool", t.path().string()), std::nullopt);  // not a bare name
  EXPECT_EQ(platform::find_in_path("", b), std::nullopt);

  // Entries that would mean the working directory are never searched.
  auto old = fs::current_path();
  fs::current_path(t / "b");
  // The working directory now holds a runnable tool, so an empty entry, "." or "../b" would each
  // find it if searched. The absolute entry a has only the file that cannot be run.
  auto in_working_dir = platform::find_in_path("tool", ":.:..:../b:" + a + "::");
  // Restored before the check and before the temporary folder, which is the current directory
  // until here, is removed.
  fs::current_path(old);
  EXPECT_EQ(in_working_dir, std::nullopt);
}

}  // namespace
