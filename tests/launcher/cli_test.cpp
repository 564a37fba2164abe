// The command line as the process receives it.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

launcher::CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "brelvix_launcher");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return launcher::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, LaunchIsAFlagWithoutValue) {
  EXPECT_FALSE(parse({}).launch);
  EXPECT_TRUE(parse({"-l"}).launch);
  EXPECT_TRUE(parse({"--launch"}).launch);

  // Any value given to it is a usage error, "true" included. The check runs
  // in a fresh process: exit() in a fork of this one would wait for threads
  // the fork does not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* arg : {"--launch=false", "--launch=yes", "--launch=true", "--launch=", "-l=false", "-ltrue"}) {
    EXPECT_EXIT(parse({arg}), testing::ExitedWithCode(2), "") << arg;
  }
  EXPECT_EXIT(parse({"--launch", "false"}), testing::ExitedWithCode(2), "");
}

}  // namespace
