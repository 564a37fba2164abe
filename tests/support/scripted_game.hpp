// A game the launch can start without Java: the instance "Survival" (game
// 1.20.1, its jar on disk) whose Java is a shell script.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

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

// `count` libraries of a big modpack, each a file with `bytes` below
// `launcher_dir`/libraries, appended to the class path of `metadata`:
// "org.example.modpack:mod-library-0001:1.0.0" and so on. 2,001 of them give
// a class path of about 200 KB, past Linux's limit for one argument.
inline void add_modpack_libraries(const std::filesystem::path& launcher_dir, launcher::launch::LaunchMetadata& metadata,
                                  int count, std::string_view bytes) {
  for (int i = 1; i <= count; ++i) {
    char artifact[32];
    std::snprintf(artifact, sizeof artifact, "mod-library-%04d", i);
    shared::version::version_metadata::Library library;
    library.name = std::string("org.example.modpack:") + artifact + ":1.0.0";
    write_file(launcher_dir / "libraries/org/example/modpack" / artifact / "1.0.0" / (std::string(artifact) + "-1.0.0.jar"),
               bytes);
    metadata.libraries.push_back(std::move(library));
  }
}

}  // namespace test_support
