// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adaptive_download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "shared/progress_tasks_support.hpp"
#include "support/digest.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_files.hpp"
#include "support/test_server.hpp"
#include "utils/network.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using progress_test::StepRecorder;
using progress_test::steps;
using shared::Error;
using shared::adaptive_download::AdaptiveDownloadError;
using shared::adaptive_download::DownloadEntry;
using shared::adaptive_download::SlidingWindow;
using shared::logs::Level;
using test_support::Behaviour;
using test_support::read_file;
using test_support::Reply;
using test_support::temp_files_beside;
using test_support::TempDir;
using test_support::TestServer;
using test_support::write_file;

constexpr const char* HELLO_SHA1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";  // "hello"

DownloadEntry entry(std::string url, fs::path path, std::optional<std::string> sha1 = std::nullopt) {
  DownloadEntry e;
  e.url = std::move(url);
  e.path = std::move(path);
  e.sha1 = std::move(sha1);
  return e;
}

bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class AdaptiveDownload : public ::testing::Test {
 protected:
  AdaptiveDownload() {
    options.blocking = runtime.blocking_executor();
    options.connect_timeout = 1s;
    options.chunk_timeout = 1s;  // long enough that no reply of a busy test machine runs into it
    options.head_timeout = 2s;
    shared::logs::set_filter(shared::logs::Filter::parse("shared::adaptive_download=debug"));
  }
  ~AdaptiveDownload() override { shared::logs::set_filter(shared::logs::Filter()); }

  shared::Result<void> download(std::vector<DownloadEntry> entries) {
    return runtime.block_on(shared::adaptive_download::download_files(options, std::move(entries), bar));
  }

  // The module's log lines of `level` starting with `prefix`.
  std::vector<std::string> logged(Level level, std::string_view prefix = "") {
    std::lock_guard lock(log_mutex);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.target == "shared::adaptive_download" && r.level == level && r.message.starts_with(prefix)) {
        out.push_back(r.message);
      }
    }
    return out;
  }

  shared::runtime::Runtime runtime{4, 2};
  TestServer server;
  TempDir dir;
  std::shared_ptr<StepRecorder> bar = std::make_shared<StepRecorder>();
  shared::adaptive_download::Options options;
  std::mutex log_mutex;
  std::vector<shared::logs::Record> records;
  shared::logs::ListenerHandle listener = shared::logs::add_listener([this](const shared::logs::Record& r) {
    std::lock_guard lock(log_mutex);
    records.push_back(r);
  });
};

TEST_F(AdaptiveDownload, EmptyListSucceedsWithoutARequest) {
  EXPECT_TRUE(download({}).has_value());
  EXPECT_EQ(bar->calls(), steps(0, 0, false));
  EXPECT_TRUE(server.requests().empty());
}

// Ten files answered after a delay: the first four requests are for the last
// four entries, and every file ends up in place (parents created).
TEST_F(AdaptiveDownload, StartsFromTheEndOfTheList) {
  std::vector<DownloadEntry> entries;
  for (int i = 1; i <= 10; ++i) {
    const std::string name = fmt::format("/{}", i);
    server.on_get(name, Reply::bytes(fmt::format("file {}", i)).with(Behaviour::DelayHead, 100ms));
    entries.push_back(entry(server.url(name), dir / "nested" / fmt::format("f{}", i)));
  }
  ASSERT_TRUE(download(entries).has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u);
  std::set<std::string> first;
  for (std::size_t i = 0; i < 4; ++i) first.insert(requests[i].path);
  EXPECT_EQ(first, (std::set<std::string>{"/10", "/9", "/8", "/7"}));
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(read_file(dir / "nested" / fmt::format("f{}", i)), fmt::format("file {}", i));
    EXPECT_TRUE(temp_files_beside(dir / "nested" / fmt::format("f{}", i)).empty());
  }
  EXPECT_EQ(bar->calls(), steps(10, 10, false));
}

