/*
 * Checks where the launcher keeps its files and which directories come into being when a location
 * is asked for. The `paths::get_*` functions that take a base create the directories they need and
 * return a `Result`, while the `get_rel_*` ones only compute a path. Names are checked before the
 * disk is touched, so a refused one leaves no trace. Asking for an instance directory also moves
 * an old `modpacks` folder to `instances`, which several tests approach from different starting
 * states. Each test works in its own `TempDir`.
 */
#include "paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace paths = shared::paths;
using test_support::TempDir;

namespace {

// Every entry below `dir`, relative to it, in sorted order.
std::vector<std::string> tree(const fs::path& dir) {
  // Directory iteration has no specified order, so two snapshots can be compared only after
  // sorting.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Paths, LayoutTable) {
  TempDir t;
  auto base = t / "base";  // missing: created with the asked-for directory
  struct Case {
    shared::Result<fs::path> got;
    fs::path want;
  };
  // All the calls run while the array is being filled, before the first check. The first one has
  // to create `base` itself, and the others find it there.
  Case cases[] = {
      {paths::get_instance_dir(base, "My pack"), base / "instances/My pack"},
      {paths::get_java_dir(base), base / "java"},
      {paths::get_logs_dir(base), base / "logs"},
      {paths::get_libraries_dir(base), base / "libraries"},
      {paths::get_natives_dir(base, "1.20.1"), base / "natives/1.20.1"},
      {paths::get_versions_dir(base), base / "versions"},
      {paths::get_versions_extra_dir(base), base / "versions_extra"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.want << ": " << c.got.error().detailed();
    EXPECT_EQ(*c.got, c.want);
    EXPECT_TRUE(fs::is_directory(c.want)) << c.want;
  }

  // Only the folder of the jar is created. The jar itself is left for whoever downloads it, so its
  // absence still means that it is needed.
  auto jar = paths::get_client_jar_path(base, "x");
  ASSERT_TRUE(jar);
  EXPECT_EQ(*jar, base / "versions/x/x.jar");
  EXPECT_TRUE(fs::is_directory(base / "versions/x"));
  EXPECT_FALSE(fs::exists(*jar));

  // The name is used unchanged, spaces included.
  auto extra = paths::get_extra_metadata_path(base / "versions_extra", "My pack");
  // This function takes the `versions_extra` directory itself, not the base as its neighbours do.
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, base / "versions_extra/My pack.json");
  EXPECT_FALSE(fs::exists(*extra));

  // A second call of every function on the existing layout gives the same path and changes nothing.
  const auto before = tree(base);
  EXPECT_EQ(*paths::get_instance_dir(base, "My pack"), base / "instances/My pack");
  EXPECT_EQ(*paths::get_natives_dir(base, "1.20.1"), base / "natives/1.20.1");
  EXPECT_EQ(*paths::get_client_jar_path(base, "x"), base / "versions/x/x.jar");
  EXPECT_EQ(*paths::get_extra_metadata_path(base / "versions_extra", "My pack"), *extra);
  EXPECT_EQ(*paths::get_logs_dir(base), base / "logs");
  // Comparing whole trees also catches stray entries that the path checks above would miss.
  EXPECT_EQ(tree(base), before);
}

TEST(Paths, RelativeLocationsCreateNothing) {
  TempDir t;
  const auto cwd = fs::current_path();
  // A relative directory would be created under the working directory, so an empty one makes any
  // creation visible. The setting is process-wide and is put back at the end for the tests that
  // follow.
  fs::current_path(t.path());
  EXPECT_EQ(*paths::get_rel_instance_dir("a"), fs::path("instances/a"));
  EXPECT_EQ(*paths::get_rel_instance_dir("My pack"), fs::path("instances/My pack"));
  // The id is used twice, as the folder and as the file stem.
  EXPECT_EQ(*paths::get_rel_metadata_path("1.20.1"), fs::path("1.20.1/1.20.1.json"));
  EXPECT_EQ(*paths::get_rel_metadata_path("fabric-loader-0.15.0-1.20.1"),
            fs::path("fabric-loader-0.15.0-1.20.1/fabric-loader-0.15.0-1.20.1.json"));
  EXPECT_TRUE(fs::is_empty(t.path()));
  fs::current_path(cwd);
}

TEST(Paths, RefusedNamesCreateNothing) {
  TempDir t;
  // The names cover the empty string, the dot names, separators and control characters. The
  // explicit length 3 keeps the NUL inside the string, which would otherwise end at "a". The bytes
  // c2 85 are U+0085, a control character beyond ASCII.
  const std::string refused[] = {"", ".", "..", "a/b", "/", "../x", std::string("a\0b", 3), "tab\there",
                                 "new\nline", "del\x7f", "c1\xc2\x85"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_FALSE(paths::is_single_component(name));
    EXPECT_FALSE(paths::get_rel_instance_dir(name));
    EXPECT_FALSE(paths::get_rel_metadata_path(name));
    EXPECT_FALSE(paths::get_instance_dir(t.path(), name));
    EXPECT_FALSE(paths::get_natives_dir(t.path(), name));
    EXPECT_FALSE(paths::get_client_jar_path(t.path(), name));
    EXPECT_FALSE(paths::get_extra_metadata_path(t / "versions_extra", name));
  }
  // Not even the parent folders such as `instances` or `natives` may appear for a refused name.
  EXPECT_TRUE(fs::is_empty(t.path()));

  auto r = paths::get_instance_dir(t.path(), std::string("a\0b", 3));
  ASSERT_FALSE(r);
  // The NUL is shown as the four characters `\x00`, so the message stays printable and is not cut
  // short.
  EXPECT_EQ(r.error().to_string(), "Invalid name: \"a\\x00b\"");

  // Only the exact names "." and ".." are special, so "..." and ".hidden" pass. The bytes c2 a0
  // are U+00A0, a no-break space just past the control range that ends at U+009F.
  for (std::string_view ok : {"Пак 1.20 (forge)", "...", ".hidden", "a b", "1.20.1-forge-47.2.0", "x\xc2\xa0y"}) {
    EXPECT_TRUE(paths::is_single_component(ok)) << ok;
  }
}

TEST(Paths, ModpacksFolderMovesOnceToInstances) {
  {  // only modpacks: moved
    TempDir t;
    test_support::write_file(t / "modpacks/old/world.dat", "w");
    // Asking for "a" first renames `modpacks` to `instances` and then creates "a" inside it. The
    // other way round, `instances` would already exist and the old worlds would stay behind.
    ASSERT_TRUE(paths::get_instance_dir(t.path(), "a"));
    EXPECT_FALSE(fs::exists(t / "modpacks"));
    EXPECT_EQ(test_support::read_file(t / "instances/old/world.dat"), "w");
    EXPECT_TRUE(fs::is_directory(t / "instances/a"));
    // Later calls find instances and do nothing more.
    fs::create_directories(t / "modpacks/new");
    ASSERT_TRUE(paths::get_instance_dir(t.path(), "b"));
    EXPECT_TRUE(fs::is_directory(t / "modpacks/new"));
  }
  {  // both: nothing moved
    TempDir t;
    test_support::write_file(t / "modpacks/old/world.dat", "w");
    fs::create_directories(t / "instances");
    // An existing `instances`, even an empty one, rules out the move, so the two folders are never
    // merged.
    ASSERT_TRUE(paths::get_instance_dir(t.path(), "a"));
    EXPECT_TRUE(fs::exists(t / "modpacks/old/world.dat"));
    EXPECT_FALSE(fs::exists(t / "instances/old"));
    EXPECT_TRUE(fs::is_directory(t / "instances/a"));
  }
  {  // neither, and the base itself missing: all created
    TempDir t;
    auto r = paths::get_instance_dir(t / "base", "a");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, t / "base/instances/a");
    EXPECT_TRUE(fs::is_directory(*r));
    EXPECT_FALSE(fs::exists(t / "base/modpacks"));
  }
  {  // a refused name moves nothing
    TempDir t;
    fs::create_directories(t / "modpacks/old");
    // The name is checked before the move, so a bad request cannot trigger it.
    EXPECT_FALSE(paths::get_instance_dir(t.path(), ".."));
    EXPECT_TRUE(fs::is_directory(t / "modpacks/old"));
    EXPECT_FALSE(fs::exists(t / "instances"));
  }
}

