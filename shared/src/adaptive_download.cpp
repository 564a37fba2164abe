// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adaptive_download.hpp"

#include <asio/strand.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "logs.hpp"
#include "progress_tasks.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "utils/network.hpp"

namespace shared::adaptive_download {

namespace fs = std::filesystem;

namespace {

constexpr logs::Target LOG{"shared::adaptive_download"};

// Bytes of a body gathered (by the HTTP client) before they are hashed and
// written in one go on the blocking pool.
constexpr std::size_t WRITE_BATCH = std::size_t{128} << 10;

// Strands over the blocking pool that the bodies of one call are written in
// (at most; one fewer than the processors on a small machine): four hash
// faster than any network brings the bytes.
constexpr std::size_t WRITE_LANES = 4;

// libcurl's "Empty reply from server": the connection closed before a reply.
constexpr int CURL_GOT_NOTHING = 52;
// libcurl's "transfer closed with N bytes remaining to read": the server
// closed the connection before the body was complete (a reset is another code).
constexpr int CURL_PARTIAL_FILE = 18;

// A path in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

bool same_digest(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

Result<std::shared_ptr<http::Client>> make_client(const Options& options) {
  http::ClientOptions client;
  client.connect_timeout = options.connect_timeout;
  client.proxies = options.proxies;
  return http::Client::create(std::move(client));
}

http::RequestOptions request_options(const Options& options) {
  http::RequestOptions request;
  request.head_timeout = options.head_timeout;
  if (options.request_timeout) {
    request.timeout = options.request_timeout;
    request.timeout_is_connect_failure = true;
  } else {
    request.stall_timeout = options.chunk_timeout;
  }
  return request;
}

Result<void> write_all(int fd, std::span<const unsigned char> bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error(path.native()));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The temporary file being written, "<target>.XXXXXXXX.tmp", with the
// digest of what went into it. Each attempt makes a file of its own name, so
// that it only ever puts in place the bytes it wrote and checked itself,
// whatever another attempt (of this program or another one on the same
// folder) does beside it. An attempt that stops before the file is in place
// (a failure, a timeout, a cancelled sync) closes and removes it in the
// destructor, so that a partial file never keeps a full disk full. Shared by
// the attempt and the HTTP client's jobs that write the body on the blocking
// pool, one at a time: whichever lets go last removes the file.
struct TempFile {
  TempFile(DownloadEntry e, std::optional<std::uint64_t> max) : entry(std::move(e)), max_body_bytes(max) {}
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (made && !placed) ::unlink(path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Blocking: the file, made in the target's folder; the folder (with its
  // parents) only when it is not there, so that a file in a folder that
  // exists costs no look-up of it.
  Result<void> create() {
    const fs::path& target = entry.path;
    auto opened = utils::create_temp_file(target, path);
    const int err = opened ? 0 : opened.error().errno_value();
    if (!opened && (err == ENOENT || err == ENOTDIR) && target.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(Error::system(ec, target.parent_path().native()));
      opened = utils::create_temp_file(target, path);
    }
    if (!opened) {
      return fail_text("Failed to create temp file " + quoted(path) + ": " +
                       Error::system(opened.error().errno_value()).to_string());
    }
    fd = *opened;
    made = true;
    return {};
  }
  // Blocking: a piece of the body, hashed and written (the file made first).
  Result<void> write(std::span<const unsigned char> bytes) {
    if (max_body_bytes && (received += bytes.size()) > *max_body_bytes) {
      return fail(Error::http(HttpFailure{}, 0,
                              "response body for " + entry.path.string() + " larger than " +
                                  std::to_string(*max_body_bytes) + " bytes",
                              entry.url));
    }
    if (!made) {
      auto created = create();
      if (!created) return created;
    }
    sha1.update(bytes);
    return write_all(fd, bytes, path);
  }
  // Blocking: the file closed, its digest checked when one is known, then
  // moved over whatever is at the target.
  Result<void> place() {
    if (!made) {
      auto created = create();  // an empty body
      if (!created) return created;
    }
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0 && errno != EINTR) return fail(last_system_error(path.native()));
    const std::string digest = sha1.hex_digest();
    if (entry.sha1 && !same_digest(digest, *entry.sha1)) {
      const bool other = std::ranges::any_of(entry.other_sha1, [&](const std::string& s) { return same_digest(digest, s); });
      if (!other) {
        std::string expected = *entry.sha1;
        for (const auto& s : entry.other_sha1) expected += " or " + s;
        return fail_text("SHA-1 mismatch for " + entry.url + ": expected " + expected + ", got " + digest);
      }
    }
    // A rename replaces a file or a link at the target in one step; only a
    // directory there has to go first.
    const fs::path& target = entry.path;
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec == std::errc::is_a_directory || ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
      auto removed = files::remove_file_or_dir_now(target);
      if (!removed) return removed;
      fs::rename(path, target, ec);
    }
    if (ec == std::errc::no_such_file_or_directory && !fs::exists(fs::symlink_status(path))) {
      made = false;  // nothing of ours is left to remove
      return fail_text("Temporary file " + quoted(path) + " does not exist after creation");
    }
    if (ec) {
      return fail_text("Failed to rename " + quoted(path) + " to " + quoted(target) + ": " + Error::system(ec).to_string());
    }
    placed = true;
    return {};
  }

  const DownloadEntry entry;
  const std::optional<std::uint64_t> max_body_bytes;
  std::uint64_t received = 0;
  fs::path path;       // the temporary file, once made
  int fd = -1;
  bool made = false;    // this attempt created the file at `path`
  bool placed = false;  // renamed over the target
  files::Sha1 sha1;
};

struct Attempt {
  DownloadEntry entry;
  DownloadOutcome outcome;
};

asio::awaitable<Attempt> attempt(std::shared_ptr<http::Client> client, std::shared_ptr<const Options> options,
                                 DownloadEntry entry) {
  DownloadOutcome outcome = co_await do_download(*client, entry, *options);
  Attempt done;
  done.entry = std::move(entry);
  done.outcome = std::move(outcome);
  co_return done;
}

std::size_t lowered(std::size_t c, std::size_t least) {
  const std::size_t quarter = (c + 3) / 4;
  return std::max(c > quarter ? c - quarter : 0, least);
}

}  // namespace

std::string_view error_text(AdaptiveDownloadError e) {
  switch (e) {
    case AdaptiveDownloadError::ConnectionTimeout:
      return "Connection timed out";
  }
  return "Unknown download error";
}

std::string_view error_text(TimerError e) {
  switch (e) {
    case TimerError::Elapsed:
      return "deadline has elapsed";
  }
  return "Unknown timer error";
}

// ---- SlidingWindow ----

SlidingWindow::SlidingWindow(std::chrono::nanoseconds length, Clock clock)
    : length_(length), clock_(std::move(clock)) {}

std::pair<double, double> SlidingWindow::add_and_calculate(bool success, Millis duration_ms) {
  Record record;
  record.at = clock_();
  record.success = success;
  record.duration_ms = duration_ms;
  records_.push_back(record);
  ++count_;
  if (success) {
    ++successes_;
    success_sum_ += duration_ms;
  }
  const auto now = clock_();
  while (!records_.empty() && now - records_.front().at > length_) {
    const Record& oldest = records_.front();
    --count_;
    if (oldest.success) {
      --successes_;
      success_sum_ -= oldest.duration_ms;
    }
    records_.pop_front();
  }
  if (count_ == 0) return {1.0, 0.0};
  const double rate = static_cast<double>(successes_) / static_cast<double>(count_);
  const double mean = successes_ == 0 ? 0.0 : static_cast<double>(success_sum_) / static_cast<double>(successes_);
  return {rate, mean};
}

// ---- one file ----

bool is_timeout_error(const Error& error) {
  if (error.is_timeout()) return true;
  if (error.is(TimerError::Elapsed)) return true;
  if (error.kind() == ErrorKind::Http &&
      (error.client_code() == CURL_GOT_NOTHING || error.client_code() == CURL_PARTIAL_FILE)) {
    return true;
  }
  return error.detailed().find("connection closed before message completed") != std::string::npos;
}

asio::awaitable<Result<void>> download_file(http::Client& client, const DownloadEntry& entry, const Options& options) {
  // The body goes from the client's thread straight to the blocking pool in
  // pieces, each hashed and written there; the piece that ends it also
  // places the file. So a body of one piece (most files) costs a single job
  // for its file, its bytes and the move into place, and this coroutine
  // wakes once, when the file is in place or the attempt failed. A request
  // that fails before its first piece is whole leaves nothing on disk.
  // The lower of the call's limit and the file's own.
  std::optional<std::uint64_t> most = options.max_body_bytes;
  if (entry.max_bytes && (!most || *entry.max_bytes < *most)) most = entry.max_bytes;
  auto temp = std::make_shared<TempFile>(entry, most);
  http::Sink sink;
  sink.executor = options.blocking;
  sink.piece = WRITE_BATCH;
  sink.write = [temp](std::span<const unsigned char> piece) { return temp->write(piece); };
  sink.finish = [temp] { return temp->place(); };
  // Limited by the client: as a whole for small files, else by its stall limit.
  auto placed = co_await client.get_into(entry.url, std::move(sink), request_options(options));
  co_return placed;
}

asio::awaitable<DownloadOutcome> do_download(http::Client& client, const DownloadEntry& entry, const Options& options) {
  const auto start = options.clock();
  auto result = co_await download_file(client, entry, options);
  if (result) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options.clock() - start);
    co_return DownloadOutcome::success(static_cast<Millis>(std::max<std::int64_t>(elapsed.count(), 0)));
  }
  Error& error = result.error();
  if (options.request_timeout && utils::is_connect_error(error)) {
    LOG.debug("Server unreachable for {}: {}", entry.url, error.detailed());
    co_return DownloadOutcome::failure(std::move(error));
  }
  if (is_timeout_error(error) || utils::is_connect_error(error)) {
    LOG.debug("Timeout downloading {}", entry.url);
    co_return DownloadOutcome::timeout();
  }
  LOG.debug("Error downloading {}: {}", entry.url, error.detailed());
  co_return DownloadOutcome::failure(std::move(error));
}