// Every connection refused: every fifth attempt takes a quarter off the
// concurrency (rounded up) down to 1; the next decision warns and the one
// after gives up. From 4: attempts 5, 10 and 15 give 3, 2 and 1, the 20th
// warns, the 25th ends the call.
TEST_F(AdaptiveDownload, RefusedConnectionsEndInConnectionTimeout) {
  struct Case {
    std::size_t initial;
    std::vector<int> steps;
  };
  const std::vector<Case> cases = {
      {4, {3, 2, 1}},
      {50, {37, 27, 20, 15, 11, 8, 6, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial);
    options.initial_concurrency = c.initial;
    {
      std::lock_guard lock(log_mutex);
      records.clear();
    }
    const auto target = dir / "file.jar";
    auto result = download({entry(test_support::refused_url("/file.jar"), target)});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(AdaptiveDownloadError::ConnectionTimeout));
    EXPECT_EQ(result.error().to_string(), "Connection timed out");

    std::vector<std::string> expected;
    for (int step : c.steps) expected.push_back(fmt::format("New concurrency: {}", step));
    EXPECT_EQ(logged(Level::Debug, "New concurrency: "), expected);
    EXPECT_EQ(logged(Level::Warn), std::vector<std::string>{"Timeouts at min concurrency: 1"});
    EXPECT_EQ(logged(Level::Debug, "Timeout downloading ").size(), 5 * (c.steps.size() + 2));
    EXPECT_FALSE(present(target));
    EXPECT_TRUE(temp_files_beside(target).empty()) << "no response, no temporary file";
  }
  EXPECT_EQ(bar->calls(), (std::vector<std::string>{"length 1", "length 1"}));
}

// The first entry (started last) answers 404: the call fails with that
// status, and the files already in place stay there, complete.
TEST_F(AdaptiveDownload, StatusErrorEndsTheCallAndKeepsFinishedFiles) {
  server.on_status("/missing", 404, "no such file");
  std::vector<DownloadEntry> entries{entry(server.url("/missing"), dir / "missing")};
  for (int i = 0; i < 8; ++i) {
    const std::string name = fmt::format("/good{}", i);
    server.on_get(name, std::string(1000, static_cast<char>('a' + i)));
    entries.push_back(entry(server.url(name), dir / name.substr(1)));
  }
  auto result = download(entries);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().http_status(), 404);

  std::size_t in_place = 0;
  for (int i = 0; i < 8; ++i) {
    const auto path = dir / fmt::format("good{}", i);
    if (!present(path)) continue;
    ++in_place;
    EXPECT_EQ(read_file(path), std::string(1000, static_cast<char>('a' + i)));
  }
  const std::size_t reported = bar->count("inc 1");
  EXPECT_GE(reported, 4u) << "the failing entry starts only after four completions";
  EXPECT_GE(in_place, reported);
  EXPECT_FALSE(present(dir / "missing"));
  EXPECT_EQ(logged(Level::Debug, "Error downloading " + server.url("/missing") + ": HTTP status 404").size(), 1u);
}

// The first answer stalls after 600 KiB: that attempt times out and removes
// its temporary file (on a full disk a partial file would keep the disk
// full), and the retry (a shorter body) succeeds.
TEST_F(AdaptiveDownload, StalledBodyIsRetriedAndItsTempFileRemoved) {
  const auto target = dir / "big.bin";
  std::atomic<int> calls = 0;
  std::atomic<bool> temp_at_retry = true;
  server.on("/big", [&](const test_support::RecordedRequest&) {
    if (calls++ == 0) return Reply::bytes(std::string(1 << 20, 'x')).with(Behaviour::StallMidBody, 0ms, 600 << 10);
    temp_at_retry = !temp_files_beside(target).empty();
    return Reply::bytes("short body");
  });
  ASSERT_TRUE(download({entry(server.url("/big"), target)}).has_value());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(temp_at_retry.load()) << "the partial file stayed after the timeout";
  EXPECT_EQ(read_file(target), "short body");
  EXPECT_TRUE(temp_files_beside(target).empty());
  EXPECT_EQ(logged(Level::Debug, "Timeout downloading "), std::vector<std::string>{"Timeout downloading " + server.url("/big")});
  EXPECT_EQ(bar->calls(), steps(1, 1, false));
}

