// What a killed launcher leaves in its launcher folder goes at the next
// start; the player's files, folders behind links and what a running
// download holds stay.
#include "version/leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.hpp"
#include "support/launcher_process.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"
#include "utils/atomic_write.hpp"
#include "version/instance_storage.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using namespace launcher::version;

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
      "launch_args/Pack.args.n0w1k1ll.tmp",  // a launch's argument file
      "local_instances.json.abcd1234.tmp",  // a save
      "auth_data.json.k1ll3d00.tmp",
      "java/.17.unpack.k1ll3d/zulu17/bin/java",  // a Java unpack
  };
  const std::vector<std::string> kept = {
      "natives/1.20.1/liblwjgl.so",
      "libraries/org/a/a/1.0/a-1.0.jar",
      "versions/1.20.1/1.20.1.json",
      "local_instances.json",
      "launch_args/Pack.args",
      "notes.tmp",
      "instances/Pack/mods/m.jar.tmp",  // the player's files
      "instances/Pack/config/options.abcdefgh.tmp",
      "java/17/bin/java",
      "java/.21.unpack.h3ld00/zulu21/release",  // a download of 21 unpacks there now
      ".deleted_instances/Pack_0/saves/world/level.dat",  // removed once the window is up
      "instances/.deleted_instances/Pack_1/saves/world/level.dat",
      "instances/" + std::string(DELETED_INSTANCES_DIR) + "/Pack_2/saves/world/level.dat",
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

  remove_launcher_leftovers(launcher);

  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(launcher / f)) << f;
  EXPECT_FALSE(fs::exists(launcher / "java/.17.unpack.k1ll3d"));
  for (const auto& f : kept) EXPECT_EQ(test_support::read_file(launcher / f), "kept") << f;
  EXPECT_EQ(test_support::read_file(dir / "shared/x/x.jar.tmp"), "another launcher's download");
  EXPECT_TRUE(fs::is_symlink(launcher / "libraries/shared"));
  EXPECT_TRUE(fs::is_symlink(launcher / "natives/1.7.10"));

  // A launcher folder with none of these folders.
  test_support::TempDir empty;
  remove_launcher_leftovers(empty.path());
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

