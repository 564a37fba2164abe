// Reading version documents and asset indexes through the record layer,
// against nlohmann::json's plain DOM parse of the same bytes in the same run.
//
//   version_read FILE...
//
// A file whose top-level object has "objects" is read as an asset index,
// any other as a version metadata document. For each file: the best of
// several rounds, each round repeating the read for at least 0.2 s.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "version/asset_metadata.hpp"
#include "version/version_metadata.hpp"

#include "timing.hpp"
#include "logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  bench::setup_logging();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string bytes = buf.str();
    if (!in || bytes.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const bool index = nlohmann::json::parse(bytes).contains("objects");
    std::size_t sink = 0;
    bool ok = true;
    const double ours = bench::seconds_per_call([&] {
      if (index) {
        auto r = shared::version::asset_metadata::AssetsMetadata::parse(bytes);
        ok = ok && r.has_value();
        sink += r ? r->objects.size() : 0;
      } else {
        auto r = shared::version::version_metadata::VersionMetadata::parse(bytes);
        ok = ok && r.has_value();
        sink += r ? r->libraries.size() : 0;
      }
    });
    const double reference = bench::seconds_per_call([&] { sink += nlohmann::json::parse(bytes).size(); });
    if (!ok) {
      std::fprintf(stderr, "%s does not read\n", argv[i]);
      status = 1;
    }
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    fmt::print("{} ({}, {} bytes): {:.1f} us per read, {:.0f} MB/s; nlohmann::json DOM parse {:.1f} us, {:.0f} MB/s; "
               "ratio {:.2f} (ours / reference time){}\n",
               argv[i], index ? "asset index" : "version metadata", bytes.size(), ours * 1e6, mb / ours,
               reference * 1e6, mb / reference, ours / reference, sink == 0 ? " (nothing read)" : "");
  }
  return status;
}
