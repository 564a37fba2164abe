// The Fabric generator: the game version's document, then the Fabric
// loader's launch profile for it from the Fabric meta service, saved as a
// version document of its own. Also the service's loader list.
//
// Requests, below the service's base address (a build-time setting, passed in):
//   GET /v2/versions/loader/<game version>                               loader list
//   GET /v2/versions/loader/<game version>/<loader version>/profile/json launch profile
// Each path segment is percent-encoded (everything but A-Z a-z 0-9 "-._~").
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "loader_generator/generator.hpp"

namespace shared::loader_generator::fabric {

enum class FabricGeneratorError {
  NoVersionsFound,  // the loader list of the game version is empty
};
std::string_view error_text(FabricGeneratorError e);
// "No Fabric versions found for game version <game version>".
Error no_versions_found(std::string_view game_version);

struct FabricVersionLoader {
  std::string version;
};

struct FabricVersionMeta {
  FabricVersionLoader loader;
};

// The loader list of one game version, in reply order (the first is the latest).
struct FabricVersionsMeta {
  std::vector<FabricVersionMeta> versions;

  std::vector<std::string> loader_versions() const;
  static Result<FabricVersionsMeta> parse(std::string_view text);
  // One GET of the loader list: the client's failure, the status error of a
  // reply of 400 to 599, or a body that does not read (the client's "error
  // decoding response body").
  static asio::awaitable<Result<FabricVersionsMeta>> fetch(std::string meta_base, std::string game_version,
                                                           http::ProxySettings proxies = {},
                                                           http::RequestLimits limits = {});
};

// meta_base without trailing slashes + "/v2/versions/loader/" + the encoded game version.
std::string loader_list_url(std::string_view meta_base, std::string_view game_version);
// ... + "/" + the encoded loader version + "/profile/json".
std::string profile_url(std::string_view meta_base, std::string_view game_version, std::string_view loader_version);

// Fetches the launch profile and saves it as versions/<id>/<id>.json below
// `output_dir` (the profile's own id; refused when it is not a valid file
// name). A stored file that `env.recorded` keeps is read instead of replaced.
asio::awaitable<Result<VersionMetadata>> download_fabric_metadata(std::string game_version, std::string loader_version,
                                                                  std::filesystem::path output_dir,
                                                                  const GeneratorEnv& env);

struct FabricGenerator final : VersionGenerator {
  std::string name;          // the instance name, for the log
  VersionInfo version_info;  // the game version's entry in the official manifest
  std::optional<std::string> loader_version;  // none: the first of the loader list
  GeneratorEnv env;

  FabricGenerator(std::string name, VersionInfo version_info, std::optional<std::string> loader_version,
                  GeneratorEnv env)
      : name(std::move(name)),
        version_info(std::move(version_info)),
        loader_version(std::move(loader_version)),
        env(std::move(env)) {}

  asio::awaitable<Result<GeneratorResult>> generate(std::filesystem::path output_dir) const override;
};

}  // namespace shared::loader_generator::fabric

namespace shared {

template <>
struct json::Record<loader_generator::fabric::FabricVersionLoader> {
  using T = loader_generator::fabric::FabricVersionLoader;
  static constexpr std::string_view name = "FabricVersionLoader";
  static constexpr auto fields = std::tuple{required("version", &T::version)};
};

template <>
struct json::Record<loader_generator::fabric::FabricVersionMeta> {
  using T = loader_generator::fabric::FabricVersionMeta;
  static constexpr std::string_view name = "FabricVersionMeta";
  static constexpr auto fields = std::tuple{required("loader", &T::loader)};
};

}  // namespace shared
