/*
 * Probes fake and installed `java` executables and checks the version and path that come back.
 * Most tests write shell scripts into a temporary directory, run get_installation or check_java to
 * completion on a JavaTestRuntime, and compare the result. Where a script is given a run log, the
 * log is the second witness: its text shows which path was started with which arguments, and its
 * absence shows that nothing was started. The tests of the real JVM depend on what the machine has
 * installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "java/java.hpp"
#include "shared/java/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace java = shared::java;
using test_support::FakeJava;
using test_support::JavaTestRuntime;
using test_support::TempDir;

namespace {

TEST(JavaProbe, ReadsTheVersionFromStandardErrorOfItsOneRun) {
  struct Case {
    const char* name;
    FakeJava fake;
    // nullopt expects no installation at all, while an empty string expects an installation whose
    // version is empty.
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"openjdk 17", {.stderr_bytes = "openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime\n"}, "17.0.2"},
      {"java 8", {.stderr_bytes = "java version \"1.8.0_292\"\n"}, "1.8.0_292"},
      {"unquoted", {.stderr_bytes = "openjdk version 17.0.2\n"}, std::nullopt},
      {"empty output", {}, std::nullopt},
      {"adjacent quotes", {.stderr_bytes = "version \"\"\n"}, ""},
      {"CR LF", {.stderr_bytes = "openjdk version \"21.0.1\"\r\n"}, "21.0.1"},
      {"CR inside quotes", {.stderr_bytes = "version \"17\r\"\r\n"}, "17\r"},
      {"version only on stdout",
       {.stderr_bytes = "Picked up JAVA_TOOL_OPTIONS\n", .stdout_bytes = "openjdk version \"17.0.2\"\n"},
       std::nullopt},
      {"non-zero exit still counts", {.stderr_bytes = "openjdk version \"11.0.2\"\n", .exit_code = 3}, "11.0.2"},
  };
  TempDir t;
  JavaTestRuntime rt;
  int i = 0;
  for (const auto& c : cases) {
    // A log of its own for each case, so that a line left by an earlier case can't be taken for
    // this one's. The script gets the same number, since `i` is raised only when its name is
    // built.
    auto log = t / ("run" + std::to_string(i) + ".log");
    FakeJava fake = c.fake;
    fake.run_log = log;
    auto exe = test_support::write_fake_java(t / ("java" + std::to_string(i++)), fake);
    auto installation = rt.run(java::get_installation(rt.context(), exe));
    // Compared before looking at the version, so the cases without one must also have started the
    // script exactly once: a second run would append a second line.
    EXPECT_EQ(test_support::read_file(log), exe.string() + " -version\n") << c.name;
    if (!c.version) {
      EXPECT_FALSE(installation) << c.name;
      continue;
    }
    ASSERT_TRUE(installation) << c.name;
    EXPECT_EQ(installation->version, *c.version) << c.name;
    // native() compares the exact text. The == of fs::path goes element by element and would
    // accept a doubled slash.
    EXPECT_EQ(installation->path.native(), exe.native()) << c.name;
  }
}

// With an option variable set, the real JVM first prints a line about it
// holding the quoted value ("Picked up ...", or "NOTE: Picked up ..." for
// JDK_JAVA_OPTIONS), then its version line.
TEST(JavaProbe, RealJavaWithAQuotedOptionVariableIsStillRecognised) {
  const fs::path java_17 = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
  if (!fs::exists(java_17)) GTEST_SKIP() << "no Java 17 at " << java_17;
  JavaTestRuntime rt;
  for (const char* variable : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"}) {
    SCOPED_TRACE(variable);
    auto context = rt.context();
    // The quoted value puts two double quotes on the banner line. If that line were taken for the
    // version line, the version would come out as `a b` and the "17." test below would fail.
    context.env = {{variable, "-Dbrelvix.test=\"a b\""}};
    auto installation = rt.run(java::get_installation(context, java_17));
    ASSERT_TRUE(installation);
    EXPECT_TRUE(installation->version.starts_with("17.")) << installation->version;
    EXPECT_TRUE(rt.run(java::check_java(context, "17", java_17)));
  }
}

// The paths tried are a missing file, a directory, the script with a trailing slash (which asks
// for a directory), a file without execute permission, and the empty path.
TEST(JavaProbe, RunsNothingForMissingOrUnrunnablePaths) {
  TempDir t;
  JavaTestRuntime rt;
  auto log = t / "runs.log";
  auto exe = test_support::write_fake_java(t / "jdk/bin/java", test_support::fake_of_version("17", log));
  test_support::write_file(t / "plain", "openjdk version \"17\"\n");  // not executable
  for (fs::path p : {t / "missing/bin/java", t / "jdk/bin", t / "jdk/bin/java/", t / "plain", fs::path()}) {
    EXPECT_FALSE(rt.run(java::get_installation(rt.context(t.path().string()), p))) << p;
  }
  // The script creates the log with its first run, so a missing file proves that it was not
  // started.
  EXPECT_FALSE(fs::exists(log));
  // A link to the script is run under the link's own path.
  fs::create_symlink(exe, t / "link");
  auto linked = rt.run(java::get_installation(rt.context(), t / "link"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, t / "link");
}

// The script prints a complete version line before it sleeps, so this also shows that output read
// before the limit doesn't count as a result.
TEST(JavaProbe, AProbeThatNeverEndsIsKilledAtItsTimeLimit) {
  TempDir t;
  JavaTestRuntime rt;
  auto fake = test_support::fake_of_version("17.0.2");
  fake.never_ends = true;
  auto exe = test_support::write_fake_java(t / "java", fake);
  auto context = rt.context();
  // Far below the script's 600 second sleep: without a working limit each probe here would hold
  // the test for ten minutes.
  context.probe_time_limit = std::chrono::milliseconds(200);
  EXPECT_FALSE(rt.run(java::get_installation(context, exe)));
  EXPECT_FALSE(rt.run(java::check_java(context, "17", exe)));
}

TEST(JavaProbe, CheckJavaTestsTheProbedVersion) {
  TempDir t;
  JavaTestRuntime rt;
  auto java8 = test_support::write_fake_java(t / "8/java", test_support::fake_of_version("1.8.0_292"));
  auto java17 = test_support::write_fake_java(t / "17/java", test_support::fake_of_version("17.0.2"));
  // This script is probed successfully with an empty version, which then fits no required version.
  // The missing path further down fails earlier, in the probe, and gives the same false.
  auto empty = test_support::write_fake_java(t / "empty/java", {.stderr_bytes = "v \"\"\n"});
  EXPECT_TRUE(rt.run(java::check_java(rt.context(), "8", java8)));
  EXPECT_FALSE(rt.run(java::check_java(rt.context(), "17", java8)));
  EXPECT_TRUE(rt.run(java::check_java(rt.context(), "17", java17)));
  EXPECT_FALSE(rt.run(java::check_java(rt.context(), "8", java17)));
  EXPECT_FALSE(rt.run(java::check_java(rt.context(), "17", empty)));
  EXPECT_FALSE(rt.run(java::check_java(rt.context(), "17", t / "missing")));
}

TEST(JavaProbe, TheMachinesOwnJava17) {
  // A missing executable fails this test, where the option variable test skips instead.
  ASSERT_TRUE(fs::exists("/usr/bin/java")) << "scripts/deps installs openjdk-17-jdk-headless";
  JavaTestRuntime rt;
  auto installation = rt.run(java::get_installation(rt.context(), "/usr/bin/java"));
  ASSERT_TRUE(installation);
  EXPECT_TRUE(installation->version.starts_with("17.")) << installation->version;
  EXPECT_EQ(installation->path, "/usr/bin/java");
  EXPECT_TRUE(rt.run(java::check_java(rt.context(), "17", "/usr/bin/java")));
  EXPECT_FALSE(rt.run(java::check_java(rt.context(), "8", "/usr/bin/java")));
  // Looked up by its bare name, the probe reports where it found it.
  auto on_path = rt.run(java::get_installation(rt.context("/nonexistent:/usr/bin"), "java"));
  ASSERT_TRUE(on_path);
  EXPECT_EQ(on_path->path, "/usr/bin/java");
}

// Changes the working directory for one test and back.
class InDirectory {
 public:
  // The working directory belongs to the whole process. The old one is saved in the initialiser,
  // before the body changes it.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(JavaProbe, ABareNameIsOnlyLookedUpAlongAbsolutePathEntries) {
  TempDir t;
  JavaTestRuntime rt;
  auto log = t / "runs.log";
  // These two decoys are what a lookup through "", "." or "rel" would find from inside `work`.
  // They share the log with the listed script, so a wrong start would show up there.
  test_support::write_fake_java(t / "work/java", test_support::fake_of_version("17", log));
  test_support::write_fake_java(t / "work/rel/java", test_support::fake_of_version("17", log));
  fs::create_directories(t / "empty");
  auto listed = test_support::write_fake_java(t / "listed/java", test_support::fake_of_version("17.0.1", log));
  // Declared after the TempDir and so destroyed before it: the process has left `work` by the time
  // the temporary directory goes.
  InDirectory in(t / "work");

  // Empty entries, "." and relative entries all mean the working directory: never searched.
  auto context = rt.context(":.:rel::" + (t / "empty").string() + ":");
  // Split at the colons, the search path is "", ".", "rel", "", the `empty` directory and "". The
  // fifth is the one absolute entry, and it holds no java.
  EXPECT_FALSE(rt.run(java::get_installation(context, "java")));
  EXPECT_FALSE(rt.run(java::check_java(context, "17", "java")));
  EXPECT_FALSE(rt.run(java::get_java(context, "17", t / "no-java-dir")));
  EXPECT_FALSE(fs::exists(log));

  // The first absolute entry that holds it wins, even with one in the working directory.
  auto found = rt.run(java::get_installation(rt.context(".:" + (t / "listed").string()), "java"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, listed);
  // The decoys report 17, so this version tells the listed script apart from them.
  EXPECT_EQ(found->version, "17.0.1");

  // A relative path with a slash is taken as it is.
  auto relative = rt.run(java::get_installation(rt.context(), "./java"));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->path.native(), "./java");
  // The whole log of the test: one run of the listed script under its absolute path, then one of
  // the script in the working directory under the relative path as given.
  EXPECT_EQ(test_support::read_file(log), listed.string() + " -version\n./java -version\n");
}

}  // namespace