TEST(Paths, FailedMoveLeavesModpacksInPlace) {
  TempDir t;
  fs::create_directories(t / "modpacks/old");
  // A dangling link: the status of instances cannot be read, and a directory cannot be renamed over a link.
  fs::create_symlink(t / "nowhere", t / "instances");
  auto r = paths::get_instance_dir(t.path(), "a");
  ASSERT_FALSE(r);
  // `to_string` gives the message of the failed step, and the kind marks it as a system failure.
  EXPECT_EQ(r.error().to_string(), "Failed to rename modpacks directory");
  EXPECT_EQ(r.error().kind(), shared::ErrorKind::System);
  EXPECT_TRUE(fs::is_directory(t / "modpacks/old"));
}

TEST(Paths, CreationFailures) {
  TempDir t;
  // A regular file stands where the base directory should be, so nothing can be created below it.
  test_support::write_file(t / "base", "not a directory");
  auto r = paths::get_logs_dir(t / "base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to create directory");
  EXPECT_EQ(r.error().kind(), shared::ErrorKind::System);
  EXPECT_FALSE(paths::get_client_jar_path(t / "base", "x"));
  EXPECT_FALSE(paths::get_instance_dir(t / "base", "a"));

  // "/" names no file, and the other two have no directory part, so there is no parent to create.
  for (const fs::path& p : {fs::path("/"), fs::path(""), fs::path("bare.json")}) {
    EXPECT_FALSE(paths::parent_created(p)) << p;
  }
  // Both missing levels, `deep` and `deep/er`, are created, but not the file.
  auto file = paths::parent_created(t / "deep/er/file.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, t / "deep/er/file.json");
  EXPECT_TRUE(fs::is_directory(t / "deep/er"));
  EXPECT_FALSE(fs::exists(*file));
}

TEST(Paths, ConcurrentCallsAllSucceed) {
  TempDir t;
  // The old folder makes the threads compete for the move as well. One rename can succeed, and
  // threads that find it already done must still get their paths.
  fs::create_directories(t / "modpacks/old");
  std::vector<std::thread> threads;
  // Each thread writes its own `int`. A `vector<bool>` packs its elements into shared words, so
  // writes to neighbours would race.
  std::vector<int> ok(16, 0);
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      ok[i] = paths::get_instance_dir(t.path(), "a") && paths::get_natives_dir(t.path(), "1.20.1") &&
              paths::get_client_jar_path(t.path(), "1.20.1");
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(ok[i]) << i;
  EXPECT_TRUE(fs::is_directory(t / "instances/old"));
  EXPECT_TRUE(fs::is_directory(t / "instances/a"));
  EXPECT_FALSE(fs::exists(t / "modpacks"));
}

}  // namespace
