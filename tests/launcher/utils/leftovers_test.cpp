// What a killed launcher leaves in its launcher folder goes at the next
// start; the player's files, folders behind links and what a running
// download holds stay.
#include "utils/leftovers.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

TEST(LauncherLeftovers, AKilledLaunchersTemporaryFilesGoAndEverythingElseStays) {
  test_support::TempDir dir;
  const fs::path launcher = dir / "launcher";
  const std::vector<std::string> leftovers = {
      "natives/1.20.1/liblwjgl.so.ab12cd34.tmp",  // an unpack killed half-way
      "natives/1.20.1/sub/libx.so.zz99yy88.tmp",
      "libraries/org/a/a/1.0/a-1.0.jar.tmp",  // a download
      "libraries/net/fake/a/1/a-1.jar.qwertyu1.tmp",
      "versions/1.20.1/1.20.1.json.tmp",
      "versions/1.20.1/1.20.1.jar.tmp",
      "versions_extra/Pack.json.abcdefgh.tmp",
      "local_instances.json.abcd1234.tmp",  // a save
      "auth_data.json.k1ll3d00.tmp",
      "java/.17.unpack.k1ll3d/zulu17/bin/java",  // a Java unpack
      ".deleted_instances/Pack_0/saves/world/level.dat",  // a delete's background removal
  };
  const std::vector<std::string> kept = {
      "natives/1.20.1/liblwjgl.so",
      "libraries/org/a/a/1.0/a-1.0.jar",
      "versions/1.20.1/1.20.1.json",
      "local_instances.json",
      "notes.tmp",
      "instances/Pack/mods/m.jar.tmp",  // the player's files
      "instances/Pack/config/options.abcdefgh.tmp",
      "java/17/bin/java",
      "java/.21.unpack.h3ld00/zulu21/release",  // a download of 21 unpacks there now
  };
  for (const auto& f : leftovers) write_file(launcher / f, "left");
  for (const auto& f : kept) write_file(launcher / f, "kept");
  // A libraries folder shared through a link: whatever is behind it is not ours.
  write_file(dir / "shared/x/x.jar.tmp", "another launcher's download");
  fs::create_directory_symlink(dir / "shared", launcher / "libraries/shared");
  fs::create_directory_symlink(dir / "shared", launcher / "natives/1.7.10");
  fs::create_directories(launcher / "java/.21.lock");
  auto held = shared::platform::DirectoryLock::try_lock(launcher / "java/.21.lock");
  ASSERT_TRUE(held) << held.error().detailed();

  launcher::utils::remove_launcher_leftovers(launcher);

  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(launcher / f)) << f;
  EXPECT_FALSE(fs::exists(launcher / "java/.17.unpack.k1ll3d"));
  EXPECT_TRUE(fs::is_directory(launcher / ".deleted_instances"));
  EXPECT_TRUE(fs::is_empty(launcher / ".deleted_instances"));
  for (const auto& f : kept) EXPECT_EQ(test_support::read_file(launcher / f), "kept") << f;
  EXPECT_EQ(test_support::read_file(dir / "shared/x/x.jar.tmp"), "another launcher's download");
  EXPECT_TRUE(fs::is_symlink(launcher / "libraries/shared"));
  EXPECT_TRUE(fs::is_symlink(launcher / "natives/1.7.10"));

  // A launcher folder with none of these folders.
  test_support::TempDir empty;
  launcher::utils::remove_launcher_leftovers(empty.path());
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

}  // namespace
