// Child processes awaited on Asio: both pipes drained at once, the exit
// status, cancellation that kills and reaps, and the directory lock.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <sstream>
#include <vector>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shared::platform::CapturedOutput;
using shared::platform::SpawnOptions;

SpawnOptions shell(std::string script, std::optional<fs::path> dir = std::nullopt) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.working_dir = std::move(dir);
  return o;
}

shared::Result<CapturedOutput> run(SpawnOptions options) {
  asio::io_context io;
  std::optional<shared::Result<CapturedOutput>> result;
  asio::co_spawn(io, shared::platform::run_captured_async(std::move(options)),
                 [&](std::exception_ptr e, shared::Result<CapturedOutput> r) {
                   if (e) std::rethrow_exception(e);
                   result.emplace(std::move(r));
                 });
  io.run();
  return std::move(*result);
}

TEST(ProcessAsync, DrainsBothPipesAtOnceInTheWorkingDirectory) {
  test_support::TempDir dir;
  // More than a pipe holds on each stream: a reader of one stream only would stall the child.
  auto r = run(shell("pwd; head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; exit 7",
                     dir.path()));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->status.code, 7);
  EXPECT_FALSE(r->status.success());
  const std::string pwd = fs::canonical(dir.path()).string() + "\n";
  ASSERT_TRUE(r->stdout_text.starts_with(pwd));
  EXPECT_EQ(r->stdout_text.size(), pwd.size() + 300000);
  EXPECT_EQ(r->stderr_text, std::string(300000, 'b'));

  auto ok = run(shell("echo done"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->status.success());
  EXPECT_EQ(ok->stdout_text, "done\n");

  auto killed = run(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.signal, SIGKILL);
  EXPECT_FALSE(killed->status.success());

  SpawnOptions missing;
  missing.program = (dir / "no-such-program").string();
  EXPECT_FALSE(run(missing));
}

// Awaited from a pool of several threads (no strand), children whose pipes
// close and who end at once: the waits on their three descriptors complete
// on different threads. Every run gives its output (and under the
// sanitizers no descriptor is touched after it is gone).
TEST(ProcessAsync, ManyChildrenAwaitedFromAPoolOfThreads) {
  shared::runtime::Runtime runtime{4, 1};
  std::vector<std::future<shared::Result<CapturedOutput>>> runs;
  for (int i = 0; i < 64; ++i) {
    runs.push_back(asio::co_spawn(runtime.executor(),
                                  shared::platform::run_captured_async(shell("echo out " + std::to_string(i) + "; echo err >&2")),
                                  asio::use_future));
  }
  for (int i = 0; i < 64; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_text, "out " + std::to_string(i) + "\n");
    EXPECT_EQ(r->stderr_text, "err\n");
  }
}

TEST(ProcessAsync, CancellingTheWaitKillsAndReapsTheChild) {
  test_support::TempDir dir;
  const fs::path pid_file = dir / "pid";
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool ended = false;
  asio::co_spawn(io, shared::platform::run_captured_async(shell("echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 600", dir.path())),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, shared::Result<CapturedOutput>) {
                   error = e;
                   ended = true;
                 }));
  for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = std::stoi(test_support::read_file(pid_file));
  ASSERT_EQ(::kill(pid, 0), 0);  // running
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Killed and reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The signal sets of /proc/self/status ("SigIgn" and "SigBlk"); glibc's two
// internal signals (32 and 33, below SIGRTMIN), which its posix_spawn itself
// leaves ignored and the child's C library takes over, are left out.
std::vector<std::pair<std::string, std::uint64_t>> signal_sets(const std::string& status) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::uint64_t set = std::stoull(line.substr(colon + 1), nullptr, 16);
    out.emplace_back(line.substr(0, colon), set & ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32)));
  }
  return out;
}

// Every way of starting a child: it reports its ignored and blocked signals
// (/proc/self/status), which must all be cleared whatever ours are.
TEST(Process, ChildrenStartWithDefaultSignalsAndNoneBlocked) {
  test_support::TempDir dir;
  struct sigaction ignore {}, old_pipe {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);  // as the launcher does
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  SpawnOptions report;
  report.program = "grep";
  report.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {{"SigBlk", 0}, {"SigIgn", 0}};
  std::vector<std::pair<std::string, std::string>> got;
  {
    SpawnOptions to_file = report;
    to_file.stdout_to = shared::platform::Stream::File;
    to_file.output_file = dir / "out.txt";
    auto child = shared::platform::spawn(to_file);
    ASSERT_TRUE(child) << child.error().detailed();
    ASSERT_TRUE(child->wait());
    got.emplace_back("spawn", test_support::read_file(dir / "out.txt"));
  }
  auto captured = shared::platform::run_captured(report, std::chrono::seconds(20));
  ASSERT_TRUE(captured) << captured.error().detailed();
  got.emplace_back("run_captured", captured->stdout_text);
  auto awaited = run(report);
  ASSERT_TRUE(awaited) << awaited.error().detailed();
  got.emplace_back("run_captured_async", awaited->stdout_text);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  for (const auto& [how, text] : got) EXPECT_EQ(signal_sets(text), expected) << how << ":\n" << text;
}

// A flock belongs to the open file description: a child given the lock's
// descriptor holds the lock after our side has closed it, until it ends.
TEST(DirectoryLock, AChildGivenTheDescriptorHoldsTheLockAfterUs) {
  test_support::TempDir dir;
  auto flock_exit_code = [&] {
    auto r = shared::platform::run_captured({.program = "flock", .args = {"-n", dir.path().string(), "true"}});
    EXPECT_TRUE(r) << r.error().detailed();
    return r ? r->status.code : std::nullopt;
  };
  auto lock = std::make_optional(shared::platform::DirectoryLock::try_lock(dir.path()));
  ASSERT_TRUE(*lock) << (*lock).error().detailed();
  SpawnOptions holder = shell("exec sleep 600");
  holder.pass_fd = (*lock)->native_handle();
  auto child = shared::platform::spawn(holder);
  ASSERT_TRUE(child) << child.error().detailed();
  lock.reset();  // our side is gone

  EXPECT_EQ(flock_exit_code(), 1);  // another process cannot take it
  auto again = shared::platform::DirectoryLock::try_lock(dir.path());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("Another process is working in"), std::string::npos);

  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(flock_exit_code(), 0);
  EXPECT_TRUE(shared::platform::DirectoryLock::try_lock(dir.path()));
}

TEST(DirectoryLock, OneHolderAtATime) {
  test_support::TempDir dir;
  {
    auto first = shared::platform::DirectoryLock::try_lock(dir.path());
    ASSERT_TRUE(first) << first.error().detailed();
    auto second = shared::platform::DirectoryLock::try_lock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("Another process is working in"), std::string::npos);
  }
  EXPECT_TRUE(shared::platform::DirectoryLock::try_lock(dir.path()));
  EXPECT_FALSE(shared::platform::DirectoryLock::try_lock(dir / "missing"));
}

}  // namespace
