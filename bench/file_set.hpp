// The benchmarks' file set: 4,000 files of 1 KB to 2 MB and 20 files of 10 to
// 40 MB (about 430 MB in all), made from a fixed seed under
// <scratch>/files and kept there for the next run. <scratch>/manifest.txt
// lists every file with its size and SHA-1. A second set of 5,000 small
// objects lives the same way under <scratch>/objects.
//
// Also: a wall-clock timer and a child-process runner that reports the
// child's peak resident memory, for the reference tools.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.hpp"
#include "timing.hpp"

namespace bench {

namespace fs = std::filesystem;

struct FileSpec {
  std::string rel;  // relative to <scratch>/files, with "/" separators
  std::uint64_t size = 0;
  std::string sha1;
};

inline constexpr const char* MANIFEST_HEADER = "brelvix bench file set v1";
inline constexpr std::uint64_t SEED = 0x6272656c766978ULL;

inline fs::path files_dir(const fs::path& scratch) { return scratch / "files"; }

// Sizes and names, from the seed alone.
inline std::vector<FileSpec> planned_files() {
  std::mt19937_64 random(SEED);
  auto unit = [&random] { return static_cast<double>(random() >> 11) / static_cast<double>(1ULL << 53); };
  auto log_uniform = [&unit](double low, double high) { return low * std::pow(high / low, unit()); };
  std::vector<FileSpec> files;
  for (int i = 0; i < 4000; ++i) {
    // Mostly small files, as game assets are; one in twenty above 64 KiB.
    const double size = i % 20 == 0 ? log_uniform(64 << 10, 2 << 20) : log_uniform(1 << 10, 64 << 10);
    FileSpec f;
    f.rel = fmt::format("objects/{:02x}/file{:04}.bin", i % 256, i);
    f.size = static_cast<std::uint64_t>(size);
    files.push_back(std::move(f));
  }
  for (int i = 0; i < 20; ++i) {
    FileSpec f;
    f.rel = fmt::format("large/big{:02}.bin", i);
    f.size = static_cast<std::uint64_t>((10.0 + 30.0 * std::pow(unit(), 6.0)) * (1 << 20));
    files.push_back(std::move(f));
  }
  return files;
}

// Pseudo-random bytes (xorshift64*), distinct per file, that do not compress.
inline void write_file_bytes(const fs::path& path, std::uint64_t size, std::uint64_t seed, std::string& sha1) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  shared::files::Sha1 digest;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      word = state * 0x2545F4914F6CDD1DULL;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    digest.update({bytes, n});
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    left -= n;
  }
  sha1 = digest.hex_digest();
}

// A set of files under <dir>/files, listed in <dir>/manifest.txt (first line
// `header`), made when missing or incomplete; file i of the list gets the
// bytes of seed `first_seed` + i.
inline std::vector<FileSpec> ensure_set(const fs::path& dir, std::string_view header, std::vector<FileSpec> files,
                                        std::uint64_t first_seed) {
  const fs::path manifest = dir / "manifest.txt";
  {
    std::ifstream in(manifest);
    std::string line;
    std::getline(in, line);
    if (in && line == header) {
      bool complete = true;
      for (auto& f : files) {
        std::string rel;
        std::uint64_t size = 0;
        in >> rel >> size >> f.sha1;
        std::error_code ec;
        if (!in || rel != f.rel || size != f.size || fs::file_size(files_dir(dir) / rel, ec) != size) {
          complete = false;
          break;
        }
      }
      if (complete) return files;
    }
  }
  std::fprintf(stderr, "making the file set in %s ...\n", dir.c_str());
  fs::remove_all(files_dir(dir));
  std::uint64_t seed = first_seed;
  for (auto& f : files) write_file_bytes(files_dir(dir) / f.rel, f.size, seed++, f.sha1);
  std::ofstream out(manifest, std::ios::trunc);
  out << header << "\n";
  for (const auto& f : files) out << f.rel << " " << f.size << " " << f.sha1 << "\n";
  return files;
}

// The file set under `scratch`, made when missing or incomplete.
inline std::vector<FileSpec> ensure_file_set(const fs::path& scratch) {
  return ensure_set(scratch, MANIFEST_HEADER, planned_files(), 1);
}

// 5,000 objects of 2 to 8 KiB, as a game version's assets are, named and
// spread over folders like them.
inline std::vector<FileSpec> planned_objects() {
  std::mt19937_64 random(SEED + 2);
  std::uniform_int_distribution<std::uint64_t> size(2 << 10, 8 << 10);
  std::vector<FileSpec> objects;
  for (int i = 0; i < 5000; ++i) {
    FileSpec f;
    f.rel = fmt::format("{:02x}/object{:04}", i % 256, i);
    f.size = size(random);
    objects.push_back(std::move(f));
  }
  return objects;
}

inline constexpr const char* OBJECTS_HEADER = "brelvix bench object set v1";

// The object set under <scratch>/objects (its files in <scratch>/objects/files),
// made when missing or incomplete; its bytes differ from the file set's.
inline std::vector<FileSpec> ensure_object_set(const fs::path& scratch) {
  return ensure_set(scratch / "objects", OBJECTS_HEADER, planned_objects(), 1'000'001);
}

inline std::uint64_t total_size(const std::vector<FileSpec>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ChildRun {
  double seconds = 0;
  double user_seconds = 0;    // CPU time of the child and its descendants, in user mode
  double system_seconds = 0;  // and in the kernel
  long peak_rss_kib = 0;  // the largest resident set of the child and its descendants
  int exit_code = -1;
};

// Runs `argv` with standard output sent to /dev/null (and standard error to
// `stderr_path` when one is given, truncated) and waits for it.
inline ChildRun run_child(const std::vector<std::string>& argv, const fs::path& stderr_path = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) throw std::runtime_error("wait4 failed");
  run.seconds = seconds_since(start);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.user_seconds = seconds(usage.ru_utime);
  run.system_seconds = seconds(usage.ru_stime);
  run.peak_rss_kib = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

inline long own_peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace bench
