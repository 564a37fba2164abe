/*
 * Checks which Java check_java settles on: the configured path if its version fits, else one found
 * by searching, else none. The fixture writes fake executables of versions 8 and 17, both in the
 * searched directory and outside it, so a result shows which way it was found. The fakes share a
 * log, whose line count tells whether a search took place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "app/java_state_check.hpp"
#include "shared/java/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using launcher::app::java_state::check_java;
using launcher::app::java_state::JavaCheckResult;
using test_support::fake_of_version;
using test_support::JavaTestRuntime;
using test_support::TempDir;
using test_support::write_fake_java;

namespace {

class JavaStateCheck : public ::testing::Test {
 protected:
  JavaStateCheck() {
    searched = write_fake_java(t / "jvms/jdk-17/bin/java", fake_of_version("17.0.2", log));
    write_fake_java(t / "jvms/jdk-8/bin/java", fake_of_version("1.8.0_292", log));
    write_fake_java(t / "configured/java17", fake_of_version("17.0.9", log));
    write_fake_java(t / "configured/java8", fake_of_version("1.8.0_392", log));
    context = rt.context();
    context.search_locations = {{.directory = (t / "jvms").string(), .sub_path = "", .name_prefix = ""}};
  }

  JavaCheckResult run(std::string required, std::optional<std::string> configured) {
    return rt.run(check_java(context, std::move(required), t / "java", std::move(configured)));
  }
  // A run of a fake adds one line to the log, so newlines are counted.
  int runs() {
    auto text = test_support::read_file(log);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TempDir t;
  // Its initialiser uses `t`, which must therefore be declared first.
  fs::path log = t / "runs.log";
  fs::path searched;
  JavaTestRuntime rt;
  shared::java::Context context;
};

TEST_F(JavaStateCheck, AFittingConfiguredPathIsReturnedExactlyAsConfigured) {
  // The redundant "./" would vanish if the path were normalised, and native() compares the raw
  // text.
  std::string configured = (t / "configured/./java17").string();
  auto result = run("17", configured);
  ASSERT_NE(result.found_path(), nullptr);
  EXPECT_EQ(result.found_path()->native(), configured);
  EXPECT_EQ(runs(), 1);  // no search
}

TEST_F(JavaStateCheck, AConfiguredPathThatDoesNotFitFallsBackToTheSearch) {
  // The first path exists but has the wrong version; the second does not exist.
  for (auto configured : {(t / "configured/java8").string(), (t / "configured/gone").string()}) {
    EXPECT_EQ(run("17", configured), JavaCheckResult::found(searched)) << configured;
  }
  EXPECT_EQ(run("17", std::nullopt), JavaCheckResult::found(searched));
}

TEST_F(JavaStateCheck, NothingFitsIsNotFound) {
  EXPECT_EQ(run("21", (t / "configured/java17").string()), JavaCheckResult::not_found());
  EXPECT_EQ(run("21", std::nullopt), JavaCheckResult::not_found());
  EXPECT_EQ(run("21", std::nullopt).found_path(), nullptr);
}

}  // namespace
