// Names and addresses of the loader installer, and absolute paths.
#include "loader_generator/forge_install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace forge = shared::loader_generator::forge;
using forge::Loader;

TEST(ForgeInstaller, NamesAndAddresses) {
  struct Case {
    Loader loader;
    std::string game, version, installer_version, url;
  };
  const std::vector<Case> cases = {
      {Loader::Forge, "1.20.1", "47.2.0", "1.20.1-47.2.0",
       "https://m.example/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar"},
      {Loader::Forge, "1.7.10", "10.13.4.1614-1.7.10", "1.7.10-10.13.4.1614-1.7.10",
       "https://m.example/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/"
       "forge-1.7.10-10.13.4.1614-1.7.10-installer.jar"},
      {Loader::NeoForge, "1.21.1", "21.1.5", "21.1.5",
       "https://m.example/releases/net/neoforged/neoforge/21.1.5/neoforge-21.1.5-installer.jar"},
  };
  for (const auto& c : cases) {
    const auto v = forge::installer_version_text(c.loader, c.game, c.version);
    EXPECT_EQ(v, c.installer_version);
    EXPECT_EQ(forge::installer_url(c.loader, "https://m.example/", v), c.url);
  }
  EXPECT_EQ(forge::display_text(Loader::NeoForge), "Neoforge");
  EXPECT_EQ(forge::debug_text(Loader::NeoForge), "neoforge");
  auto e = forge::forge_version_not_found("21.1.9", "1.21.1");
  EXPECT_TRUE(e.is(forge::ForgeError::ForgeVersionNotFound));
  EXPECT_EQ(e.to_string(), "Forge version 21.1.9 not found for minecraft 1.21.1");
}

TEST(ForgeInstaller, AbsolutePathsResolveLinksAndDots) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "w/sub");
  std::filesystem::create_directory_symlink(dir / "w", dir / "link");
  auto abs = forge::to_abs_path_str(dir / "link/sub/../sub/.");
  ASSERT_TRUE(abs) << abs.error().detailed();
  EXPECT_EQ(*abs, std::filesystem::canonical(dir / "w/sub").string());
  auto missing = forge::to_abs_path_str(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value(), ENOENT);
}

}  // namespace
