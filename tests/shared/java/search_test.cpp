/*
 * Searches directories of Java runtimes and picks one that fits a required version. The tests lay
 * out fake runtimes in a temporary directory, run one of the search coroutines, and compare the
 * installations found, in order. Directory listings have no fixed order, so some expectations are
 * built by listing the same directory again. Run logs add which candidates were started and in
 * what order, which matters because get_java probes its candidates before it chooses.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "java/java.hpp"
#include "shared/java/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace java = shared::java;
using test_support::fake_of_version;
using test_support::JavaTestRuntime;
using test_support::TempDir;
using test_support::write_fake_java;

namespace {

// The entries of `dir` in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
  // directory_iterator promises no order, so a sorted or hard-coded expectation could fail on
  // another file system. The directory must stay unchanged between the search and this listing.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Expects text that is empty or ends in a line feed, as the run logs do. "a\nb\n" gives "a" and
// "b": the second round sets `start` to 4, the size, and the loop ends without an empty last
// entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(JavaSearch, EveryEntryIsProbedBelowItsSubPathInListingOrder) {
  TempDir t;
  JavaTestRuntime rt;
  auto jvms = t / "jvms";
  const std::vector<std::pair<std::string, std::string>> runtimes = {
      {"zulu-21", "21.0.1"}, {"temurin-17", "17.0.2"}, {"adopt-8", "1.8.0_292"}, {"b", "11.0.2"}, {"a", "17.0.9"}};
  for (const auto& [name, version] : runtimes) {
    write_fake_java(jvms / name / "Contents/Home/bin/java", fake_of_version(version));
  }
  // Lies outside the searched directory, so version 22 can be found only through the link made
  // next.
  write_fake_java(t / "elsewhere/Contents/Home/bin/java", fake_of_version("22"));
  fs::create_directory_symlink(t / "elsewhere", jvms / "linked");  // a link to a directory is an entry too
  fs::create_directories(jvms / "no-java/Contents/Home");          // nothing to probe
  write_fake_java(jvms / "bin/java", fake_of_version("99"));         // right at the entry, not below the sub-path
  test_support::write_file(jvms / "regular-file", "x");              // skipped

  // An empty name prefix lets all entries through, so what is left out here is left out for having
  // no java below the sub-path.
  auto found = rt.run(java::find_java_in_dir(rt.context(), jvms, "Contents/Home", ""));
  std::vector<java::JavaInstallation> expected;
  for (const auto& name : listing_order(jvms)) {
    std::string version;
    for (const auto& [n, v] : runtimes) {
      if (n == name) version = v;
    }
    if (name == "linked") version = "22";
    // `no-java`, `bin` and `regular-file` get no version above and are expected to add nothing to
    // the result.
    if (version.empty()) continue;
    // For the link, the expected path goes through `linked`, not through the directory it points
    // to.
    expected.push_back({.version = version, .path = jvms / name / "Contents/Home/bin/java"});
  }
  EXPECT_EQ(found, expected);
}

TEST(JavaSearch, ANamePrefixKeepsOnlyEntriesStartingWithIt) {
  TempDir t;
  JavaTestRuntime rt;
  auto opt = t / "opt";
  auto log = t / "runs.log";
  write_fake_java(opt / "openjdk/bin/java", fake_of_version("21.0.2", log));
  write_fake_java(t / "cellar/openjdk@17/17.0.2/bin/java", fake_of_version("17.0.2", log));
  fs::create_directories(opt);
  fs::create_directory_symlink(t / "cellar/openjdk@17/17.0.2", opt / "openjdk@17");
  // The prefix is compared byte by byte: this name begins with `openjdk` and is kept whatever
  // follows. The next three are dropped, as the prefix stands one byte later, is absent, or
  // differs in case.
  write_fake_java(opt / "openjdk\xFF-odd/bin/java", fake_of_version("11", log));  // invalid UTF-8 after the prefix
  write_fake_java(opt / "\xFFopenjdk/bin/java", fake_of_version("12", log));
  write_fake_java(opt / "python/bin/java", fake_of_version("13", log));
  write_fake_java(opt / "OpenJDK/bin/java", fake_of_version("14", log));
  test_support::write_file(opt / "openjdk.txt", "not a directory");

  // With an empty sub-path the executable is looked for at bin/java directly below each entry.
  auto found = rt.run(java::find_java_in_dir(rt.context(), opt, "", "openjdk"));
  const std::map<std::string, std::string> kept = {
      {"openjdk", "21.0.2"}, {"openjdk@17", "17.0.2"}, {"openjdk\xFF-odd", "11"}};
  std::vector<java::JavaInstallation> expected;
  std::vector<std::string> expected_runs;
  for (const auto& name : listing_order(opt)) {
    if (!kept.contains(name)) continue;
    expected.push_back({.version = kept.at(name), .path = opt / name / "bin/java"});
    // The log is compared in listing order too, so the probes have to start one after the other in
    // that order.
    expected_runs.push_back((opt / name / "bin/java").string() + " -version");
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(lines(test_support::read_file(log)), expected_runs);  // the others were never run
}

TEST(JavaSearch, UnlistableDirectoriesGiveNothing) {
  TempDir t;
  JavaTestRuntime rt;
  test_support::write_file(t / "file", "x");
  // A missing directory and a plain file give an empty result just as an empty directory does, so
  // a caller can't tell these cases apart.
  EXPECT_TRUE(rt.run(java::find_java_in_dir(rt.context(), t / "missing", "", "")).empty());
  EXPECT_TRUE(rt.run(java::find_java_in_dir(rt.context(), t / "file", "", "")).empty());
  fs::create_directories(t / "empty");
  EXPECT_TRUE(rt.run(java::find_java_in_dir(rt.context(), t / "empty", "", "")).empty());
}

TEST(JavaSearch, LocationsAreSearchedInTableOrder) {
  TempDir t;
  JavaTestRuntime rt;
  write_fake_java(t / "first/x/Home/bin/java", fake_of_version("21"));
  write_fake_java(t / "second/openjdk-17/bin/java", fake_of_version("17"));
  write_fake_java(t / "second/other/bin/java", fake_of_version("11"));
  auto context = rt.context();
  // `second` stands before `first` to show that the table's order counts and not the names'. The
  // missing directory between them must not end the search, and `second/other` falls to the name
  // prefix.
  context.search_locations = {{.directory = (t / "second").string(), .sub_path = "", .name_prefix = "openjdk"},
                              {.directory = (t / "missing").string(), .sub_path = "", .name_prefix = ""},
                              {.directory = (t / "first").string(), .sub_path = "Home", .name_prefix = ""}};
  auto found = rt.run(java::find_java_installations(context));
  std::vector<java::JavaInstallation> expected = {{"17", t / "second/openjdk-17/bin/java"},
                                                  {"21", t / "first/x/Home/bin/java"}};
  EXPECT_EQ(found, expected);
}

// Candidates are taken in the order search locations, PATH, the launcher's own runtime. For "21"
// the very first one fits, yet the log must still show the PATH one being run.
TEST(JavaSearch, GetJavaProbesEveryCandidateThenTakesTheFirstThatFits) {
  TempDir t;
  JavaTestRuntime rt;
  auto log = t / "runs.log";
  auto in_table = write_fake_java(t / "jvms/jdk-21/bin/java", fake_of_version("21.0.1", log));
  auto on_path = write_fake_java(t / "bin/java", fake_of_version("17.0.2", log));
  auto java_dir = t / "launcher/java";
  auto own = write_fake_java(java_dir / "17/bin/java", fake_of_version("17.0.9", log));
  auto context = rt.context((t / "bin").string());
  context.search_locations = {{.directory = (t / "jvms").string(), .sub_path = "", .name_prefix = ""}};
  // The launcher's own runtime exists only for 17; for other versions its place is empty.
  auto runs_for = [&](const std::string& required) {
    std::vector<std::string> runs = {in_table.string() + " -version", on_path.string() + " -version"};
    if (required == "17") runs.push_back(own.string() + " -version");
    return runs;
  };

  struct Case {
    const char* required;
    std::optional<java::JavaInstallation> result;
  };
  // For "17" both the PATH script (17.0.2) and the launcher's own (17.0.9) fit, and the earlier
  // candidate wins. "2" gets 21.0.1 because fitting is a prefix test. For "8" all candidates are
  // probed and none fits.
  const Case cases[] = {
      {"17", java::JavaInstallation{"17.0.2", on_path}},  // the PATH one, not the bare name "java"
      {"21", java::JavaInstallation{"21.0.1", in_table}},
      {"2", java::JavaInstallation{"21.0.1", in_table}},
      {"8", std::nullopt},
  };
  for (const auto& c : cases) {
    // The scripts append to their log, so it is cleared to see the runs of one case alone.
    // Removing a file that isn't there is no error.
    fs::remove(log);
    EXPECT_EQ(rt.run(java::get_java(context, c.required, java_dir)), c.result) << c.required;
    EXPECT_EQ(lines(test_support::read_file(log)), runs_for(c.required)) << c.required;
  }

  // Without a PATH candidate the launcher's own runtime of that version is found.
  fs::remove(on_path);
  // The table's 21.0.1 doesn't fit, which leaves 17.0.9. The extra parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(rt.run(java::get_java(context, "17", java_dir)), (java::JavaInstallation{"17.0.9", own}));
  // It is looked for only under the required version's name.
  EXPECT_EQ(rt.run(java::get_java(context, "11", java_dir)), std::nullopt);
}

TEST(JavaSearch, TheDefaultSearchFindsTheMachinesJava17) {
  TempDir t;
  JavaTestRuntime rt;
  // A PATH that leads nowhere leaves the default search locations as the source of the result,
  // which the path test below confirms.
  shared::platform::MapEnvironment env(std::map<std::string, std::string>{{"PATH", "/nonexistent"}});
  auto context = java::make_context(rt.blocking(), env);
  EXPECT_EQ(context.search_path, "/nonexistent");
  EXPECT_EQ(context.probe_time_limit, java::DEFAULT_PROBE_TIME_LIMIT);
  auto found = rt.run(java::get_java(context, "17", t / "java"));
  ASSERT_TRUE(found) << "scripts/deps installs openjdk-17-jdk-headless below /usr/lib/jvm";
  EXPECT_TRUE(found->path.string().starts_with("/usr/lib/jvm/")) << found->path;
  EXPECT_TRUE(found->version.starts_with("17.")) << found->version;
  // No installed version begins with 99, so a full search without a match ends in nullopt and not
  // in an error.
  EXPECT_EQ(rt.run(java::get_java(context, "99", t / "java")), std::nullopt);
}

}  // namespace
