/*
 * Checks where the launcher keeps its data, cache, launcher and assets folders, and that asking
 * for a folder also creates it. The free functions derive their place from an environment map,
 * while the Config methods start from data_directory and let the data_dir and assets_dir settings
 * override it. Folders that get created lie below a TempDir. Config's get_ methods hand back a
 * plain path and its try_ methods a result that can carry an error, which the failure cases
 * inspect.
 */
#include "utils/directories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/build_config.hpp"
#include "config/runtime_config.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using launcher::config::Config;
using shared::platform::MapEnvironment;
using test_support::TempDir;

namespace {

// HOME is the only variable in the map, so the expected paths follow from the TempDir and not from
// the environment of the machine running the test.
MapEnvironment home_env(const TempDir& t) {
  return MapEnvironment(std::map<std::string, std::string>{{"HOME", (t / "home").string()}});
}

TEST(Directories, DataNameOfTheDisplayName) {
  EXPECT_EQ(launcher::build_config::get_data_launcher_name(), "brelvix_launcher");
}

TEST(Directories, TableOfLocations) {
  TempDir t;
  auto env = home_env(t);
  auto data = launcher::utils::get_data_dir(env);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, t / "home/.local/share/brelvix_launcher");
  EXPECT_TRUE(fs::is_directory(*data));