// A body that comes a byte at a time never pauses for the limit, yet brings
// almost nothing: that attempt is a stall too, and the retry gets the file.
TEST_F(AdaptiveDownload, TrickledBodyIsAStallAndIsRetried) {
  const auto target = dir / "trickled.bin";
  std::atomic<int> calls = 0;
  server.on("/trickle", [&](const test_support::RecordedRequest&) {
    // A byte every 100 ms (the limit is 1 s): six seconds for the whole.
    if (calls++ == 0) return Reply::bytes(std::string(60, 't')).with(Behaviour::Trickle, 100ms, 1);
    return Reply::bytes("whole body");
  });
  ASSERT_TRUE(download({entry(server.url("/trickle"), target)}).has_value());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(read_file(target), "whole body");
  EXPECT_EQ(logged(Level::Debug, "Timeout downloading "),
            std::vector<std::string>{"Timeout downloading " + server.url("/trickle")});
}

// A server that keeps the response head back is treated like a stalled body.
TEST_F(AdaptiveDownload, MissingResponseHeadIsRetried) {
  options.head_timeout = 500ms;
  std::atomic<int> calls = 0;
  server.on("/slow", [&](const test_support::RecordedRequest&) {
    if (calls++ == 0) return Reply::bytes("late").with(Behaviour::DelayHead, 10s);
    return Reply::bytes("on time");
  });
  ASSERT_TRUE(download({entry(server.url("/slow"), dir / "slow")}).has_value());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(read_file(dir / "slow"), "on time");
}

// With the downloader's own limits (connect 4 s, each 1 KiB of the body
// within 4 s, the head within 8 s): a server that takes longer than the body's
// limit to send its head is slow, not stalled, and its files come; one that
// takes longer than the head limit ends the attempt by that limit, a timeout.
TEST_F(AdaptiveDownload, ASlowHeadIsWaitedForUpToTheHeadLimit) {
  options = shared::adaptive_download::Options{};
  options.blocking = runtime.blocking_executor();
  server.on_get("/after-5s", Reply::bytes("five").with(Behaviour::DelayHead, 5s));
  server.on_get("/after-7s", Reply::bytes("seven").with(Behaviour::DelayHead, 7s));
  server.on_get("/after-9s", Reply::bytes("nine").with(Behaviour::DelayHead, 9s));

  // One attempt at the server past the head limit, meanwhile.
  auto client = shared::http::Client::create({.connect_timeout = options.connect_timeout});
  ASSERT_TRUE(client.has_value());
  const auto late = entry(server.url("/after-9s"), dir / "nine");
  auto attempt = asio::co_spawn(runtime.executor(),
                                shared::adaptive_download::download_file(**client, late, options), asio::use_future);

  auto result = download({entry(server.url("/after-5s"), dir / "five"), entry(server.url("/after-7s"), dir / "seven")});
  ASSERT_TRUE(result.has_value()) << result.error().detailed();
  EXPECT_EQ(read_file(dir / "five"), "five");
  EXPECT_EQ(read_file(dir / "seven"), "seven");
  EXPECT_EQ(server.requests_to("/after-5s").size(), 1u) << "a slow head was taken for a stall";
  EXPECT_EQ(server.requests_to("/after-7s").size(), 1u) << "a slow head was taken for a stall";

  auto nine = attempt.get();
  ASSERT_FALSE(nine.has_value()) << "the head limit did not act";
  const Error& e = nine.error();
  EXPECT_TRUE(shared::adaptive_download::is_timeout_error(e)) << e.detailed();
  EXPECT_NE(e.detailed().find("waiting for the response head"), std::string::npos) << e.detailed();
  EXPECT_FALSE(present(dir / "nine"));
}

TEST_F(AdaptiveDownload, AFileWhoseNameHoldsASpace) {
  server.on_get("/versions/My Pack/My Pack.json", "hello");
  const auto target = dir / "versions/My Pack/My Pack.json";
  auto result = download({entry(server.url("/versions/My Pack/My Pack.json"), target, HELLO_SHA1)});
  ASSERT_TRUE(result.has_value()) << result.error().detailed();
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_EQ(server.requests().at(0).target, "/versions/My%20Pack/My%20Pack.json");
}

