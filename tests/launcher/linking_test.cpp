// Each executable links the libraries its own code uses, and no others.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The last command ninja runs for `target` in this build: its link command.
std::string link_command(const std::string& target) {
  std::string last;
  FILE* pipe = ::popen(("ninja -C '" BRELVIX_BINARY_DIR "' -t commands " + target + " 2>/dev/null").c_str(), "r");
  if (!pipe) return last;
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      last = line;
      line.clear();
    }
  }
  if (!line.empty()) last = line;
  ::pclose(pipe);
  return last;
}

TEST(Linking, TheProgramLinksNoLoggerOrServerLibrary) {
  if (!std::filesystem::exists(BRELVIX_BINARY_DIR "/build.ninja")) GTEST_SKIP() << "not a Ninja build";
  const std::string launcher = link_command("brelvix_launcher");
  ASSERT_NE(launcher.find("-o brelvix_launcher"), std::string::npos) << launcher;
  EXPECT_EQ(launcher.find("spdlog"), std::string::npos) << launcher;
  EXPECT_EQ(launcher.find("httplib"), std::string::npos) << launcher;
#ifdef BRELVIX_DEMO_SERVER_EXE
  // The only user of cpp-httplib.
  EXPECT_NE(link_command("brelvix_demo_server").find("httplib"), std::string::npos);
#endif
}

}  // namespace
