// Names and addresses of the loader installer, and absolute paths.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "files.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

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

std::string sha1_of(std::string_view bytes) {
  shared::files::Sha1 h;
  h.update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return h.hex_digest();
}

TEST(ForgeInstallerDownload, ChecksTheDigestPublishedBesideTheJar) {
  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer maven;
  test_support::TempDir dir;
  const std::string jar = "PK\x03\x04 installer";
  const std::string path = "/maven/releases/net/neoforged/neoforge/21.1.5/neoforge-21.1.5-installer.jar";
  maven.on_get(path, test_support::Reply::bytes(jar));
  struct Case {
    std::optional<std::string> sha1;  // none: not published
    bool ok;
  };
  const std::vector<Case> cases = {
      {sha1_of(jar), true},
      {"  " + sha1_of(jar) + "  neoforge-21.1.5-installer.jar\n", true},
      {sha1_of("something else"), false},
      {"not a digest", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "w");
    std::filesystem::create_directories(dir / "w");
    if (c.sha1) {
      maven.on_get(path + ".sha1", test_support::Reply::text(*c.sha1));
    } else {
      maven.on_get(path + ".sha1", test_support::Reply::status_code(404));
    }
    auto r = runtime.block_on(forge::download_forge_installer(Loader::NeoForge, "21.1.5", dir / "w",
                                                              maven.url("/maven/"), runtime.blocking_executor()));
    EXPECT_EQ(r.has_value(), c.ok) << c.sha1.value_or("(none)");
    const auto target = dir / "w/neoforge-21.1.5-installer.jar";
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().detailed();
      EXPECT_EQ(*r, target);
      EXPECT_EQ(test_support::read_file(target), jar);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));  // nothing that could run is left
    }
  }
}

}  // namespace
