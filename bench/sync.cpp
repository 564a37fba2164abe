// Instance sync of an instance with 4,000 asset objects on a loopback server:
// the first sync (everything fetched), then unforced and forced syncs of the
// complete folder, against `xargs -P$(nproc) sha1sum` over the same objects
// (the floor of a check that hashes every file).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "files.hpp"
#include "lang.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "version/complete_version_metadata.hpp"
#include "version/sync.hpp"
#include "logging.hpp"

namespace {

namespace vm = shared::version::version_metadata;
namespace ev = shared::version::extra_version_metadata;
using Clock = std::chrono::steady_clock;

// Returns the hex digest of the body. The same string becomes an object's hash in the index, the
// last part of its URL and the expected checksum of the jars, so all of these agree by
// construction.
std::string sha1(const std::string& body) {
  shared::files::Sha1 h;
  h.update(std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
  return h.hex_digest();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  bench::setup_logging();
  constexpr int kAssets = 4000;
  test_support::TestServer server;
  test_support::TempDir dir;
  shared::runtime::Runtime runtime;

  // The fixed seed gives the same bodies, hashes and index on each run, so the timings of two runs
  // cover the same data.
  std::mt19937 rng(20261216);
  std::string index = R"({"objects":{)";
  for (int i = 0; i < kAssets; ++i) {
    // Sizes run from 1,024 to 17,407 bytes: a draw of 0 gives 1024 + 0, and a draw of 16,383 gives
    // 1024 + 16383.
    std::string body(1024 + rng() % (16 * 1024), '\0');
    for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
    // The hash and the size below must be taken before the body is moved into the server.
    const std::string h = sha1(body);
    if (i) index += ",";
    index += "\"bench/" + std::to_string(i) + "\":{\"hash\":\"" + h + "\",\"size\":" + std::to_string(body.size()) + "}";
    // An object is served under the first two digits of its hash, then the whole hash: "ab12..."
    // is found at /assets/ab/ab12...
    server.on_get("/assets/" + h.substr(0, 2) + "/" + h, std::move(body));
  }
  index += "}}";
  server.on_get("/index.json", index);
  server.on_get("/client.jar", "client jar");
  server.on_get("/agent.jar", "agent");

  vm::VersionMetadata base;
  base.id = "bench-base";
  base.main_class = "Main";
  base.downloads = vm::Downloads{vm::Download{sha1("client jar"), server.url("/client.jar")}};
  // Hashes the exact text served as /index.json, so the index must not change after it is
  // registered above.
  base.asset_index = vm::AssetIndex{"bench", sha1(index), server.url("/index.json")};
  launcher::version::CompleteVersionMetadata metadata;
  metadata.name = "bench";
  metadata.metadata = {base};
  ev::ExtraVersionMetadata extra;
  extra.resources_url_base = server.url("/assets");
  metadata.extra_metadata = extra;

  launcher::version::sync::SyncSettings settings;
  settings.libraries_base_url = server.url("/official/");
  settings.assets_base_url = server.url("/assets");
  settings.authlib_injector_url = server.url("/agent.jar");
  settings.authlib_injector_sha1 = sha1("agent");
  settings.download.blocking = runtime.blocking_executor();
  auto progress = std::make_shared<shared::progress::NoProgressBar<launcher::lang::LangMessage>>();

  // All calls share one folder, so what a call measures depends on those before it. A failed sync
  // ends the program, so no time is reported for incomplete work.
  auto sync = [&](bool force) {
    auto start = Clock::now();
    auto done = runtime.block_on(
        launcher::version::sync::sync_instance(metadata, dir.path(), dir / "assets", progress, force, settings));
    if (!done) {
      std::fprintf(stderr, "sync failed: %s\n", done.error().detailed().c_str());
      std::exit(1);
    }
    return seconds_since(start);
  };
  // Keeps the smallest of n times, which drops rounds slowed by other load on the machine.
  auto best_of = [](int n, auto f) {
    double best = 1e9;
    for (int i = 0; i < n; ++i) best = std::min(best, f());
    return best;
  };

  // Must come first and run only once: it alone starts from an empty folder, and it fills the one
  // that the later syncs and the reference read.
  const double first = sync(false);
  const double unforced = best_of(3, [&] { return sync(false); });
  const double forced = best_of(3, [&] { return sync(true); });
  // At 125 files per command, 4,000 objects make 32 sha1sum processes, shared among as many slots
  // as there are processors.
  const std::string reference_cmd = "find '" + (dir / "assets/objects").string() +
                                    "' -type f -print0 | xargs -0 -P\"$(nproc)\" -n125 sha1sum > /dev/null";
  const double reference = best_of(3, [&] {
    auto start = Clock::now();
    if (std::system(reference_cmd.c_str()) != 0) std::exit(1);
    return seconds_since(start);
  });

  std::printf("sync of %d asset objects on loopback: first %.3f s\n", kAssets, first);
  std::printf("unforced sync: %.3f s, forced sync: %.3f s; xargs sha1sum over the objects: %.3f s\n", unforced, forced,
              reference);
  // Below 1 means the sync took less time than hashing the objects: 0.05 s against 0.10 s prints
  // 0.50.
  std::printf("ratios to the reference: unforced %.2f, forced %.2f\n", unforced / reference, forced / reference);
  return 0;
}
