// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shared/progress_tasks_support.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using progress_test::StepRecorder;
using progress_test::steps;
using shared::files::CheckDownloadError;
using shared::files::CheckEntry;
using shared::files::DownloadEntry;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* EMPTY_SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr const char* HELLO_SHA1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";  // "hello"

class Files : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  shared::Result<std::vector<DownloadEntry>> check(std::vector<CheckEntry> checks) {
    return run(shared::files::get_download_entries(runtime.blocking_executor(), std::move(checks), bar));
  }
  static CheckEntry entry(std::string url, std::optional<std::string> sha1, fs::path path) {
    CheckEntry e;
    e.url = std::move(url);
    e.remote_sha1 = std::move(sha1);
    e.path = std::move(path);
    return e;
  }

  shared::runtime::Runtime runtime{2, 2};
  std::shared_ptr<StepRecorder> bar = std::make_shared<StepRecorder>();
  TempDir dir;
};

TEST_F(Files, HashFileGivesLowerCaseHex) {
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  // Larger than one read, so the pieces must be fed in order.
  write_file(dir / "million", std::string(1'000'000, 'a'));
  auto blocking = runtime.blocking_executor();
  EXPECT_EQ(run(shared::files::hash_file(blocking, dir / "empty")).value(), EMPTY_SHA1);
  EXPECT_EQ(run(shared::files::hash_file(blocking, dir / "abc")).value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(run(shared::files::hash_file(blocking, dir / "million")).value(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

  auto missing = run(shared::files::hash_file(blocking, dir / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().errno_value(), ENOENT);
  EXPECT_NE(missing.error().to_string().find((dir / "missing").string()), std::string::npos);
}

TEST_F(Files, HashFilesKeepsTheOrderAndReportsEachFile) {
  std::vector<fs::path> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    auto p = dir / fmt::format("f{}", i);
    write_file(p, i % 2 ? "hello" : "");
    paths.push_back(p);
    expected.push_back(i % 2 ? HELLO_SHA1 : EMPTY_SHA1);
  }
  auto digests = run(shared::files::hash_files(runtime.blocking_executor(), paths, bar));
  ASSERT_TRUE(digests.has_value());
  EXPECT_EQ(*digests, expected);
  EXPECT_EQ(bar->calls(), steps(12, 12, true));

  auto failed = run(shared::files::hash_files(runtime.blocking_executor(), {paths[0], dir / "missing"}, bar));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().errno_value(), ENOENT);
}

// Hashing never takes every thread of the blocking pool: a short job posted
// while large files are being hashed runs before the hashing ends. The files
// are named pipes that the test writes, so hashing is held as long as the
// test wants.
TEST_F(Files, HashingLeavesABlockingThreadFree) {
  const std::size_t processors = shared::runtime::online_processors();
  shared::runtime::Runtime pool_sized(1, processors);
  const std::size_t count = processors + 2;
  std::vector<fs::path> paths;
  std::vector<int> writers(count, -1);  // a write end, once the pipe's reader has opened it
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(dir / fmt::format("held{}", i));
    ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
  }
  auto open_readers = [&] {
    std::size_t open = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (writers[i] < 0) writers[i] = ::open(paths[i].c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writers[i] >= 0) ++open;
    }
    return open;
  };
  auto hashing = std::async(std::launch::async, [&] {
    return pool_sized.block_on(shared::files::hash_files(pool_sized.blocking_executor(), paths, bar));
  });
  // Hashing has begun on all the threads it takes (at least all but one).
  const std::size_t least = processors > 1 ? processors - 1 : 1;
  for (int i = 0; i < 1000 && open_readers() < least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(open_readers(), least);
  for (int i = 0; i < 50 && open_readers() < processors; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<bool> job_ran{false};
  asio::post(pool_sized.blocking_executor(), [&] { job_ran = true; });
  // Files are let go one at a time, each only after a while without the job
  // running.
  const std::string body(1 << 20, 'x');
  std::optional<std::size_t> released_when_job_ran;
  for (std::size_t released = 0; released < count; ++released) {
    for (int i = 0; i < 200 && !job_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (job_ran && !released_when_job_ran) released_when_job_ran = released;
    int fd = writers[released];
    if (fd < 0) fd = ::open(paths[released].c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, 0);
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
  }
  auto digests = hashing.get();
  ASSERT_TRUE(digests.has_value()) << digests.error().detailed();
  for (int i = 0; i < 1000 && !job_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With a thread left free the job runs while every file is held (on one
  // processor, in its turn after the first file).
  ASSERT_TRUE(released_when_job_ran.has_value()) << "the job waited for the whole hashing";
  EXPECT_LE(*released_when_job_ran, processors > 1 ? 0u : 1u) << "the job waited until hashing ran out of files";
  EXPECT_EQ(*digests, std::vector<std::string>(count, test_support::sha1(body)));
  EXPECT_EQ(bar->calls(), steps(count, count, true));
}

TEST_F(Files, EmptyCheckListGivesNothing) {
  auto entries = check({});
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(bar->calls(), steps(0, 0, true));
}

TEST_F(Files, CheckEntriesBecomeDownloadsWhenMissingOrDifferent) {
  write_file(dir / "same", "hello");
  write_file(dir / "changed", "hellp");
  write_file(dir / "upper", "hello");
  write_file(dir / "unchecked", "anything");
  fs::create_directories(dir / "directory" / "inside");
  std::string upper = HELLO_SHA1;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });

  struct Case {
    const char* name;
    std::optional<std::string> sha1;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"same", HELLO_SHA1, false},
      {"changed", HELLO_SHA1, true},
      {"upper", upper, true},  // an upper-case digest never matches
      {"unchecked", std::nullopt, false},
      {"missing", HELLO_SHA1, true},
      {"missing-unchecked", std::nullopt, true},
      {"directory", HELLO_SHA1, true},
  };
  std::vector<CheckEntry> checks;
  for (const auto& c : cases) checks.push_back(entry("http://host/" + std::string(c.name), c.sha1, dir / c.name));

  auto entries = check(checks);
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  for (const auto& c : cases) {
    auto found = std::ranges::find(*entries, dir / c.name, &DownloadEntry::path);
    EXPECT_EQ(found != entries->end(), c.fetched) << c.name;
    if (found != entries->end()) {
      EXPECT_EQ(found->url, "http://host/" + std::string(c.name));
      EXPECT_EQ(found->sha1, c.sha1) << "the expected digest travels with the entry";
    }
  }
  EXPECT_EQ(entries->size(), 5u);
  // Only existing regular files with an expected digest are hashed.
  EXPECT_EQ(bar->calls(), steps(3, 3, true));
}

// An entry whose present file is taken as it is: not hashed, not fetched,
// whatever it holds; missing, it is fetched with its digest for the download.
TEST_F(Files, PresentFilesNotVerifiedAreTakenAsTheyAre) {
  write_file(dir / "present", "anything");
  auto present = entry("http://a/present", HELLO_SHA1, dir / "present");
  present.verify_present = false;
  auto missing = entry("http://a/missing", HELLO_SHA1, dir / "missing");
  missing.verify_present = false;
  auto entries = check({present, missing});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, dir / "missing");
  EXPECT_EQ((*entries)[0].sha1, HELLO_SHA1);
  EXPECT_EQ(bar->calls(), steps(0, 0, true));
}

TEST_F(Files, DuplicatePathsGiveOneDownloadWithTheLastAddress) {
  write_file(dir / "present", "old");
  auto entries = check({
      entry("http://a/missing", HELLO_SHA1, dir / "missing"),
      entry("http://a/present", HELLO_SHA1, dir / "present"),
      entry("http://b/missing", HELLO_SHA1, dir / "." / "missing"),
      entry("http://b/present", HELLO_SHA1, dir / "present"),
  });
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);  // "dir/./missing" is another path, component by component
  std::vector<std::string> urls;
  for (const auto& e : *entries) urls.push_back(e.url);
  std::ranges::sort(urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a/missing", "http://b/missing", "http://b/present"}));
  EXPECT_EQ(bar->calls(), steps(2, 2, true)) << "a file listed twice is hashed twice";
}

// The file goes away after the first pass, just before it is read: the
// read error ends the whole check.
TEST_F(Files, FileThatCannotBeReadFailsTheCheck) {
  write_file(dir / "ok", "hello");
  write_file(dir / "vanishing", "hello");
  const auto vanishing = dir / "vanishing";
  bar->on_set_length = [vanishing] { fs::remove(vanishing); };
  auto entries = check({entry("http://a/ok", HELLO_SHA1, dir / "ok"), entry("http://a/v", HELLO_SHA1, vanishing)});
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().errno_value(), ENOENT);
  EXPECT_TRUE(entries.error().contexts().empty());
  EXPECT_EQ(bar->calls().back(), "finish");
}