// Small files: the first attempt that cannot reach the server ends the call
// with its connection failure; a whole-request limit stands in for the
// per-chunk one, and also counts as one.
TEST_F(AdaptiveDownload, SmallFilesGiveUpOnAnUnreachableServerAtOnce) {
  options.request_timeout = 1s;
  options.head_timeout = 1s;
  options.chunk_timeout = 30ms;  // not used for small files: a body that trickles within the whole limit arrives
  server.on("/silent", Reply::bytes("late").with(Behaviour::DelayHead));
  server.on("/stalled", Reply::misbehave(Behaviour::StallMidBody));
  server.on("/trickle", Reply::bytes("0123456789").with(Behaviour::Trickle, 80ms, 2));
  const std::string refused = test_support::refused_url("/refused");
  for (const std::string& url : {server.url("/silent"), server.url("/stalled"), refused}) {
    SCOPED_TRACE(url);
    const auto before = server.requests().size();
    auto result = download({entry(url, dir / "small.json")});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(shared::utils::is_connect_error(result.error())) << result.error().detailed();
    EXPECT_FALSE(result.error().is(AdaptiveDownloadError::ConnectionTimeout)) << "no round of retries";
    if (url != refused) {
      EXPECT_EQ(server.requests().size() - before, 1u);
    }
  }
  ASSERT_TRUE(download({entry(server.url("/trickle"), dir / "trickle.json")}).has_value());
  EXPECT_EQ(read_file(dir / "trickle.json"), "0123456789");
}

