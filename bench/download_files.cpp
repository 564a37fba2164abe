// The file set fetched from a loopback server by
// adaptive_download::download_files (each body checked against its SHA-1)
// into an empty folder, against `curl --parallel --parallel-max 50` over the
// same list, with the peak resident memory of each.
//
//   bench_download_files <scratch dir> <base url>     the comparison
//   bench_download_files fetch <scratch dir> <base url> <out dir> all|large|small
//                                                     one download (run by the comparison)
//
// The server (bench/download_files.sh starts nginx) serves <scratch>/files at <base url>.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "adaptive_download.hpp"
#include "file_set.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"

namespace {

using bench::FileSpec;
namespace fs = std::filesystem;

// The set in the order both clients get it: shuffled, as the instance sync does.
std::vector<FileSpec> subset(std::vector<FileSpec> set, std::string_view which) {
  std::erase_if(set, [which](const FileSpec& f) {
    const bool large = f.rel.starts_with("large/");
    return (which == "large" && !large) || (which == "small" && large);
  });
  std::mt19937_64 random(bench::SEED + 1);
  std::shuffle(set.begin(), set.end(), random);
  return set;
}

int fetch(const fs::path& scratch, const std::string& base_url, const fs::path& out, std::string_view which) {
  const auto set = subset(bench::ensure_file_set(scratch), which);
  std::vector<shared::files::DownloadEntry> entries;
  for (const auto& f : set) {
    shared::files::DownloadEntry e;
    e.url = base_url + "/" + f.rel;
    e.path = out / f.rel;
    e.sha1 = f.sha1;
    entries.push_back(std::move(e));
  }
  shared::runtime::Runtime runtime;
  shared::adaptive_download::Options options;
  options.blocking = runtime.blocking_executor();
  auto bar = std::make_shared<shared::progress::NoProgressBar<std::string>>();
  auto done = runtime.block_on(shared::adaptive_download::download_files(options, std::move(entries), bar));
  if (!done) {
    std::fprintf(stderr, "download failed: %s\n", done.error().detailed().c_str());
    return 1;
  }
  return 0;
}

// Every file of `set` is under `out` with its size.
bool complete(const std::vector<FileSpec>& set, const fs::path& out) {
  for (const auto& f : set) {
    std::error_code ec;
    if (fs::file_size(out / f.rel, ec) != f.size) {
      std::fprintf(stderr, "%s is missing or incomplete\n", (out / f.rel).c_str());
      return false;
    }
  }
  return true;
}

fs::path write_curl_config(const fs::path& scratch, const std::vector<FileSpec>& set, const std::string& base_url,
                           const fs::path& out, std::string_view which) {
  const auto path = scratch / fmt::format("curl-{}.cfg", which);
  std::ofstream cfg(path, std::ios::trunc);
  for (const auto& f : set) {
    cfg << "url = \"" << base_url << "/" << f.rel << "\"\n";
    cfg << "output = \"" << (out / f.rel).string() << "\"\n";
  }
  return path;
}

struct Figures {
  std::vector<double> seconds;
  long peak_rss_kib = 0;
};

// Runs one download into an emptied `out`; false when it failed.
bool measure(const std::vector<std::string>& argv, const fs::path& out, const std::vector<FileSpec>& set, Figures& figures) {
  fs::remove_all(out);
  fs::create_directories(out);
  const auto run = bench::run_child(argv);
  if (run.exit_code != 0 || !complete(set, out)) {
    std::fprintf(stderr, "%s failed (exit %d)\n", argv[0].c_str(), run.exit_code);
    return false;
  }
  figures.seconds.push_back(run.seconds);
  figures.peak_rss_kib = std::max(figures.peak_rss_kib, run.peak_rss_kib);
  return true;
}

int compare(const fs::path& scratch, const std::string& base_url) {
  const auto all = bench::ensure_file_set(scratch);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto ours_out = scratch / "out-ours";
  const auto curl_out = scratch / "out-curl";

  auto ours_argv = [&](std::string which) {
    return std::vector<std::string>{self, "fetch", scratch.string(), base_url, ours_out.string(), which};
  };
  auto curl_argv = [&](std::string which) {
    const auto set = subset(all, which);
    const auto cfg = write_curl_config(scratch, set, base_url, curl_out, which);
    return std::vector<std::string>{"curl", "--parallel", "--parallel-max", "50", "--create-dirs",
                                    "--silent", "--show-error", "--no-progress-meter", "--fail",
                                    "--config", cfg.string()};
  };

  std::printf("files: %zu, %.0f MB, from %s\n", all.size(), static_cast<double>(bench::total_size(all)) / 1e6,
              base_url.c_str());
  Figures ours, curl;
  const auto everything = subset(all, "all");
  for (int round = 0; round < 5; ++round) {
    if (!measure(ours_argv("all"), ours_out, everything, ours)) return 1;
    if (!measure(curl_argv("all"), curl_out, everything, curl)) return 1;
  }
  // Peak memory for the 20 large files alone and for the small files alone:
  // it follows the number of transfers, not the size of the files.
  Figures ours_large, ours_small, curl_large, curl_small;
  if (!measure(ours_argv("large"), ours_out, subset(all, "large"), ours_large)) return 1;
  if (!measure(ours_argv("small"), ours_out, subset(all, "small"), ours_small)) return 1;
  if (!measure(curl_argv("large"), curl_out, subset(all, "large"), curl_large)) return 1;
  if (!measure(curl_argv("small"), curl_out, subset(all, "small"), curl_small)) return 1;
  fs::remove_all(ours_out);
  fs::remove_all(curl_out);

  const double mb = static_cast<double>(bench::total_size(all)) / 1e6;
  const double a = bench::median(ours.seconds), b = bench::median(curl.seconds);
  auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf("download_files: %.3f s (%.0f MB/s), median of %zu; peak RSS %.1f MiB (large files only %.1f, small only %.1f)\n",
              a, mb / a, ours.seconds.size(), mib(ours.peak_rss_kib), mib(ours_large.peak_rss_kib),
              mib(ours_small.peak_rss_kib));
  std::printf("curl --parallel: %.3f s (%.0f MB/s), median of %zu; peak RSS %.1f MiB (large files only %.1f, small only %.1f)\n",
              b, mb / b, curl.seconds.size(), mib(curl.peak_rss_kib), mib(curl_large.peak_rss_kib),
              mib(curl_small.peak_rss_kib));
  std::printf("ratio: %.2f (goal: at most 0.9) %s\n", a / b, a / b <= 0.9 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "fetch") == 0) return fetch(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 3) return compare(argv[1], argv[2]);
  std::fprintf(stderr, "usage: %s <scratch dir> <base url>\n", argv[0]);
  return 2;
}
