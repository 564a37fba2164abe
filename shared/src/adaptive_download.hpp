// Fetches a list of files over HTTP with a number of parallel requests that
// follows how the server and the connection behave.
//
// It starts with 4 requests at once; every fifth completion decides: one more
// (up to 50) while more than 90 % of the last 2 s succeeded with a mean under
// 2000 ms, a quarter fewer (at least 1) when that completion timed out. Timed
// out or unreachable files go back on the queue; timeouts that go on at a
// single request end the call with "Connection timed out". Any other failure
// (an error status, a reset, a file-system error, a body that matches none
// of its known digests) ends the call at once. A body cut short because the
// server closed the connection is tried again like a stall.
//
// Each body is streamed to a temporary file of the attempt's own,
// "<target>.XXXXXXXX.tmp" (under the HTTP client's head limit and its stall
// limit for the body: a pause or a trickle ends the attempt as a timeout),
// and that file alone is moved over the target, only when complete and, when
// a SHA-1 is known, matching it (or one of the entry's other digests). An
// attempt that ends otherwise removes its temporary file; one a killed
// launcher left stays until the launcher folder is cleaned up at a start.
//
//   adaptive_download::Options options;   // (no braced locals in coroutines: g++ 12)
//   options.blocking = runtime.blocking_executor();
//   options.proxies = proxies;
//   auto done = co_await adaptive_download::download_files(options, std::move(entries), bar);
//
// The attempts run inside the call: when the caller stops awaiting it, they
// stop where they stand (their temporary files are removed; finished files stay).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "http/client.hpp"
#include "progress_steps.hpp"

namespace shared::adaptive_download {

using files::DownloadEntry;
using Millis = unsigned __int128;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

enum class AdaptiveDownloadError {
  ConnectionTimeout,  // "Connection timed out"
};
std::string_view error_text(AdaptiveDownloadError e);

// A timer's limit ran out (counted as a timeout, like the client's own limits).
enum class TimerError {
  Elapsed,  // "deadline has elapsed"
};
std::string_view error_text(TimerError e);

// Everything a call needs from its caller; the limits default to the
// downloader's own values.
struct Options {
  asio::any_io_executor blocking;  // the runtime's pool for blocking file work
  http::ProxySettings proxies{};
  std::chrono::milliseconds connect_timeout{4000};
  // The stall limit of each body (http::RequestOptions::stall_timeout): fewer
  // than http::STALL_MIN_BYTES within it is a timeout.
  std::chrono::milliseconds chunk_timeout{4000};
  // Limit for the response head, from the start of the request (the connect
  // included); running out counts as a timeout.
  std::chrono::milliseconds head_timeout{8000};
  // For small files (metadata documents): a limit for the whole of each
  // request in place of `chunk_timeout`, which counts as a connection
  // failure; and an attempt that cannot reach the server (this limit or the
  // head limit running out, a refused connection) ends the call at once with
  // its error instead of going back on the queue, so that the caller falls
  // back to its copies on disk without a round of retries.
  std::optional<std::chrono::milliseconds> request_timeout{};
  // A body longer than this fails its attempt at once (an error, tried no
  // further), read no further: for documents of a known kind (metadata),
  // which no server sends that long. An entry may set a lower limit of its
  // own (`DownloadEntry::max_bytes`).
  std::optional<std::uint64_t> max_body_bytes{};
  std::size_t initial_concurrency = 4;
  std::size_t min_concurrency = 1;
  std::size_t max_concurrency = 50;
  unsigned completions_per_decision = 5;
  std::chrono::nanoseconds window_length = std::chrono::seconds(2);
  double grow_above_success_rate = 0.9;
  double grow_below_mean_ms = 2000.0;
  unsigned timeouts_at_min_to_fail = 2;
  Clock clock = std::chrono::steady_clock::now;  // monotonic
};

// The result of one attempt.
struct DownloadOutcome {
  enum class Kind { Timeout, Success, Error };
  Kind kind = Kind::Timeout;
  Millis elapsed_ms = 0;       // Success: whole milliseconds
  std::optional<Error> error;  // Error

  static DownloadOutcome timeout() { return {}; }
  static DownloadOutcome success(Millis ms) {
    DownloadOutcome o;
    o.kind = Kind::Success;
    o.elapsed_ms = ms;
    return o;
  }
  static DownloadOutcome failure(Error e) {
    DownloadOutcome o;
    o.kind = Kind::Error;
    o.error = std::move(e);
    return o;
  }
};

// The outcomes of the last `length` of time, with running totals.
class SlidingWindow {
 public:
  explicit SlidingWindow(std::chrono::nanoseconds length = std::chrono::seconds(2),
                         Clock clock = std::chrono::steady_clock::now);

  // Records an outcome now, drops records older than the length (one exactly
  // that old stays) and gives (success rate, mean success duration in ms):
  // (1.0, 0.0) when empty, a mean of 0.0 without successes.
  std::pair<double, double> add_and_calculate(bool success, Millis duration_ms);

  std::size_t records() const { return records_.size(); }

 private:
  struct Record {
    std::chrono::steady_clock::time_point at;
    bool success;
    Millis duration_ms;
  };
  std::chrono::nanoseconds length_;
  Clock clock_;
  std::deque<Record> records_;
  Millis success_sum_ = 0;
  std::size_t count_ = 0;
  std::size_t successes_ = 0;
};

// Fetches every entry into place, the last entries of the list first.
// Progress: `set_length` with the count, `inc(1)` per file in place.
asio::awaitable<Result<void>> download_files(Options options, std::vector<DownloadEntry> entries,
                                             progress::ProgressSteps progress);

// One attempt: `download_file`, timed, with timeouts and unreachable servers
// told apart from other failures.
asio::awaitable<DownloadOutcome> do_download(http::Client& client, const DownloadEntry& entry, const Options& options);

// GET into "<path>.XXXXXXXX.tmp", then moved over the path.
asio::awaitable<Result<void>> download_file(http::Client& client, const DownloadEntry& entry, const Options& options);

// Timeouts of the HTTP client (its stall limit included), a timer's limit,
// and a connection the server closed before the response arrived or before
// its body was complete (a reset stays an error).
bool is_timeout_error(const Error& error);

}  // namespace shared::adaptive_download
