// The readiness check of an instance whose asset index holds 40,000 objects
// (version::check_launch_readiness: client jar, logger configuration and
// index by SHA-1, and the named copies of a virtual index), against sha1sum
// of the same files. Two instances: a current game (the index's objects are
// not read) and an old one whose index is virtual (40,000 copies under their
// own names, hashed side by side as `xargs -P<processors> sha1sum` does).
// Each is checked with what the index says kept between checks (as the
// window keeps it), and, for comparison, with the index read afresh each time.
//
//   bench_readiness <scratch dir>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "file_set.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "version/asset_metadata.hpp"
#include "version/readiness.hpp"

namespace {

namespace fs = std::filesystem;
namespace am = shared::version::asset_metadata;
namespace vm = shared::version::version_metadata;
using launcher::version::CompleteVersionMetadata;

constexpr int OBJECTS = 40000;
constexpr const char* MARK = "brelvix bench readiness v1";

std::string sha1_of(const std::string& bytes) {
  shared::files::Sha1 digest;
  digest.update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return digest.hex_digest();
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The name of object i as real indexes name theirs.
std::string object_name(int i) {
  static const char* kinds[] = {"sounds/block/stone", "sounds/mob/zombie", "sounds/music/game", "lang", "textures/gui"};
  return fmt::format("minecraft/{}/{}_{:05}.{}", kinds[i % 5], i % 97, i, i % 5 == 3 ? "json" : "ogg");
}

struct Instance {
  std::shared_ptr<const CompleteVersionMetadata> metadata;
  std::vector<fs::path> files;  // what the check reads
};

// One instance below `root` (its own launcher and assets folders), made when
// missing; `old_game`: its index is virtual, with a copy of every object.
Instance make_instance(const fs::path& root, bool old_game) {
  const fs::path launcher_dir = root / "launcher", assets = root / "assets";
  const std::string id = old_game ? "old-bench" : "new-bench";
  const std::string index_id = old_game ? "legacy-bench" : "bench";
  am::AssetsMetadata index;
  index.is_virtual = old_game;
  std::vector<std::pair<std::string, std::string>> copies;
  for (int i = 0; i < OBJECTS; ++i) {
    // Small copies (1 to 4 KiB) keep the set to about 100 MB.
    const std::string body = old_game ? std::string(1024 + (i * 37) % 3072, static_cast<char>('a' + i % 26)) +
                                            std::to_string(i)
                                      : "object " + std::to_string(i);
    const std::string h = sha1_of(body);
    index.objects[object_name(i)] = am::ObjectData{h};
    if (old_game) copies.emplace_back(object_name(i), body);
  }
  const std::string index_text = shared::json::write(index);
  const std::string logger = std::string(1200, ' ') + "<Configuration/>\n";
  Instance out;
  const fs::path jar = launcher_dir / "versions" / id / (id + ".jar");
  const fs::path index_file = assets / "indexes" / (index_id + ".json");
  const fs::path logger_file = assets / "log_configs" / "client-1.12.xml";
  std::string jar_sha1;
  if (!fs::exists(root / "made")) {
    fs::remove_all(root);
    bench::write_file_bytes(jar, 24 << 20, old_game ? 2 : 1, jar_sha1);  // a current client jar's size
    write(root / "jar.sha1", jar_sha1);
    write(index_file, index_text);
    write(logger_file, logger);
    for (const auto& [name, body] : copies) write(assets / "virtual" / index_id / name, body);
    write(root / "made", MARK);
  }
  {
    std::ifstream in(root / "jar.sha1");
    in >> jar_sha1;
  }
  out.files = {jar, logger_file, index_file};
  for (const auto& [name, body] : copies) out.files.push_back(assets / "virtual" / index_id / name);

  vm::VersionMetadata doc;
  doc.id = id;
  doc.main_class = "net.minecraft.client.main.Main";
  doc.downloads = vm::Downloads{vm::Download{jar_sha1, "http://127.0.0.1/client.jar"}};
  doc.asset_index = vm::AssetIndex{index_id, sha1_of(index_text), "http://127.0.0.1/index.json"};
  doc.logging = vm::Logging{vm::LoggingConfig{"-Dlog4j.configurationFile=${path}",
                                              vm::LoggingFile{"client-1.12.xml", sha1_of(logger), logger.size(),
                                                              "http://127.0.0.1/logger.xml"},
                                              "log4j2-xml"}};
  auto metadata = std::make_shared<CompleteVersionMetadata>();
  metadata->name = "Bench";
  metadata->metadata = {doc};
  metadata->version_info.id = id;
  metadata->version_info.url = "http://127.0.0.1/" + id + ".json";
  metadata->version_info.sha1 = sha1_of(id);
  out.metadata = std::move(metadata);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::setup_logging();
  shared::logs::set_filter(shared::logs::Filter::parse("warn"));  // one line per index read is not the figure
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scratch dir>\n", argv[0]);
    return 2;
  }
  const fs::path scratch = fs::path(argv[1]) / "readiness";
  const std::size_t processors = shared::runtime::online_processors();
  shared::runtime::Runtime runtime;
  for (const bool old_game : {false, true}) {
    const fs::path root = scratch / (old_game ? "virtual" : "current");
    const Instance instance = make_instance(root, old_game);
    const fs::path launcher_dir = root / "launcher", assets = root / "assets";
    auto check = [&](std::shared_ptr<launcher::version::IndexCopies> copies) -> double {
      const auto start = std::chrono::steady_clock::now();
      auto answer = runtime.block_on(launcher::version::check_launch_readiness(
          instance.metadata, instance.metadata->version_info, launcher_dir, assets, runtime.blocking_executor(),
          std::move(copies)));
      const double seconds = bench::seconds_since(start);
      if (!answer.ready) {
        std::fprintf(stderr, "not ready: %s\n", answer.reason.c_str());
        std::exit(1);
      }
      return seconds;
    };
    // The reference: sha1sum of the same files, split over the processors.
    const fs::path list = root / "files.txt";
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      for (const auto& f : instance.files) out << f.string() << '\0';
    }
    const std::size_t per_command = std::max<std::size_t>(1, instance.files.size() / (processors * 4));
    const std::string reference =
        fmt::format("xargs -0 -P{} -n{} sha1sum < '{}'", processors, per_command, list.string());

    auto kept = std::make_shared<launcher::version::IndexCopies>();
    check(kept);  // warms the page cache, and reads the index once
    bench::run_child({"sh", "-c", reference});
    std::vector<double> again, afresh, theirs;
    for (int round = 0; round < 7; ++round) {
      again.push_back(check(kept));
      afresh.push_back(check(std::make_shared<launcher::version::IndexCopies>()));
      auto run = bench::run_child({"sh", "-c", reference});
      if (run.exit_code != 0) {
        std::fprintf(stderr, "reference failed (%d)\n", run.exit_code);
        return 1;
      }
      theirs.push_back(run.seconds);
    }
    const double a = bench::median(again), b = bench::median(theirs), c = bench::median(afresh);
    fmt::print("{}: {} objects{}, {} files read, warm cache, {} processors\n",
               old_game ? "old game, virtual index" : "current game", OBJECTS,
               old_game ? " (a copy of each under its own name)" : "", instance.files.size(), processors);
    fmt::print("  check_launch_readiness, index kept: {:.1f} ms; index read afresh: {:.1f} ms (median of {})\n", a * 1e3,
               c * 1e3, again.size());
    fmt::print("  reference: {:.1f} ms  {}\n", b * 1e3, reference);
    fmt::print("  ratio: {:.2f} (index kept / reference; goal: at most 1.2) {}; index read afresh / reference: {:.2f}\n",
               a / b, a / b <= 1.2 ? "met" : "MISSED", c / b);
  }
  return 0;
}