// Whatever is at the target gives way to the file itself: a directory with
// its contents, a link (never written through, whatever it points to), or an
// older file, which a program that has it open goes on reading whole.
TEST_F(AdaptiveDownload, WhatIsAtTheTargetIsReplaced) {
  server.on_get("/lib.jar", "jar bytes");
  const auto outside = dir / "outside";
  write_file(outside / "file", "keep me");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& t) { write_file(t / "sub" / "old", "old"); }},
      {"a link to a file", [&](const fs::path& t) { fs::create_symlink(outside / "file", t); }},
      {"a link to a directory", [&](const fs::path& t) { fs::create_symlink(outside, t); }},
      {"a dangling link", [&](const fs::path& t) { fs::create_symlink(outside / "none", t); }},
      {"an older file", [](const fs::path& t) { write_file(t, "old bytes"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = dir / "libs" / "lib.jar";
    fs::remove_all(target.parent_path());
    fs::create_directories(target.parent_path());
    c.make(target);
    const int held = ::open(target.c_str(), O_RDONLY);  // a running game's open file
    ASSERT_TRUE(download({entry(server.url("/lib.jar"), target)}).has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "jar bytes");
    EXPECT_EQ(read_file(outside / "file"), "keep me");
    EXPECT_TRUE(temp_files_beside(target).empty());
    if (held >= 0) {
      if (std::string_view(c.what) == "an older file") {
        char old[16] = {};
        EXPECT_EQ(::pread(held, old, sizeof old, 0), 9);
        EXPECT_EQ(std::string(old), "old bytes");
      }
      ::close(held);
    }
  }
}

// The body of a large file goes from the HTTP client to the blocking pool
// piece by piece without a round through the call's coroutines: the handlers
// run on the call's executor stay few, however many pieces the body has.
TEST_F(AdaptiveDownload, ALargeBodyIsWrittenWithoutWakingTheCallPerPiece) {
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  server.on_get("/big", Reply::bytes(body));
  const auto target = dir / "big.bin";
  asio::io_context io;
  auto call = shared::adaptive_download::download_files(options, {entry(server.url("/big"), target, test_support::sha1(body))}, bar);
  auto done = asio::co_spawn(io, std::move(call), asio::use_future);
  std::size_t handlers = 0;
  while (io.run_one() > 0) ++handlers;
  auto result = done.get();
  ASSERT_TRUE(result.has_value()) << result.error().detailed();
  EXPECT_TRUE(read_file(target) == body);
  // 32 pieces of 128 KiB: once per piece would be 32 and more.
  EXPECT_LE(handlers, 12u) << "the call's coroutines woke for pieces of the body";
}

// Every reply takes 80 ms (long enough for a slow, sanitized build to start
// the next requests meanwhile): the concurrency grows by one at every fifth
// completion, and the server sees it. The last file starts at the 122nd
// completion, when the concurrency is 28: the most in flight at once.
TEST_F(AdaptiveDownload, ConcurrencyGrowsOnAFastReliableServer) {
  std::vector<DownloadEntry> entries;
  for (int i = 0; i < 150; ++i) {
    const std::string name = fmt::format("/f{}", i);
    server.on_get(name, Reply::bytes("x").with(Behaviour::DelayHead, 80ms));
    entries.push_back(entry(server.url(name), dir / name.substr(1)));
  }
  ASSERT_TRUE(download(entries).has_value());
  auto grown = logged(Level::Debug, "New concurrency: ");
  ASSERT_EQ(grown.size(), 30u);  // one per five of the 150 completions
  for (std::size_t i = 0; i < grown.size(); ++i) EXPECT_EQ(grown[i], fmt::format("New concurrency: {}", 5 + i));
  EXPECT_GT(server.max_in_flight(), 10u);
  EXPECT_EQ(bar->count("inc 1"), 150u);
  EXPECT_EQ(logged(Level::Debug, "Downloaded "), std::vector<std::string>{"Downloaded 150 files, at most 28 at once"});
}

// 99 quick files, then the one started last stalls: its timeout is the
// hundredth completion, a decision, and lowers the concurrency (23 less a
// quarter) although 99 % of the window succeeded.
TEST_F(AdaptiveDownload, TimeoutOnADecisionLowersTheConcurrencyWhateverTheWindow) {
  std::atomic<int> calls = 0;
  server.on("/stalls-once", [&](const test_support::RecordedRequest&) {
    if (calls++ == 0) return Reply::misbehave(Behaviour::StallAfterHeaders);
    return Reply::bytes("finally");
  });
  std::vector<DownloadEntry> entries{entry(server.url("/stalls-once"), dir / "stalls-once")};
  for (int i = 0; i < 99; ++i) {
    const std::string name = fmt::format("/f{}", i);
    server.on_get(name, "x");
    entries.push_back(entry(server.url(name), dir / name.substr(1)));
  }
  ASSERT_TRUE(download(entries).has_value());
  std::vector<std::string> expected;
  for (int c = 5; c <= 23; ++c) expected.push_back(fmt::format("New concurrency: {}", c));
  expected.push_back("New concurrency: 17");
  EXPECT_EQ(logged(Level::Debug, "New concurrency: "), expected);
  EXPECT_EQ(read_file(dir / "stalls-once"), "finally");
}

// A body that differs from its known SHA-1 never reaches the target; the
// digest is compared without regard to case.
TEST_F(AdaptiveDownload, BodyMustMatchItsKnownSha1) {
  server.on_get("/hello", "hello");
  server.on_get("/tampered", "hellp");
  const auto good = dir / "good";
  const auto bad = dir / "bad";
  write_file(bad, "previous");

  std::string upper = HELLO_SHA1;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(download({entry(server.url("/hello"), good, upper)}).has_value());
  EXPECT_EQ(read_file(good), "hello");

  auto result = download({entry(server.url("/tampered"), bad, HELLO_SHA1)});
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().to_string();
  EXPECT_NE(text.find(server.url("/tampered")), std::string::npos) << text;
  EXPECT_NE(text.find(HELLO_SHA1), std::string::npos) << text;
  EXPECT_NE(text.find("d4baaad7a68a379b1e133e0fea0603051b0124ca"), std::string::npos) << text;  // sha1("hellp")
  EXPECT_EQ(read_file(bad), "previous");
  EXPECT_TRUE(temp_files_beside(bad).empty());
}

// Two downloads of one file at the same time (two programs on one folder):
// each writes a temporary file of its own and puts only that in place, once
// its digest matched, so the partial bytes of the other never reach the
// target. The first one pauses half-way while the second one starts its
// file; the second one stalls for good.
TEST_F(AdaptiveDownload, TwoDownloadsOfOneFilePlaceOnlyTheirOwnVerifiedBytes) {
  options.chunk_timeout = 1min;
  std::string body(512 << 10, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  std::atomic<int> calls = 0;
  server.on("/lib.jar", [&](const test_support::RecordedRequest&) {
    // (Long enough for the second one to start its file on a loaded machine.)
    if (calls++ == 0) return Reply::bytes(body).with(Behaviour::StallMidBody, 10s, 300 << 10);
    return Reply::bytes(body).with(Behaviour::StallMidBody, 0ms, 300 << 10);
  });
  const auto target = dir / "lib.jar";
  const auto wanted = entry(server.url("/lib.jar"), target, test_support::sha1(body));
  auto inodes = [&] {
    std::set<std::uintmax_t> seen;
    for (const auto& temp : temp_files_beside(target)) {
      struct stat st {};
      if (::lstat(temp.c_str(), &st) == 0) seen.insert(st.st_ino);
    }
    return seen;
  };
  auto first = asio::co_spawn(runtime.executor(), shared::adaptive_download::download_files(options, {wanted}, bar),
                              asio::use_future);
  ASSERT_TRUE(test_support::eventually([&] { return !inodes().empty(); }, 10s, 1ms)) << "the first file was not started";
  const auto firsts = inodes();
  auto second = asio::co_spawn(runtime.executor(), shared::adaptive_download::download_files(options, {wanted}, bar),
                               asio::use_future);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto now = inodes();
        return std::ranges::any_of(now, [&](auto inode) { return !firsts.contains(inode); });
      },
      10s, 1ms))
      << "the second file was not started";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first download ended before the second began";

  auto placed = first.get();
  ASSERT_TRUE(placed.has_value()) << placed.error().detailed();
  const std::string got = read_file(target);
  EXPECT_EQ(got.size(), body.size()) << "bytes nobody verified were put in place";
  EXPECT_TRUE(got == body) << "bytes nobody verified were put in place";

  server.stop();  // the second one's retries are refused until it gives up
  auto given_up = second.get();
  EXPECT_FALSE(given_up.has_value());
  EXPECT_TRUE(read_file(target) == body);
  EXPECT_TRUE(temp_files_beside(target).empty());
}

