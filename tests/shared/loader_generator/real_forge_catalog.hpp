// Forge's public catalog as the real servers publish it (data/forge): the
// maven-metadata.json and promotions_slim.json documents, and for each build
// what its installer writes (installer-profile-shapes.tsv, see its README).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace generator_test {

inline std::filesystem::path real_forge_file(std::string_view name) {
  return std::filesystem::path(BRELVIX_SOURCE_DIR) / "tests/shared/loader_generator/data/forge" / name;
}

inline std::string real_forge_maven_metadata() { return test_support::read_file(real_forge_file("maven-metadata.json")); }
inline std::string real_forge_promotions() { return test_support::read_file(real_forge_file("promotions_slim.json")); }

// One build of the real catalog and what its installer writes: "standalone",
// "inherits", "no-installer" or "installer-not-read".
struct ForgeBuildShape {
  std::string game;   // the game version, as the catalog keys it
  std::string build;  // as listed: "<game>-<Forge version>[-<suffix>]"
  std::string shape;
};

// The builds of the real catalog, one a row, in the file's order.
inline std::vector<ForgeBuildShape> real_forge_shapes() {
  std::vector<ForgeBuildShape> out;
  std::ifstream in(real_forge_file("installer-profile-shapes.tsv"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto first = line.find('\t');
    const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    out.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return out;
}

// The game arguments of the 1.7 documents, and those of 1.10 with the
// tweaker its Forge installers add.
inline constexpr std::string_view ARGUMENTS_1_7 =
    "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir ${assets_root} "
    "--assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
    "--userProperties ${user_properties} --userType ${user_type} --tweakClass cpw.mods.fml.common.launcher.FMLTweaker";
inline constexpr std::string_view ARGUMENTS_1_10_FORGE =
    "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir ${assets_root} "
    "--assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} --userType ${user_type} "
    "--tweakClass net.minecraftforge.fml.common.launcher.FMLTweaker --versionType Forge";

// The install_profile.json of an installer of the years before 1.13, laid
// out as the real ones are: `install` (what the installer places) and
// `versionInfo`, the version document it writes under `id`. `members` are
// the document's members between its stamps and its main class (its
// arguments and, where it inherits, "inheritsFrom" and "jar").
inline std::string legacy_install_profile(const std::string& mc, const std::string& version, const std::string& id,
                                          const std::string& members) {
  const std::string build = mc + "-" + version;
  return R"({"install":{"profileName":"Forge","target":")" + id + R"(","path":"net.minecraftforge:forge:)" + build +
         R"(","version":"Forge )" + version + R"(","filePath":"forge-)" + build +
         R"(-universal.jar","welcome":"Welcome to the simple Forge installer.","minecraft":")" + mc +
         R"(","mirrorList":"http://files.minecraftforge.net/mirror-brand.list","logo":"/big_logo.png"},)"
         R"("versionInfo":{"id":")" + id +
         R"(","time":"2014-06-24T20:06:06-0400","releaseTime":"1960-01-01T00:00:00-0700","type":"release",)" + members +
         R"("mainClass":"net.minecraft.launchwrapper.Launch","minimumLauncherVersion":13,)"
         R"("libraries":[{"name":"net.minecraftforge:forge:)" + build + R"(","url":"http://files.minecraftforge.net/maven/"},)"
         R"({"name":"net.minecraft:launchwrapper:1.12"},)"
         R"({"name":"com.typesafe.akka:akka-actor_2.11:2.3.3","url":"http://files.minecraftforge.net/maven/",)"
         R"("checksums":["ed62e9fc709ca0f2ff1a3220daa8b70a2870078e","25a86ccfdb6f6dfe08971f4825d0a01be83a6f2e"],)"
         R"("serverreq":true,"clientreq":true}]}})";
}

// The profiles of two real installers whose documents inherit:
// 1.7.10-10.13.4.1614-1.7.10 and 1.10-12.18.0.2000-1.10.0.
inline std::string install_profile_1_7_10_1614() {
  return legacy_install_profile("1.7.10", "10.13.4.1614-1.7.10", "1.7.10-Forge10.13.4.1614-1.7.10",
                                R"("minecraftArguments":")" + std::string(ARGUMENTS_1_7) +
                                    R"(","inheritsFrom":"1.7.10","jar":"1.7.10","assets":"1.7.10",)");
}
inline std::string install_profile_1_10_2000() {
  return legacy_install_profile("1.10", "12.18.0.2000-1.10.0", "1.10-forge1.10-12.18.0.2000-1.10.0",
                                R"("minecraftArguments":")" + std::string(ARGUMENTS_1_10_FORGE) +
                                    R"(","inheritsFrom":"1.10","jar":"1.10","logging":{},)");
}

}  // namespace generator_test
