// The library list of an instance chain (a loader over a modern game
// version) through the built-in override tables, against a plain copy of
// the same resulting list in the same run.
//
//   overrides BASE.json
//
// First call: includes the one-time parse of the three tables (measured
// once per process; the reference is nlohmann::json's DOM parse of the same
// three texts). Steady state: the best of several rounds, each repeating
// the call for at least 0.2 s, with the log at its default level (records
// formatted, no file open) and with the log off.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "logs.hpp"
#include "version/overrides.hpp"

#include "timing.hpp"
#include "logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace vm = shared::version::version_metadata;
using launcher::version::CompleteVersionMetadata;

vm::Library library(std::string name) {
  vm::Library l;
  l.name = std::move(name);
  l.url = "https://maven.example.invalid/";
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  bench::setup_logging();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BASE.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  auto base = vm::VersionMetadata::parse(buf.str());
  if (!base) {
    std::fprintf(stderr, "%s does not read: %s\n", argv[1], base.error().detailed().c_str());
    return 1;
  }
  vm::VersionMetadata loader;
  loader.id = "fabric-loader-0.15.7-" + base->id;
  loader.inherits_from = base->id;
  loader.main_class = "net.fabricmc.loader.impl.launch.knot.KnotClient";
  for (const char* name : {"net.fabricmc:tiny-mappings-parser:0.3.0+build.17", "net.fabricmc:sponge-mixin:0.12.5+mixin.0.8.5",
                           "net.fabricmc:tiny-remapper:0.8.2", "net.fabricmc:access-widener:2.1.0",
                           "org.ow2.asm:asm:9.6", "org.ow2.asm:asm-analysis:9.6", "org.ow2.asm:asm-commons:9.6",
                           "org.ow2.asm:asm-tree:9.6", "org.ow2.asm:asm-util:9.6", "net.fabricmc:intermediary:1.20.1",
                           "net.fabricmc:fabric-loader:0.15.7"}) {
    loader.libraries.push_back(library(name));
  }
  CompleteVersionMetadata chain;
  chain.name = loader.id;
  chain.metadata = {std::move(*base), std::move(loader)};

  const auto first_start = Clock::now();
  const auto first = chain.get_libraries_with_overrides();
  const std::chrono::duration<double> first_call = Clock::now() - first_start;
  const auto parse_start = Clock::now();
  std::size_t sink = nlohmann::json::parse(launcher::version::overrides::library_overrides_text()).size() +
                     nlohmann::json::parse(launcher::version::overrides::library_patches_text()).size() +
                     nlohmann::json::parse(launcher::version::overrides::lwjgl_version_matches_text()).size();
  const std::chrono::duration<double> dom_parse = Clock::now() - parse_start;

  const double logged = bench::seconds_per_call([&] { sink += chain.get_libraries_with_overrides().size(); });
  shared::logs::set_filter(shared::logs::Filter::parse("off"));
  const double quiet = bench::seconds_per_call([&] { sink += chain.get_libraries_with_overrides().size(); });
  const double copy = bench::seconds_per_call([&] {
    std::vector<vm::Library> copied = first;
    sink += copied.size();
  });

  std::size_t listed = 0;
  for (const auto& m : chain.metadata) listed += m.libraries.size();
  fmt::print("chain {} over {} ({} libraries listed, {} returned)\n", chain.metadata[1].id, chain.metadata[0].id, listed,
             first.size());
  fmt::print("first call (with the table parse): {:.2f} ms; nlohmann::json DOM parse of the three tables {:.2f} ms; "
             "ratio {:.2f}\n",
             first_call.count() * 1e3, dom_parse.count() * 1e3, first_call.count() / dom_parse.count());
  fmt::print("steady state: {:.1f} us per call (log at info), {:.1f} us (log off); plain copy of the returned list "
             "{:.1f} us; ratio {:.2f} / {:.2f} (ours / copy)\n",
             logged * 1e6, quiet * 1e6, copy * 1e6, logged / copy, quiet / copy);
  return sink == 0 ? 1 : 0;
}
