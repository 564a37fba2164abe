// Start-up of the real binary and its update window step.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "config/build_config.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::LauncherProcess;
using test_support::TempDir;

TEST(UpdateStartupOnDisplay, FromTheBuildToolNoUpdateWindowOpens) {
  const bool display = std::getenv("DISPLAY") != nullptr;
  struct Case {
    std::map<std::string, std::string> env;
    std::string logged;
  };
  const Case cases[] = {
      {{{"BRELVIX_SKIP_UPDATE", "1"}},
       "INFO - Skipping auto update: started by the build tool (BRELVIX_SKIP_UPDATE is set)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    TempDir home;
    LauncherProcess p(home.path(), {}, c.env);
    EXPECT_TRUE(p.wait_for_stderr(c.logged));
    p.send_signal(SIGINT);
    auto run = p.wait();
    // With a display the main window was open until Ctrl-C.
    if (display) {
      EXPECT_EQ(run.status, 0) << run.stderr_text;
    }
  }
}

}  // namespace
