// Child processes awaited on Asio: both pipes drained at once, the exit
// status, cancellation that kills and reaps, and the directory lock.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>

#include "platform/process.hpp"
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