TEST_F(AdaptiveDownload, LocalFileFailuresEndTheCall) {
  server.on_get("/x", "x");
  // A name so long that no longer one fits beside it.
  const auto longest = dir / std::string(NAME_MAX, 'x');
  auto blocked = download({entry(server.url("/x"), longest)});
  ASSERT_FALSE(blocked.has_value());
  const std::string text = blocked.error().to_string();
  EXPECT_TRUE(text.starts_with("Failed to create temp file \"" + longest.string())) << text;
  EXPECT_TRUE(text.ends_with(".tmp\": File name too long (os error 36)")) << text;

  // A parent that is a file.
  write_file(dir / "plain", "");
  auto parent = download({entry(server.url("/x"), dir / "plain" / "x")});
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().errno_value(), ENOTDIR);
}

// Dropping the call abandons its transfer: the server sees the connection close.
TEST_F(AdaptiveDownload, CancelledCallStopsItsTransfers) {
  options.chunk_timeout = 1h;
  // Enough of the body for the attempt to have started its file, then nothing.
  server.on("/stall", Reply::bytes(std::string(2 << 20, 's')).with(Behaviour::StallMidBody, {}, 800 << 10));
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal signal;
  std::promise<bool> ended;
  auto call = shared::adaptive_download::download_files(options, {entry(server.url("/stall"), dir / "stall")}, bar);
  auto on_end = [&ended](std::exception_ptr e, shared::Result<void>) { ended.set_value(e != nullptr); };
  asio::co_spawn(strand, std::move(call), asio::bind_cancellation_slot(signal.slot(), on_end));
  // The body has started once the temporary file is there.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (temp_files_beside(dir / "stall").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(temp_files_beside(dir / "stall").empty());
  ASSERT_EQ(server.stats().connections_open, 1u);
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(ended.get_future().get());
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
  // The abandoned attempt is torn down once the call has ended.
  const auto gone_by = std::chrono::steady_clock::now() + 10s;
  while (!temp_files_beside(dir / "stall").empty() && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(temp_files_beside(dir / "stall").empty()) << "an abandoned attempt left its temporary file";
  EXPECT_EQ(bar->calls(), steps(1, 0, false));
  EXPECT_FALSE(present(dir / "stall"));
}

// A body that ends early because the server closed the connection is tried
// again, like a stall; a reset in the middle of a body ends the call. Either
// way the failed attempt removes its temporary file.
TEST_F(AdaptiveDownload, CutAndResetBodies) {
  std::atomic<int> calls = 0;
  server.on("/cut", [&](const test_support::RecordedRequest&) {
    if (calls++ == 0) return Reply::misbehave(Behaviour::CloseMidBody);
    return Reply::bytes("whole body");
  });
  ASSERT_TRUE(download({entry(server.url("/cut"), dir / "cut")}).has_value());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(read_file(dir / "cut"), "whole body");
  EXPECT_EQ(logged(Level::Debug, "Timeout downloading "), std::vector<std::string>{"Timeout downloading " + server.url("/cut")});

  server.on("/reset", Reply::misbehave(Behaviour::ResetMidBody));
  auto reset = download({entry(server.url("/reset"), dir / "reset")});
  ASSERT_FALSE(reset.has_value());
  EXPECT_FALSE(shared::adaptive_download::is_timeout_error(reset.error())) << reset.error().detailed();
  EXPECT_TRUE(temp_files_beside(dir / "reset").empty());
  EXPECT_FALSE(present(dir / "reset"));
}

TEST(AdaptiveDownloadErrors, TimeoutErrors) {
  using shared::adaptive_download::is_timeout_error;
  using shared::adaptive_download::TimerError;
  struct Case {
    const char* what;
    Error error;
    bool timeout;
  };
  const std::vector<Case> cases = {
      {"client time-out", Error::http({.connect = false, .timeout = true}, 28, "Operation timed out", "http://h/"), true},
      {"chunk limit", Error::module(TimerError::Elapsed), true},
      {"closed before a reply", Error::http({}, 52, "Empty reply from server", "http://h/"), true},
      {"phrase", Error::text("connection closed before message completed").context("Request failed"), true},
      {"body cut short", Error::http({}, 18, "transfer closed with 224 bytes remaining to read", "http://h/"), true},
      {"reset mid-body", Error::http({}, 56, "Connection reset by peer", "http://h/"), false},
      {"status", Error::http_status(404, "http://h/"), false},
      {"file", Error::system(ENOSPC), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_timeout_error(c.error), c.timeout) << c.what;
}

// A window over a clock the test moves.
class SlidingWindowTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  SlidingWindow window{2s, [this] { return now; }};
};

TEST_F(SlidingWindowTest, RatesOverTheLastTwoSeconds) {
  EXPECT_EQ(window.add_and_calculate(true, 100), (std::pair{1.0, 100.0}));
  now += 1s;
  EXPECT_EQ(window.add_and_calculate(false, 0), (std::pair{0.5, 100.0}));
  now += 1500ms;  // the first record is 2.5 s old, the second 1.5 s
  EXPECT_EQ(window.add_and_calculate(true, 300), (std::pair{0.5, 300.0})) << "the first record left";
  now += 2500ms;
  EXPECT_EQ(window.add_and_calculate(false, 0), (std::pair{0.0, 0.0})) << "only this call is left";
  EXPECT_EQ(window.records(), 1u);
}

TEST_F(SlidingWindowTest, RecordExactlyTwoSecondsOldStays) {
  window.add_and_calculate(true, 100);
  now += 2s;
  EXPECT_EQ(window.add_and_calculate(true, 300), (std::pair{1.0, 200.0}));
  now += 1ns;
  EXPECT_EQ(window.add_and_calculate(true, 500), (std::pair{1.0, 400.0}));
  EXPECT_EQ(window.records(), 2u);
}

}  // namespace
