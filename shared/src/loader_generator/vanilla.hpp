// The generator of a plain game version: the official version document,
// fetched (or found intact) in versions/<id>/<id>.json, is the one record.
#pragma once

#include <string>

#include "loader_generator/generator.hpp"

namespace shared::loader_generator::vanilla {

struct VanillaGenerator final : VersionGenerator {
  std::string name;          // the instance name, for the log
  VersionInfo version_info;  // the game version's entry in the official manifest
  GeneratorEnv env;

  VanillaGenerator(std::string name, VersionInfo version_info, GeneratorEnv env)
      : name(std::move(name)), version_info(std::move(version_info)), env(std::move(env)) {}

  asio::awaitable<Result<GeneratorResult>> generate(std::filesystem::path output_dir) const override;
};

}  // namespace shared::loader_generator::vanilla
