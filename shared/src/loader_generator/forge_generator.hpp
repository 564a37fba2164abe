// The Forge and NeoForge generator: the game version's document, the loader
// version (given, or the default one of the catalogs), the loader's
// installer run in a work directory below the output directory, then the
// installed version document and every library jar copied out of it.
//
//   D/.forge/<mc>-<v> or D/.neoforge/<mc>-<v>   the work directory W (kept for the next run)
//   W/versions/<id>/<id>.json -> D/versions/<id>/<id>.json, saved again in our own form
//   W/libraries/**.jar        -> D/libraries/** (the extra libraries of the result)
//
// Symbolic links below W/libraries are not followed and no linked file is
// copied: the installer's output never reaches outside W through them.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "http/client.hpp"
#include "loader_generator/forge_install.hpp"
#include "loader_generator/generator.hpp"
#include "progress.hpp"

namespace shared::loader_generator::forge {

// Where the catalogs lie.
struct CatalogBases {
  std::string forge_files_url;
  std::string neoforge_maven_url;
  http::ProxySettings proxies;
  http::RequestLimits limits;
};

// The loader version to install for game version `mc`.
// Forge: the promotions are always fetched; none given takes the
// "recommended" promotion (ForgeVersionNotFound "recommended" without one,
// the maven catalog then not fetched); the version is used when the maven
// catalog lists <mc>-<v>, else <v>-<mc> when it lists <mc>-<v>-<mc>.
// NeoForge: none given takes the highest build matching mc
// (ForgeVersionNotFound "neoforge:latest" without one); the version must be
// listed. A version not listed is logged and ForgeVersionNotFound carrying
// it (or "default").
asio::awaitable<Result<std::string>> get_forge_version(Loader loader, std::string mc,
                                                       std::optional<std::string> loader_version, CatalogBases bases);

// The regular files with the extension "jar" (case-sensitive) below `root`,
// relative to it, in the order the file system lists them. Symbolic links
// are neither followed into directories nor taken as files. A missing `root`
// (or one that is a link) gives an empty list. Blocking.
Result<std::vector<std::filesystem::path>> find_library_jars(const std::filesystem::path& root);

struct ForgeGenerator final : VersionGenerator {
  std::string name;          // the instance name, for the log
  VersionInfo version_info;  // the game version's entry in the official manifest
  std::optional<std::string> loader_version;  // none: the default of the catalogs
  progress::SharedProgressBar<std::string> progress;  // for a Java download
  Loader loader;
  GeneratorEnv env;

  ForgeGenerator(std::string name, VersionInfo version_info, std::optional<std::string> loader_version,
                 progress::SharedProgressBar<std::string> progress, Loader loader, GeneratorEnv env)
      : name(std::move(name)),
        version_info(std::move(version_info)),
        loader_version(std::move(loader_version)),
        progress(std::move(progress)),
        loader(loader),
        env(std::move(env)) {}

  asio::awaitable<Result<GeneratorResult>> generate(std::filesystem::path output_dir) const override;
};

}  // namespace shared::loader_generator::forge
