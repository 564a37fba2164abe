// SHA-1 check of the file set by files::get_download_entries (every file
// matches, so nothing is to be fetched), warm cache, against
// `find | xargs -P<processors> sha1sum` over the same files.
//
//   bench_check_files <scratch dir>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_set.hpp"
#include "files.hpp"
#include "progress.hpp"
#include "runtime/runtime.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
  bench::setup_logging();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scratch dir>\n", argv[0]);
    return 2;
  }
  const bench::fs::path scratch = argv[1];
  const auto set = bench::ensure_file_set(scratch);
  const auto root = bench::files_dir(scratch);
  const std::size_t processors = shared::runtime::online_processors();

  // xargs packs as many names into one command as fit (two or three
  // commands for this set): cut the list so every processor gets work.
  const std::size_t per_command = std::max<std::size_t>(1, set.size() / (processors * 4));
  const std::string reference =
      fmt::format("cd '{}' && find . -type f -print0 | xargs -0 -P{} -n{} sha1sum", root.string(), processors, per_command);

  shared::runtime::Runtime runtime;
  auto bar = std::make_shared<shared::progress::NoProgressBar<std::string>>();
  auto check_all = [&]() -> double {
    std::vector<shared::files::CheckEntry> checks;
    checks.reserve(set.size());
    for (const auto& f : set) {
      shared::files::CheckEntry c;
      c.url = "http://127.0.0.1/" + f.rel;
      c.remote_sha1 = f.sha1;
      c.path = root / f.rel;
      checks.push_back(std::move(c));
    }
    const auto start = std::chrono::steady_clock::now();
    auto entries = runtime.block_on(shared::files::get_download_entries(runtime.blocking_executor(), std::move(checks), bar));
    const double seconds = bench::seconds_since(start);
    if (!entries || !entries->empty()) {
      std::fprintf(stderr, "check failed: %s\n", entries ? "files differ" : entries.error().to_string().c_str());
      std::exit(1);
    }
    return seconds;
  };

  // Warm the page cache with both.
  bench::run_child({"sh", "-c", reference});
  check_all();

  std::vector<double> ours, theirs;
  for (int round = 0; round < 7; ++round) {
    ours.push_back(check_all());
    auto run = bench::run_child({"sh", "-c", reference});
    if (run.exit_code != 0) {
      std::fprintf(stderr, "reference failed (%d)\n", run.exit_code);
      return 1;
    }
    theirs.push_back(run.seconds);
  }
  const double mb = static_cast<double>(bench::total_size(set)) / 1e6;
  const double a = bench::median(ours), b = bench::median(theirs);
  std::printf("files: %zu, %.0f MB, warm cache, %zu processors\n", set.size(), mb, processors);
  std::printf("get_download_entries: %.3f s (%.0f MB/s), median of %zu\n", a, mb / a, ours.size());
  std::printf("reference:            %.3f s (%.0f MB/s)  %s\n", b, mb / b, reference.c_str());
  std::printf("ratio: %.2f (goal: at most 1.2) %s\n", a / b, a / b <= 1.2 ? "met" : "MISSED");
  return 0;
}