// The folders of deleted instances: below the instances folder (where it
// links to, when it is a link) and where earlier builds put them (the
// launcher folder, the old-named folder below instances/ unless an instance
// of that name is listed, the cache folder as <name>_<n>), removed on a
// thread of their own; the player's instances, and whatever else the cache
// holds, stay.
TEST(LauncherLeftovers, DeletedInstancesGoOnAThreadOfTheirOwn) {
  struct Case {
    const char* name;
    std::string local_instances;  // none: no file
    bool earlier_folder_goes;
  };
  const std::string listed =
      R"([{"version_info":{"id":"x","url":"http://127.0.0.1:1/x.json","sha1":"00","name":".deleted_instances"},)"
      R"("status":"UpToDate"}])";
  const std::string others =
      R"([{"version_info":{"id":"x","url":"http://127.0.0.1:1/x.json","sha1":"00","name":"Pack"},"status":"UpToDate"}])";
  for (const Case& c : {Case{"no list", "", true}, Case{"other instances listed", others, true},
                        Case{"an instance of that name listed", listed, false},
                        Case{"a list that cannot be read", "[{", false}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path launcher = dir / "launcher", games = dir / "games", cache = dir / "cache";
    fs::create_directories(launcher);
    fs::create_directories(games);
    fs::create_directory_symlink(games, launcher / "instances");
    const fs::path own = fs::canonical(games) / std::string(DELETED_INSTANCES_DIR);
    const fs::path earlier = fs::canonical(games) / ".deleted_instances";
    write_file(launcher / ".deleted_instances/Old_0/saves/level.dat", "left");
    write_file(own / "Pack_0/saves/level.dat", "left");
    write_file(own / "Gone_3", "a deleted instance's folder that a full disk renamed whole");
    write_file(earlier / "Pack_1/saves/level.dat", "left, or the instance's own");
    write_file(games / "Pack/saves/level.dat", "the player's");
    if (!c.local_instances.empty()) write_file(launcher / "local_instances.json", c.local_instances);
    // Earlier builds' deleted folders in the cache, and what else is there.
    for (const char* d : {"Brelvix Demo_0", "Pack_12", "RP Pack_4294967295"}) write_file(cache / d / "saves/level.dat", "left");
    const std::vector<std::string> kept_in_cache = {
        "temp_java_download/zulu17.tar.gz", "launcher_update/update.app/x", "launcher_backup/x", "launcher_installing",
        "Notes_0",                                                                // a file
        "Pack_01/x", "Pack_x/x", "_0/x", "Pack_/x", "Pack_4294967296/x", "Pack_-1/x",  // not how builds named them
    };
    for (const auto& f : kept_in_cache) write_file(cache / f, "kept");
    write_file(dir / "elsewhere/level.dat", "another folder's");
    fs::create_directory_symlink(dir / "elsewhere", cache / "Linked_0");

    auto found = deleted_instance_leftovers(launcher, cache);
    std::sort(found.begin(), found.end());
    std::vector<fs::path> expected{launcher / ".deleted_instances/Old_0", own / "Pack_0", own / "Gone_3",
                                   cache / "Brelvix Demo_0", cache / "Pack_12", cache / "RP Pack_4294967295"};
    if (c.earlier_folder_goes) expected.push_back(earlier);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    test_support::LogRecords records("launcher::version::leftovers");
    LeftoverRemoval removal;
    removal.start(found);
    auto removed = [&] {
      std::vector<std::string> lines;
      for (const auto& m : records.messages()) {
        if (m.starts_with("Removed what an earlier run left: ")) lines.push_back(m);
      }
      return lines;
    };
    ASSERT_TRUE(test_support::eventually([&] { return removed().size() == found.size(); })) << removed().size();
    for (const auto& p : found) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(deleted_instance_leftovers(launcher, cache).empty());
    EXPECT_EQ(test_support::read_file(games / "Pack/saves/level.dat"), "the player's");
    EXPECT_EQ(fs::exists(earlier / "Pack_1/saves/level.dat"), !c.earlier_folder_goes);
    for (const auto& f : kept_in_cache) EXPECT_EQ(test_support::read_file(cache / f), "kept") << f;
    EXPECT_EQ(test_support::read_file(cache / "Linked_0/level.dat"), "another folder's");
    EXPECT_TRUE(fs::is_symlink(cache / "Linked_0"));
    // No cache folder given: only the launcher folder's.
    EXPECT_TRUE(deleted_instance_leftovers(launcher, {}).empty());
  }
}

// Launchers of two launcher folders may share one assets folder: the start
// removes the temporary files killed ones left there only when no other
// launcher holds the folder (its own may be under way), and then holds it
// itself for as long as it runs.
TEST(LauncherLeftovers, AnAssetsFolderIsSweptOnlyWhenNoOtherLauncherHoldsIt) {
  test_support::TempDir dir;
  const fs::path assets = dir / "assets";
  const fs::path killed = assets / "objects/ab/ab12.k1ll3d00.tmp", virtual_copy = assets / "virtual/legacy/a.ogg.zz99yy88.tmp";
  const std::vector<fs::path> kept = {assets / "objects/ab/ab12", assets / "indexes/legacy.json", assets / "notes.tmp"};
  write_file(killed, "half");
  write_file(virtual_copy, "half");
  for (const auto& f : kept) write_file(f, "kept");

  auto first = claim_assets_dir(assets);
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(virtual_copy));
  for (const auto& f : kept) EXPECT_EQ(test_support::read_file(f), "kept") << f;

  // The first launcher's copy under way, when a second one starts.
  auto live = shared::utils::AtomicFile::create(assets / "objects/ab/ab34");
  ASSERT_TRUE(live) << live.error().detailed();
  auto second = claim_assets_dir(assets);
  ASSERT_TRUE(second);
  ASSERT_TRUE(live->write("bytes"));
  EXPECT_TRUE(live->commit(false)) << "the second launcher's start took the first one's file";
  EXPECT_EQ(test_support::read_file(assets / "objects/ab/ab34"), "bytes");

  // Both gone: the next start sweeps.
  write_file(killed, "half");
  first.reset();
  second.reset();
  auto third = claim_assets_dir(assets);
  ASSERT_TRUE(third);
  EXPECT_FALSE(fs::exists(killed));
}

}  // namespace
