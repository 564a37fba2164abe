#include "paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace paths = shared::paths;
using test_support::TempDir;

namespace {

TEST(Paths, LayoutTable) {
  TempDir t;
  auto base = t / "base";  // missing: created with the asked-for directory
  struct Case {
    shared::Result<fs::path> got;
    fs::path want;
  };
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
  EXPECT_EQ(paths::get_rel_instance_dir("a"), fs::path("instances/a"));
  EXPECT_EQ(paths::get_rel_metadata_path("1.20.1"), fs::path("1.20.1/1.20.1.json"));

  auto jar = paths::get_client_jar_path(base, "x");
  ASSERT_TRUE(jar);
  EXPECT_EQ(*jar, base / "versions/x/x.jar");
  EXPECT_TRUE(fs::is_directory(base / "versions/x"));
  EXPECT_FALSE(fs::exists(*jar));

  auto extra = paths::get_extra_metadata_path(base / "versions_extra", "My pack");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, base / "versions_extra/My pack.json");

  // A second call on an existing layout changes nothing.
  EXPECT_EQ(*paths::get_instance_dir(base, "My pack"), base / "instances/My pack");
}

TEST(Paths, RefusedNamesCreateNothing) {
  TempDir t;
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("/"), std::string("a\0b", 3), std::string("tab\there"), std::string("new\nline")}) {
    EXPECT_FALSE(paths::get_instance_dir(t.path(), name)) << name;
    EXPECT_FALSE(paths::get_natives_dir(t.path(), name)) << name;
    EXPECT_FALSE(paths::get_client_jar_path(t.path(), name)) << name;
    EXPECT_FALSE(paths::get_extra_metadata_path(t.path(), name)) << name;
  }
  EXPECT_FALSE(fs::exists(t / "instances"));
  EXPECT_FALSE(fs::exists(t / "natives"));
  EXPECT_TRUE(paths::is_single_component("Пак 1.20 (forge)"));
}

TEST(Paths, ModpacksFolderMovesOnceToInstances) {
  {  // only modpacks: moved
    TempDir t;
    test_support::write_file(t / "modpacks/old/world.dat", "w");
    ASSERT_TRUE(paths::get_instance_dir(t.path(), "a"));
    EXPECT_FALSE(fs::exists(t / "modpacks"));
    EXPECT_EQ(test_support::read_file(t / "instances/old/world.dat"), "w");
    EXPECT_TRUE(fs::is_directory(t / "instances/a"));
  }
  {  // both: nothing moved
    TempDir t;
    test_support::write_file(t / "modpacks/old/world.dat", "w");
    fs::create_directories(t / "instances");
    ASSERT_TRUE(paths::get_instance_dir(t.path(), "a"));
    EXPECT_TRUE(fs::exists(t / "modpacks/old/world.dat"));
    EXPECT_FALSE(fs::exists(t / "instances/old"));
  }
}

TEST(Paths, CreationFailsWithAFileInTheWay) {
  TempDir t;
  test_support::write_file(t / "base", "not a directory");
  auto r = paths::get_logs_dir(t / "base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to create directory");
  EXPECT_FALSE(paths::parent_created(fs::path("/")));
}

}  // namespace
