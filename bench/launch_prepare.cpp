// Preparing a game launch (class path with its file checks, variables,
// JVM options, arguments) for an instance of 150 libraries, against the
// floor of that work: one regular-file test per class-path entry.
//
//   launch_prepare [LIBRARIES]
//
// The best of several rounds, each round repeating the call for at least 0.2 s.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launch/launch.hpp"
#include "support/temp_dir.hpp"

#include "timing.hpp"
#include "logging.hpp"

namespace {

namespace fs = std::filesystem;
namespace launch = launcher::launch;
using Clock = std::chrono::steady_clock;
using shared::version::version_metadata::VariableArgument;

// The in-place tag names the string alternative outright, so the text is stored as a plain string
// argument and no overload resolution picks the alternative.
VariableArgument plain(const char* text) { return VariableArgument(std::in_place_type<std::string>, text); }

}  // namespace

// Lays out library files and a client jar on disk, describes them in a matching LaunchMetadata,
// then times prepare_launch against bare file tests on the same library paths. Any setup step that
// fails ends the run with 1, before anything is timed.
int main(int argc, char** argv) {
  bench::setup_logging();
  const int count = argc > 1 ? std::atoi(argv[1]) : 150;
  test_support::TempDir dir;
  launcher::config::Config config;
  config.data_directory = dir.path();
  config.java_paths["Bench"] = "/usr/bin/java";
  config.xmx["Bench"] = "4096M";
  launcher::auth::AuthData auth("token-0123456789abcdef", std::nullopt,
                                launcher::auth::UserInfo("0a1b2c3d-0000-1111-2222-333344445555", "Steve"));

  launch::LaunchMetadata metadata;
  metadata.name = "Bench";
  metadata.id = "1.20.1-bench";
  metadata.parent_id = "1.20.1";
  metadata.asset_index_id = std::string("5");
  metadata.main_class = "net.minecraft.client.main.Main";
  std::vector<fs::path> jars;
  for (int i = 0; i < count; ++i) {
    shared::version::version_metadata::Library library;
    // Group names repeat after twelve, but the artifact and version carry i, so no two libraries
    // share a path: i = 13 gives org.example.group1:artifact-13:1.13.0.
    library.name = fmt::format("org.example.group{}:artifact-{}:1.{}.0", i % 12, i, i);
    // The result has two layers, the call's success and the path inside it; both must hold before
    // the double dereference below.
    auto path = library.get_library_path(dir / "libraries");
    if (!path || !*path) return 1;
    fs::create_directories((*path)->parent_path());
    // An empty file is enough here, because the floor loop only asks whether the path is a regular
    // file.
    std::FILE* f = std::fopen((*path)->c_str(), "w");
    if (!f) return 1;
    std::fclose(f);
    jars.push_back(**path);
    metadata.libraries.push_back(std::move(library));
  }
  fs::create_directories(dir / "versions" / metadata.id);
  // The jar is named after the instance's own id, not parent_id:
  // versions/1.20.1-bench/1.20.1-bench.jar.
  std::FILE* client = std::fopen((dir / "versions" / metadata.id / (metadata.id + ".jar")).c_str(), "w");
  if (!client) return 1;
  std::fclose(client);
  shared::version::version_metadata::Arguments args;
  // The ${...} markers are literal text to C++ and go into the metadata unexpanded.
  for (const char* a : {"-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
                        "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"}) {
    args.jvm.push_back(plain(a));
  }
  for (const char* a : {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                        "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}",
                        "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}", "--clientId", "${clientid}",
                        "--xuid", "${auth_xuid}", "--userType", "${user_type}", "--versionType", "${version_type}",
                        "--width", "${resolution_width}", "--height", "${resolution_height}"}) {
    args.game.push_back(plain(a));
  }
  metadata.arguments = args;

  // Both timed loops add to this and the final print reads it, so the optimizer cannot drop their
  // results as unused.
  std::size_t sink = 0;
  bool ok = true;
  const double ours = bench::seconds_per_call([&] {
    auto command = launch::prepare_launch(metadata, config, auth, true, std::nullopt);
    // Once false, this stays false, so one failed call in any round is still seen after the
    // timing.
    ok = ok && command.has_value();
    sink += command ? command->jvm_options.size() : 0;
  });
  const double floor = bench::seconds_per_call([&] {
    for (const auto& jar : jars) {
      std::error_code ec;
      // The error_code overload reports a failed lookup as false instead of throwing inside the
      // timed loop.
      sink += fs::is_regular_file(jar, ec) ? 1 : 0;
    }
  });
  // Checked before printing, since the time of a failed preparation would not be comparable with
  // the floor.
  if (!ok) {
    std::fprintf(stderr, "launch preparation failed\n");
    return 1;
  }
  // Times are scaled from seconds to microseconds; 300 us against a floor of 200 us prints a ratio
  // of 1.50.
  fmt::print("launch preparation, {} libraries: {:.1f} us per call; {} regular-file tests alone {:.1f} us; "
             "ratio {:.2f} (ours / reference time){}\n",
             count, ours * 1e6, count, floor * 1e6, ours / floor, sink == 0 ? " (nothing done)" : "");
  return 0;
}