// A file that appears after the first pass (here, while the hashing starts)
// has no digest for the second.
TEST_F(Files, FileAppearingBetweenThePassesHasNoHash) {
  const auto late = dir / "late";
  bar->on_set_length = [late] { write_file(late, "hello"); };
  auto entries = check({entry("http://a/late", HELLO_SHA1, late)});
  ASSERT_FALSE(entries.has_value());
  EXPECT_TRUE(entries.error().is(CheckDownloadError::HashMissing));
  EXPECT_EQ(entries.error().to_string(), "Hash of file " + late.string() + " is missing");
  EXPECT_TRUE(entries.error().contexts().empty());
}

std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::ranges::sort(paths);
  return paths;
}

TEST_F(Files, ListingsWalkEveryRegularFile) {
  write_file(dir / "a", "");
  write_file(dir / "sub" / "b", "");
  write_file(dir / "sub" / "deeper" / "c", "");
  write_file(dir / "skip" / "d", "");
  fs::create_directories(dir / "empty");
  fs::create_symlink(dir / "a", dir / "link-to-a");
  fs::create_directory_symlink(dir / "sub", dir / "skip" / "link-to-sub");

  EXPECT_TRUE(shared::files::get_files_in_dir(dir / "missing").value().empty());
  EXPECT_EQ(shared::files::get_files_in_dir(dir / "a").value(), std::vector<fs::path>{dir / "a"});

  const auto all = shared::files::get_files_in_dir(dir.path()).value();
  // Links, to files or folders, are neither listed nor followed.
  EXPECT_EQ(sorted(all), sorted({dir / "a", dir / "sub" / "b", dir / "sub" / "deeper" / "c", dir / "skip" / "d"}));
  EXPECT_TRUE(shared::files::get_files_in_dir(dir / "link-to-a").value().empty());
  EXPECT_TRUE(shared::files::get_files_in_dir(dir / "skip" / "link-to-sub").value().empty());
  // Depth first: the files of one directory come together.
  auto b = std::ranges::find(all, dir / "sub" / "b");
  auto c = std::ranges::find(all, dir / "sub" / "deeper" / "c");
  EXPECT_EQ(std::abs(std::distance(b, c)), 1);

  const auto without = shared::files::get_files_ignore_paths(dir.path(), {dir / "skip", dir / "a"}).value();
  EXPECT_EQ(sorted(without), sorted({dir / "sub" / "b", dir / "sub" / "deeper" / "c"}));
  // The starting path itself is never left out.
  EXPECT_EQ(sorted(shared::files::get_files_ignore_paths(dir / "sub", {dir / "sub"}).value()),
            sorted({dir / "sub" / "b", dir / "sub" / "deeper" / "c"}));
}

TEST_F(Files, RemoveFileOrDir) {
  write_file(dir / "file", "x");
  write_file(dir / "tree" / "sub" / "file", "x");
  write_file(dir / "kept" / "file", "x");
  fs::create_directory_symlink(dir / "kept", dir / "link");
  fs::create_symlink(dir / "kept" / "file", dir / "file-link");
  fs::create_symlink(dir / "nowhere", dir / "broken");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto remove = [&](const char* name) { return run(shared::files::remove_file_or_dir(runtime.blocking_executor(), dir / name)); };

  EXPECT_TRUE(remove("missing").has_value());
  // Whatever is at the path goes; a link goes itself, never what it points
  // to, and a link to nothing goes too (it would block a rename to its place).
  for (const char* name : {"file", "tree", "link", "file-link", "broken", "fifo"}) {
    auto removed = remove(name);
    EXPECT_TRUE(removed.has_value()) << name << ": " << removed.error().detailed();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(test_support::read_file(dir / "kept" / "file"), "x");
  // The blocking form (for work already on the pool) is the same.
  fs::create_symlink(dir / "nowhere", dir / "broken");
  EXPECT_TRUE(shared::files::remove_file_or_dir_now(dir / "broken").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "broken")));
}

}  // namespace
