// The Ctrl-C handler, in a child of the test (the handler ends its process).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "utils/sigint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether `pid` is a live process (a zombie counts as ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The test's child: the program with its Ctrl-C handler, awaiting an
// installer (a shell that has started a helper of its own, both in the
// installer's process group) when SIGINT arrives.
[[noreturn]] void run_until_ctrl_c(const fs::path& dir) {
  launcher::utils::set_sigint_handler();
  shared::runtime::Runtime runtime(1, 1);
  shared::platform::SpawnOptions installer;
  installer.program = "/bin/sh";
  installer.args = {"-c", "sleep 600 & echo $$ $! > pids.tmp && mv pids.tmp pids; wait"};
  installer.working_dir = dir;
  asio::co_spawn(runtime.executor(), shared::platform::run_captured_async(installer), asio::detached);
  for (auto limit = std::chrono::steady_clock::now() + 20s; !fs::exists(dir / "pids");) {
    if (std::chrono::steady_clock::now() > limit) std::_Exit(2);
    std::this_thread::sleep_for(5ms);
  }
  ::raise(SIGINT);
  std::this_thread::sleep_for(20s);  // the handler ends the process long before
  std::_Exit(3);
}

// Ctrl-C ends the program with status 0, and neither the installer nor its
// helper is left running.
TEST(CtrlC, EndsTheProcessGroupsOfRunningInstallers) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child knows the folder made here
  test_support::TempDir dir;
  const fs::path pids = dir / "pids";
  EXPECT_EXIT(run_until_ctrl_c(dir.path()), ::testing::ExitedWithCode(0), "");
  std::istringstream in(test_support::read_file(pids));
  pid_t installer = 0, helper = 0;
  in >> installer >> helper;
  ASSERT_GT(installer, 0);
  ASSERT_GT(helper, 0);
  for (auto limit = std::chrono::steady_clock::now() + 10s;
       (running(installer) || running(helper)) && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(running(installer));
  EXPECT_FALSE(running(helper));
  ::kill(-installer, SIGKILL);  // whatever is left of the group
}

}  // namespace
