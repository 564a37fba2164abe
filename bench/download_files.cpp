// The file set and the object set fetched from a loopback server by
// adaptive_download::download_files (each body checked against its SHA-1)
// into an empty folder, against `curl --parallel --parallel-max 50` over the
// same list, with the time and the CPU time (user and system) of each and
// the peak resident memory; and, over a link with a round trip of its own,
// the file set and the object set against curl with 50 and with 6 transfers
// at once.
//
//   bench_download_files <scratch dir> <base url>     the comparison
//   bench_download_files delayed <scratch dir> <base url> [link bytes/s]
//                                                     the comparison over a slow link (its rate
//                                                     gives each set's floor)
//   bench_download_files fetch <list file> [first concurrency]
//                                                     one download (run by the comparisons, which
//                                                     write its list)
//
// The server (bench/download_files.sh starts nginx, bench/download_delayed.sh
// nginx behind the link) serves <scratch>/files at <base url>, and
// <scratch>/objects/files at <base url>/assets.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "adaptive_download.hpp"
#include "file_set.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"
#include "logging.hpp"

namespace {

using bench::FileSpec;
namespace fs = std::filesystem;

// The set in the order both clients get it: shuffled, as the instance sync does.
std::vector<FileSpec> subset(std::vector<FileSpec> set, std::string_view which) {
  if (which == "objects") {
    for (auto& f : set) f.rel = "assets/" + f.rel;
  }
  std::erase_if(set, [which](const FileSpec& f) {
    if (which == "objects") return false;
    const bool large = f.rel.starts_with("large/");
    return (which == "large" && !large) || (which == "small" && large);
  });
  std::mt19937_64 random(bench::SEED + 1);
  std::shuffle(set.begin(), set.end(), random);
  return set;
}

// The set `which` names, with the object set's paths under "assets/".
std::vector<FileSpec> named_set(const fs::path& scratch, std::string_view which) {
  return subset(which == "objects" ? bench::ensure_object_set(scratch) : bench::ensure_file_set(scratch), which);
}

// The list `fetch` downloads, one file a line: address, target path and
// SHA-1, separated by tabs, in the order download_files gets them. The parent
// writes it, as it writes curl's configuration, so that neither client's time
// includes reading the set's manifest and checking its sources.
fs::path write_fetch_list(const fs::path& scratch, const std::vector<FileSpec>& set, const std::string& base_url,
                          const fs::path& out, std::string_view which) {
  const auto path = scratch / fmt::format("fetch-{}.list", which);
  std::ofstream list(path, std::ios::trunc);
  for (const auto& f : set) list << base_url << "/" << f.rel << "\t" << (out / f.rel).string() << "\t" << f.sha1 << "\n";
  return path;
}

int fetch(const fs::path& list_path, std::size_t first_concurrency) {
  std::vector<shared::files::DownloadEntry> entries;
  std::ifstream list(list_path);
  for (std::string line; std::getline(list, line);) {
    const auto tab = line.find('\t');
    const auto second = line.find('\t', tab + 1);
    if (tab == std::string::npos || second == std::string::npos) {
      std::fprintf(stderr, "%s: not a line of address, path and SHA-1: %s\n", list_path.c_str(), line.c_str());
      return 2;
    }
    shared::files::DownloadEntry e;
    e.url = line.substr(0, tab);
    e.path = line.substr(tab + 1, second - tab - 1);
    e.sha1 = line.substr(second + 1);
    entries.push_back(std::move(e));
  }
  if (entries.empty()) {
    std::fprintf(stderr, "%s: no files to fetch\n", list_path.c_str());
    return 2;
  }
  shared::runtime::Runtime runtime;
  shared::adaptive_download::Options options;
  options.blocking = runtime.blocking_executor();
  if (first_concurrency > 0) options.initial_concurrency = first_concurrency;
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

// curl's list of `set`, in the order download_files starts them (from the
// end), so that both clients meet the large files at the same points.
fs::path write_curl_config(const fs::path& scratch, const std::vector<FileSpec>& set, const std::string& base_url,
                           const fs::path& out, std::string_view which) {
  const auto path = scratch / fmt::format("curl-{}.cfg", which);
  std::ofstream cfg(path, std::ios::trunc);
  for (const auto& f : std::views::reverse(set)) {
    cfg << "url = \"" << base_url << "/" << f.rel << "\"\n";
    cfg << "output = \"" << (out / f.rel).string() << "\"\n";
  }
  return path;
}

struct Figures {
  std::vector<double> seconds;
  std::vector<double> user;    // CPU seconds of each run in user mode
  std::vector<double> system;  // and in the kernel
  long peak_rss_kib = 0;

  std::vector<double> cpu() const {
    std::vector<double> sums;
    for (std::size_t i = 0; i < user.size(); ++i) sums.push_back(user[i] + system[i]);
    return sums;
  }
};

// Runs one download into an emptied `out`; false when it failed. With a
// `log`, the child's standard error goes there (and is shown when it failed).
bool measure(const std::vector<std::string>& argv, const fs::path& out, const std::vector<FileSpec>& set, Figures& figures,
             const fs::path& log = {}) {
  fs::remove_all(out);
  fs::create_directories(out);
  const auto run = bench::run_child(argv, log);
  if (run.exit_code != 0 || !complete(set, out)) {
    std::fprintf(stderr, "%s failed (exit %d)\n", argv[0].c_str(), run.exit_code);
    if (!log.empty()) {
      std::ifstream in(log);
      std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
    return false;
  }
  figures.seconds.push_back(run.seconds);
  figures.user.push_back(run.user_seconds);
  figures.system.push_back(run.system_seconds);
  figures.peak_rss_kib = std::max(figures.peak_rss_kib, run.peak_rss_kib);
  return true;
}

// The machine's load average over the last minute.
double load_now() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// What the CPU time of a download rests on: the processor's SHA-1 (with or
// without its SHA extensions), measured here on one core.
void print_machine(std::uint64_t bytes_to_hash) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string text((std::istreambuf_iterator<char>(cpuinfo)), {});
  const bool sha_ni = text.find(" sha_ni") != std::string::npos;
  // (A small buffer: the children spawned later start with this process's
  // memory, and their peak resident memory counts its peak.)
  std::vector<unsigned char> buffer(std::size_t{1} << 20, 0x5a);
  constexpr int PIECES = 64;
  const double seconds = bench::seconds_per_call(
      [&] {
        shared::files::Sha1 sha1;
        for (int i = 0; i < PIECES; ++i) sha1.update(buffer);
        (void)sha1.hex_digest();
      },
      3);
  const double rate = static_cast<double>(buffer.size()) * PIECES / seconds;
  std::printf("machine: %u processors, load %.1f; SHA-1 on one core %.0f MB/s (SHA extensions %s): %.2f s to hash the file set\n",
              std::thread::hardware_concurrency(), load_now(), rate / 1e6, sha_ni ? "yes" : "no",
              static_cast<double>(bytes_to_hash) / rate);
}

int compare(const fs::path& scratch, const std::string& base_url) {
  const auto all = bench::ensure_file_set(scratch);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto ours_out = scratch / "out-ours";
  const auto curl_out = scratch / "out-curl";

  auto ours_argv = [&](const std::vector<FileSpec>& set, std::string which) {
    const auto list = write_fetch_list(scratch, set, base_url, ours_out, which);
    return std::vector<std::string>{self, "fetch", list.string(), "0"};
  };
  auto curl_argv = [&](const std::vector<FileSpec>& set, std::string which) {
    const auto cfg = write_curl_config(scratch, set, base_url, curl_out, which);
    return std::vector<std::string>{"curl", "--parallel", "--parallel-max", "50", "--create-dirs",
                                    "--silent", "--show-error", "--no-progress-meter", "--fail",
                                    "--config", cfg.string()};
  };

  print_machine(bench::total_size(all));
  struct SetRun {
    std::string which;
    std::string title;
    std::vector<FileSpec> set;
    Figures ours, curl;
  };
  std::vector<SetRun> runs;
  for (std::string which : {"all", "objects"}) {
    SetRun run;
    run.which = which;
    run.title = which == "all" ? "file set" : "object set";
    run.set = named_set(scratch, which);
    std::printf("%s: %zu files, %.0f MB, from %s\n", run.title.c_str(), run.set.size(),
                static_cast<double>(bench::total_size(run.set)) / 1e6, base_url.c_str());
    runs.push_back(std::move(run));
  }
  std::fflush(stdout);
  constexpr int ROUNDS = 5;
  for (auto& run : runs) {
    for (int round = 1; round <= ROUNDS; ++round) {
      const double load = load_now();
      if (!measure(ours_argv(run.set, run.which), ours_out, run.set, run.ours)) return 1;
      if (!measure(curl_argv(run.set, run.which), curl_out, run.set, run.curl)) return 1;
      std::printf("round %d %s: download_files %.3f s (user %.2f + system %.2f s); curl %.3f s (user %.2f + system %.2f s); load %.1f\n",
                  round, run.title.c_str(), run.ours.seconds.back(), run.ours.user.back(), run.ours.system.back(),
                  run.curl.seconds.back(), run.curl.user.back(), run.curl.system.back(), load);
      std::fflush(stdout);
    }
  }
  // Peak memory for the 20 large files alone and for the small files alone:
  // it follows the number of transfers, not the size of the files.
  Figures ours_large, ours_small, curl_large, curl_small;
  const auto large = subset(all, "large"), small = subset(all, "small");
  if (!measure(ours_argv(large, "large"), ours_out, large, ours_large)) return 1;
  if (!measure(ours_argv(small, "small"), ours_out, small, ours_small)) return 1;
  if (!measure(curl_argv(large, "large"), curl_out, large, curl_large)) return 1;
  if (!measure(curl_argv(small, "small"), curl_out, small, curl_small)) return 1;
  fs::remove_all(ours_out);
  fs::remove_all(curl_out);

  auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  for (const auto& run : runs) {
    const double mb = static_cast<double>(bench::total_size(run.set)) / 1e6;
    const double a = bench::median(run.ours.seconds), b = bench::median(run.curl.seconds);
    const double ca = bench::median(run.ours.cpu()), cb = bench::median(run.curl.cpu());
    std::printf("%s, median of %d:\n", run.title.c_str(), ROUNDS);
    std::printf("  download_files:  %.3f s (%.0f MB/s); CPU %.2f s (user %.2f + system %.2f); peak RSS %.1f MiB\n", a,
                mb / a, ca, bench::median(run.ours.user), bench::median(run.ours.system), mib(run.ours.peak_rss_kib));
    std::printf("  curl --parallel: %.3f s (%.0f MB/s); CPU %.2f s (user %.2f + system %.2f); peak RSS %.1f MiB\n", b,
                mb / b, cb, bench::median(run.curl.user), bench::median(run.curl.system), mib(run.curl.peak_rss_kib));
    if (run.which == "all") {
      std::printf("  ratio: %.2f (goal: at most 0.9) %s; CPU ratio: %.2f (goal: at most 2) %s\n", a / b,
                  a / b <= 0.9 ? "met" : "MISSED", ca / cb, ca / cb <= 2.0 ? "met" : "MISSED");
      std::printf("  peak RSS of the large files only: download_files %.1f MiB, curl %.1f MiB; small files only: %.1f, %.1f MiB\n",
                  mib(ours_large.peak_rss_kib), mib(curl_large.peak_rss_kib), mib(ours_small.peak_rss_kib),
                  mib(curl_small.peak_rss_kib));
    } else {
      std::printf("  ratio: %.2f; CPU ratio: %.2f\n", a / b, ca / cb);
    }
  }
  std::printf("load at the end: %.1f\n", load_now());
  return 0;
}

// The largest number after `mark` on the lines of `log`, or -1 when none
// holds it (SPDLOG_LEVEL hides the downloader's debug lines).
long largest_after(const fs::path& log, std::string_view mark) {
  std::ifstream in(log);
  long largest = -1;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(mark);
    if (at == std::string::npos) continue;
    largest = std::max(largest, std::strtol(line.c_str() + at + mark.size(), nullptr, 10));
  }
  return largest;
}

// One client of the delayed comparison, with its times and the load at each.
struct Contender {
  std::string name;
  std::function<std::vector<std::string>()> argv;
  bool ours = false;
  Figures figures;
  std::vector<double> loads;
  long peak_in_flight = -1;
  long peak_concurrency = -1;
};

// Over a link with a round trip (bench/download_delayed.sh builds it): the
// file set and the object set, each fetched by download_files and by curl
// with 50 and with 6 transfers at once, in turns, three rounds.
int compare_delayed(const fs::path& scratch, const std::string& base_url, double link_bytes_per_s) {
  // The downloader's debug lines carry its concurrency and the most requests
  // it had in flight; an SPDLOG_LEVEL of the caller's own is kept as it is.
  ::setenv("SPDLOG_LEVEL", "info,shared::adaptive_download=debug", 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto ours_out = scratch / "out-ours";
  const auto curl_out = scratch / "out-curl";
  const auto log = scratch / "fetch.log";
  constexpr int ROUNDS = 3;

  struct SetRun {
    std::string which;
    std::string title;
    std::vector<FileSpec> set;
    std::vector<Contender> contenders;
  };
  std::vector<SetRun> runs;
  for (std::string which : {"all", "objects"}) {
    SetRun run;
    run.which = which;
    run.set = named_set(scratch, which);
    run.title = which == "all" ? "file set" : "object set";
    auto ours = [&, which, set = run.set](std::string first) {
      return [=] {
        const auto list = write_fetch_list(scratch, set, base_url, ours_out, which);
        return std::vector<std::string>{self, "fetch", list.string(), first};
      };
    };
    auto curl = [&, which, set = run.set](std::string most) {
      return [=] {
        const auto cfg = write_curl_config(scratch, set, base_url, curl_out, which);
        return std::vector<std::string>{"curl", "--parallel", "--parallel-max", most, "--create-dirs",
                                        "--silent", "--show-error", "--no-progress-meter", "--fail",
                                        "--config", cfg.string()};
      };
    };
    run.contenders.push_back({"download_files", ours("0"), true});
    run.contenders.push_back({"curl --parallel-max 50", curl("50")});
    run.contenders.push_back({"curl --parallel-max 6", curl("6")});
    // The same downloader starting at its cap: what the slow start costs.
    run.contenders.push_back({"download_files starting at 50", ours("50"), true});
    std::printf("%s: %zu files, %.1f MB, from %s\n", run.title.c_str(), run.set.size(),
                static_cast<double>(bench::total_size(run.set)) / 1e6, base_url.c_str());
    runs.push_back(std::move(run));
  }
  std::fflush(stdout);

  for (int round = 1; round <= ROUNDS; ++round) {
    for (auto& run : runs) {
      std::string line = fmt::format("round {} {}:", round, run.title);
      for (auto& c : run.contenders) {
        const double load = load_now();
        const auto& out = c.ours ? ours_out : curl_out;
        if (!measure(c.argv(), out, run.set, c.figures, c.ours ? log : fs::path{})) return 1;
        c.loads.push_back(load);
        if (c.ours) {
          c.peak_in_flight = std::max(c.peak_in_flight, largest_after(log, ", at most "));
          c.peak_concurrency = std::max(c.peak_concurrency, largest_after(log, "New concurrency: "));
        }
        line += fmt::format(" {} {:.2f} s (load {:.1f});", c.name, c.figures.seconds.back(), load);
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  fs::remove_all(ours_out);
  fs::remove_all(curl_out);

  for (const auto& run : runs) {
    std::printf("%s, median of %d:\n", run.title.c_str(), ROUNDS);
    for (const auto& c : run.contenders) {
      const auto [low, high] = std::ranges::minmax(c.loads);
      std::printf("  %-30s %7.3f s  (load %.1f to %.1f)", c.name.c_str(), bench::median(c.figures.seconds), low, high);
      if (c.ours) {
        std::printf("  peak in flight %s",
                    c.peak_in_flight < 0 ? "unknown (SPDLOG_LEVEL hides it)" : std::to_string(c.peak_in_flight).c_str());
        if (c.peak_concurrency >= 0) std::printf(", concurrency up to %ld", c.peak_concurrency);
      }
      std::printf("\n");
    }
    const double ours = bench::median(run.contenders[0].figures.seconds);
    const double to50 = ours / bench::median(run.contenders[1].figures.seconds);
    const double to6 = ours / bench::median(run.contenders[2].figures.seconds);
    const double goal50 = run.which == "all" ? 1.0 : 1.1;
    std::printf("  ratio to curl --parallel-max 50: %.2f (goal: at most %.1f) %s\n", to50, goal50,
                to50 <= goal50 ? "met" : "MISSED");
    if (run.which == "objects") {
      std::printf("  ratio to curl --parallel-max 6: %.2f (goal: at most 0.2) %s\n", to6, to6 <= 0.2 ? "met" : "MISSED");
    } else {
      std::printf("  ratio to curl --parallel-max 6: %.2f\n", to6);
    }
    const double eager = bench::median(run.contenders[3].figures.seconds);
    std::printf("  the slow start from 4: %.3f s (%.0f %% of download_files' time); starting at 50: %.2f of curl --parallel-max 50\n",
                ours - eager, 100.0 * (ours - eager) / ours, eager / bench::median(run.contenders[1].figures.seconds));
    if (link_bytes_per_s > 0) {
      // The link's rate counts whole Ethernet frames: a full TCP segment
      // carries 1,448 bytes of body (with timestamps) in a frame of 1,514.
      const double floor = static_cast<double>(bench::total_size(run.set)) / (link_bytes_per_s * 1448.0 / 1514.0);
      std::printf("  the link's floor (the bodies alone in full frames at its rate): %.3f s; curl --parallel-max 50 at %.2f of it\n",
                  floor, bench::median(run.contenders[1].figures.seconds) / floor);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::setup_logging();
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "fetch") == 0) {
    return fetch(argv[2], argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0);
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "delayed") == 0) {
    return compare_delayed(argv[2], argv[3], argc == 5 ? std::strtod(argv[4], nullptr) : 0.0);
  }
  if (argc == 3) return compare(argv[1], argv[2]);
  std::fprintf(stderr, "usage: %s [delayed] <scratch dir> <base url>\n", argv[0]);
  return 2;
}