// ---- the list ----

asio::awaitable<Result<void>> download_files(Options options, std::vector<DownloadEntry> entries,
                                             progress::ProgressSteps progress) {
  progress.set_length(entries.size());
  if (entries.empty()) co_return Result<void>();
  auto client = make_client(options);
  if (!client) co_return fail(std::move(client.error()));

  const auto settings = std::make_shared<const Options>(std::move(options));
  const std::size_t least = std::max<std::size_t>(settings->min_concurrency, 1);
  const std::size_t most = std::max(settings->max_concurrency, least);
  std::size_t concurrency = std::clamp(settings->initial_concurrency, least, most);
  const unsigned per_decision = std::max(settings->completions_per_decision, 1u);
  unsigned countdown = per_decision;
  unsigned timeouts_at_min = 0;
  SlidingWindow window(settings->window_length, settings->clock);

  // The bodies are hashed and written in a few lanes, strands over the
  // blocking pool: a lane takes the pieces of many files in turn on one
  // thread while they come faster than it writes, waking no other, and the
  // rest of the pool stays free for other work.
  std::vector<std::shared_ptr<const Options>> lanes;
  const std::size_t lane_count = std::clamp<std::size_t>(runtime::online_processors() - 1, 1, WRITE_LANES);
  for (std::size_t i = 0; i < lane_count; ++i) {
    auto lane = std::make_shared<Options>(*settings);
    lane->blocking = asio::make_strand(settings->blocking);
    lanes.push_back(std::move(lane));
  }
  std::size_t started = 0;

  std::vector<DownloadEntry>& pending = entries;  // taken from the end
  const std::size_t count = entries.size();
  std::size_t most_in_flight = 0;
  // The attempts only wait (their bodies are written on the blocking pool):
  // they share this call's strand.
  progress::TaskSet<Attempt> in_flight(co_await asio::this_coro::executor, progress::TaskPlace::OwnersStrand);
  for (;;) {
    while (in_flight.size() < concurrency && !pending.empty()) {
      in_flight.spawn(attempt(*client, lanes[started++ % lanes.size()], std::move(pending.back())));
      pending.pop_back();
    }
    most_in_flight = std::max(most_in_flight, in_flight.size());
    if (in_flight.empty()) {
      LOG.debug("Downloaded {} files, at most {} at once", count, most_in_flight);
      co_return Result<void>();
    }

    Attempt done = co_await in_flight.next();
    bool success = false;
    Millis duration = 0;
    switch (done.outcome.kind) {
      case DownloadOutcome::Kind::Success:
        progress.inc(1);
        success = true;
        duration = done.outcome.elapsed_ms;
        break;
      case DownloadOutcome::Kind::Timeout:
        pending.push_back(std::move(done.entry));
        break;
      case DownloadOutcome::Kind::Error:
        co_return fail(std::move(*done.outcome.error));
    }
    const auto [rate, mean] = window.add_and_calculate(success, duration);

    if (--countdown > 0) continue;
    countdown = per_decision;
    std::size_t next = concurrency;
    if (success) {
      if (rate > settings->grow_above_success_rate && mean < settings->grow_below_mean_ms) {
        next = std::min(concurrency + 1, most);
      }
    } else {
      if (concurrency == least) {
        ++timeouts_at_min;
        if (timeouts_at_min >= settings->timeouts_at_min_to_fail) {
          co_return fail(Error::module(AdaptiveDownloadError::ConnectionTimeout));
        }
        LOG.warn("Timeouts at min concurrency: {}", timeouts_at_min);
      }
      next = lowered(concurrency, least);
    }
    if (next != concurrency) {
      if (next == least) timeouts_at_min = 0;
      concurrency = next;
      LOG.debug("New concurrency: {}", concurrency);
    }
  }
}

}  // namespace shared::adaptive_download
