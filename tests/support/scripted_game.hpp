// A game the launch can start without Java: the instance "Survival" (game
// 1.20.1, its jar on disk) whose Java is a shell script.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/runtime_config.hpp"
#include "launch/launch.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// Writes the script (body `java_script`) and the jar below `dir` (the
// launcher directory of `config`) and records the script as the instance's Java.
inline launcher::launch::LaunchMetadata survival_game(const std::filesystem::path& dir,
                                                                launcher::config::Config& config,
                                                                const std::string& java_script) {
  const std::filesystem::path java = dir / "fake-java";
  write_file(java, "#!/bin/sh\n" + java_script);
  ::chmod(java.c_str(), 0755);
  launcher::launch::LaunchMetadata metadata;
  metadata.name = "Survival";
  metadata.id = "1.20.1";
  metadata.parent_id = "1.20.1";
  metadata.main_class = "Main";
  write_file(dir / "versions/1.20.1/1.20.1.jar", "jar");
  config.java_paths["Survival"] = java.string();
  config.xmx["Survival"] = "1G";
  return metadata;
}

}  // namespace test_support