  auto temp = launcher::utils::get_temp_dir(env);
  ASSERT_TRUE(temp) << temp.error().detailed();
  EXPECT_EQ(*temp, t / "home/.cache/brelvix_launcher");
  struct stat st {};
  ASSERT_EQ(::stat(temp->c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, and 0700 gives access
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Config c;
  c.data_directory = *data;
  // Neither override: the launcher directory is the data directory, assets below it.
  EXPECT_EQ(c.get_launcher_dir(), *data);
  EXPECT_EQ(c.get_assets_dir(), *data / "assets");

  // Deleting the data directory while running: the next call recreates it.
  fs::remove_all(*data);
  EXPECT_EQ(c.get_launcher_dir(), *data);
  EXPECT_TRUE(fs::is_directory(*data));
}

TEST(Directories, OverridesAreUsedVerbatim) {
  TempDir t;
  Config c;
  c.data_directory = t / "data";
  // Three levels are missing below the TempDir, so the launcher directory has to be created
  // together with its parents.
  c.data_dir = (t / "elsewhere/deep/launcher").string();
  EXPECT_EQ(c.get_launcher_dir(), t / "elsewhere/deep/launcher");
  EXPECT_TRUE(fs::is_directory(t / "elsewhere/deep/launcher"));
  EXPECT_EQ(c.file_path(), t / "data/config.json");  // config.json never moves

  Config a;
  a.data_directory = t / "data2";
  a.assets_dir = (t / "assets_only").string();
  EXPECT_EQ(a.get_assets_dir(), t / "assets_only");
  EXPECT_FALSE(fs::exists(t / "data2"));  // the launcher directory is not created for it
}

// A folder setting as the player writes it names one folder wherever the
// launcher is started from: relative values are taken against the folder the
// start was made in, "~" is the home folder; the file keeps what was written.
TEST(Directories, RelativeAndHomeFolderSettingsAreMadeAbsolute) {
  // The first member is the folder the start was made in, the second the home folder, which may be
  // absent.
  const launcher::config::PathBase base{"/work/started here", fs::path("/home/player")};
  struct Case {
    const char* value;
    const char* absolute;  // null: an error
    launcher::config::PathBase base;
  };
  // Each row has its own base so that one half can be taken away. "~/Games" fails without a home
  // folder and "games" without a start folder, but "/srv/games" needs neither and passes with an
  // empty base. Single dots and a trailing slash are dropped: "./games/./instances/" becomes
  // "games/instances" below the start folder.
  const Case cases[] = {
      {"/srv/games", "/srv/games", base},
      {"/srv/games/", "/srv/games", base},
      {"games", "/work/started here/games", base},
      {"./games/./instances/", "/work/started here/games/instances", base},
      {"../shared/games", "/work/started here/../shared/games", base},  // the system follows "..", links and all
      {"~", "/home/player", base},
      {"~/", "/home/player", base},
      {"~/Games/brelvix", "/home/player/Games/brelvix", base},
      {"~alice/games", "/work/started here/~alice/games", base},  // only the player's own home
      {"~/Games", nullptr, {"/work", std::nullopt}},
      {"games", nullptr, {"", fs::path("/home/player")}},
      {"/srv/games", "/srv/games", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto resolved = launcher::config::resolve_configured_dir(c.value, c.base);
    if (!c.absolute) {
      ASSERT_FALSE(resolved) << resolved->string();
      // The error must quote the value as written, so that the player can find the setting that
      // caused it.
      EXPECT_NE(resolved.error().detailed().find(c.value), std::string::npos) << resolved.error().detailed();
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().detailed();
    // Compared as text, which is stricter than comparing paths: a doubled slash would pass as an
    // equal path but fails here.
    EXPECT_EQ(resolved->string(), c.absolute);
  }

  TempDir t;
  test_support::write_file(t / "data/config.json",
                           R"({"java_paths":{},"assets_dir":"~/assets","data_dir":"games","xmx":{},"use_native_glfw":{},)"
                           R"("lang":"English","hide_launcher_after_launch":true,"auth_profiles":{}})");
  // With this base "games" resolves to work/games and "~/assets" to home/assets, both below the
  // TempDir.
  Config c = Config::load(t / "data", {t / "work", t / "home"});
  EXPECT_EQ(c.get_launcher_dir(), t / "work/games");
  EXPECT_EQ(c.get_assets_dir(), t / "home/assets");
  EXPECT_TRUE(fs::is_directory(t / "work/games"));
  c.save();
  // The getters have already resolved the setting, and this shows the absolute path did not
  // replace it. The input had no space after the colon, so a match with one also proves that
  // save() rewrote the file.
  EXPECT_NE(test_support::read_file(t / "data/config.json").find(R"("data_dir": "games")"), std::string::npos)
      << "kept as written";

  // The assets folder was resolved a moment ago, yet the next call fails: "~/assets" is worked out
  // again from the current path_base on each call, not once at load.
  c.path_base.home_directory.reset();
  auto no_home = c.try_get_assets_dir();
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().to_string(), "Failed to create assets directory");
}

TEST(Directories, AnEmptyDataDirCountsAsNotSet) {
  TempDir t;
  test_support::write_file(t / "data/config.json",
                           R"({"java_paths":{},"data_dir":"","xmx":{},"use_native_glfw":{},"lang":"English",)"
                           R"("hide_launcher_after_launch":true,"auth_profiles":{}})");
  Config c = Config::load(t / "data");
  EXPECT_EQ(c.data_dir, "");  // kept as written
  auto dir = c.try_get_launcher_dir();
  ASSERT_TRUE(dir) << dir.error().detailed();
  EXPECT_EQ(*dir, t / "data");
  EXPECT_EQ(c.get_assets_dir(), t / "data/assets");
}

// An empty assets_dir (written by hand) counts as not set: the assets go
// below the launcher directory, wherever data_dir puts that.
TEST(Directories, AnEmptyAssetsDirCountsAsNotSet) {
  struct Case {
    const char* data_dir;  // null: absent
    const char* assets_below;
  };
  // The three states of data_dir: absent, present but empty, and set. The first two must give the
  // same folder.
  const Case cases[] = {{nullptr, "data/assets"}, {"", "data/assets"}, {"launcher", "launcher/assets"}};
  for (const auto& c : cases) {
    TempDir t;
    std::string data_dir;
    if (c.data_dir) {
      // Tests the first character, so an empty value stays empty instead of being joined to the
      // TempDir path.
      const std::string value = *c.data_dir ? (t / c.data_dir).string() : "";
      // The member brings its own trailing comma, so the JSON stays valid when data_dir is left
      // out.
      data_dir = R"("data_dir":")" + value + R"(",)";
    }
    test_support::write_file(t / "data/config.json",
                             R"({"java_paths":{},"assets_dir":"",)" + data_dir +
                                 R"("xmx":{},"use_native_glfw":{},"lang":"English",)"
                                 R"("hide_launcher_after_launch":true,"auth_profiles":{}})");
    Config config = Config::load(t / "data");
    EXPECT_EQ(config.assets_dir, "") << "kept as written";
    auto dir = config.try_get_assets_dir();
    ASSERT_TRUE(dir) << (c.data_dir ? c.data_dir : "no data_dir") << ": " << dir.error().detailed();
    EXPECT_EQ(*dir, t / c.assets_below);
    EXPECT_TRUE(fs::is_directory(t / c.assets_below));
  }
}

TEST(Directories, AFileInTheWay) {
  TempDir t;
  test_support::write_file(t / "launcher", "a regular file");
  Config c;
  c.data_dir = (t / "launcher").string();
  // A regular file at the launcher directory's path is returned as it is.
  EXPECT_EQ(c.get_launcher_dir(), t / "launcher");

  // The parent of this path is a regular file, so the folder cannot be created and the error comes
  // back through the try_ method.
  c.data_dir = (t / "launcher/sub").string();
  auto r = c.try_get_launcher_dir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to create launcher directory");

  // Blocks the data directory one level up: brelvix_launcher would have to be created inside a
  // regular file.
  test_support::write_file(t / "home/.local/share", "file where a folder should be");
  auto env = home_env(t);
  auto data = launcher::utils::get_data_dir(env);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().to_string(), "Failed to create data directory");

  // Without HOME there is no location to try at all, which has a message of its own, "get" instead
  // of "create".
  auto none = launcher::utils::get_data_dir(MapEnvironment{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Failed to get data directory");
}

}  // namespace
