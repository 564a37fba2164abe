// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "http/client.hpp"
#include "http_fixture.hpp"

namespace http_stream_test {

using namespace std::chrono_literals;
using shared::Result;
using shared::http::Client;

struct Drained {
  std::string body;
  std::size_t chunks = 0;
  std::vector<std::size_t> sizes;  // of each chunk
  std::optional<shared::Error> error;  // the failure that ended the body, if any
  std::size_t peak = 0;
};

// Reads a stream to its end, waiting `pause_per_chunk` after each chunk and
// asking for chunks of `at_least` bytes.
asio::awaitable<Result<Drained>> drain(std::shared_ptr<Client> client, std::string url,
                                       std::chrono::milliseconds pause_per_chunk = 0ms, std::size_t at_least = 1) {
  auto stream = co_await client->get_stream(url);
  if (!stream) co_return shared::fail(stream.error());
  Drained out;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto chunk = co_await stream->next(at_least);
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    out.body.append((*chunk)->begin(), (*chunk)->end());
    ++out.chunks;
    out.sizes.push_back((*chunk)->size());
    if (pause_per_chunk.count() > 0) {
      timer.expires_after(pause_per_chunk);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  out.peak = stream->peak_buffered_bytes();
  co_return out;
}

}  // namespace http_stream_test

namespace {

using namespace std::chrono_literals;
using http_stream_test::drain;
using shared::Result;
using shared::http::Bytes;
using shared::http::Client;
using shared::http::Stream;
using test_support::Behaviour;
using test_support::Reply;

class HttpStream : public http_test::HttpTest {};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(HttpStream, GivesTheBodyInChunksWithHeadFirst) {
  const std::string body = pattern(300'000);
  server.on_get("/plain", Reply::bytes(body));
  server.on_get("/chunked", Reply::chunked(body, 4096));
  server.on_get("/gz", Reply::gzip(body));
  auto client = make_client();

  for (const char* path : {"/plain", "/chunked", "/gz"}) {
    SCOPED_TRACE(path);
    auto drained = run(drain(client, server.url(path)));
    ASSERT_TRUE(drained.has_value()) << drained.error().detailed();
    EXPECT_FALSE(drained->error.has_value());
    EXPECT_EQ(drained->body, body);
    EXPECT_GT(drained->chunks, 1u);
  }

  auto head = [&]() -> asio::awaitable<Result<Stream>> { co_return co_await client->get_stream(server.url("/plain")); };
  auto stream = run(head());
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->content_length(), body.size());
  EXPECT_EQ(stream->header("Content-Type"), "application/octet-stream");
}

TEST_F(HttpStream, AWaitForAtLeastGathersTheBodyIntoPiecesOfThatSize) {
  const std::string body = pattern(300'000);
  server.on_get("/plain", Reply::bytes(body));
  server.on_get("/chunked", Reply::chunked(body, 4096));
  server.on_get("/gz", Reply::gzip(body));
  server.on("/cut", Reply::bytes(body).with(Behaviour::CloseMidBody, {}, 1200));
  constexpr std::size_t piece = 64 << 10;
  struct Case {
    const char* path;
    std::size_t buffer_limit;
    std::size_t expected_piece;  // at least, every chunk but the last
    std::size_t expected_body;
  };
  const Case cases[] = {
      {"/plain", 1 << 20, piece, body.size()},
      {"/chunked", 1 << 20, piece, body.size()},
      {"/gz", 1 << 20, piece, body.size()},
      // A buffer smaller than the piece: the wait ends when the buffer is full.
      {"/chunked", 16 << 10, 16 << 10, body.size()},
      // The bytes before a failure come first, then the failure.
      {"/cut", 1 << 20, piece, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with a buffer of " + std::to_string(c.buffer_limit));
    auto client = make_client({.stream_buffer_limit = c.buffer_limit});
    auto drained = run(drain(client, server.url(c.path), 0ms, piece));
    ASSERT_TRUE(drained.has_value()) << drained.error().detailed();
    EXPECT_EQ(drained->body, body.substr(0, c.expected_body));
    ASSERT_FALSE(drained->sizes.empty());
    for (std::size_t i = 0; i + 1 < drained->sizes.size(); ++i) EXPECT_GE(drained->sizes[i], c.expected_piece) << i;
    // Chunks that arrive while the consumer waits are filled up to the size asked for.
    EXPECT_LE(drained->sizes.size(), c.expected_body / c.expected_piece + 2);
    EXPECT_EQ(drained->error.has_value(), c.expected_body != body.size());
  }
}

TEST_F(HttpStream, MemoryStaysBoundedWhileTheConsumerIsBehind) {
  const std::string body = pattern(4 << 20);
  server.on_get("/big", Reply::bytes(body));
  constexpr std::size_t limit = 64 << 10;
  auto client = make_client({.stream_buffer_limit = limit});
  // The consumer takes one chunk per millisecond, far slower than loopback delivers them.
  auto drained = run(drain(client, server.url("/big"), 1ms));
  ASSERT_TRUE(drained.has_value()) << drained.error().detailed();
  EXPECT_EQ(drained->body.size(), body.size());
  EXPECT_TRUE(drained->body == body);
  // One write of libcurl (at most 16 KiB) may land on top of a nearly full buffer.
  EXPECT_LE(drained->peak, limit + (16 << 10));
  EXPECT_GE(drained->peak, limit / 2);
}

TEST_F(HttpStream, FailuresArriveAfterTheBytesBeforeThem) {
  server.on("/cut", Reply::bytes(std::string(5000, 'a')).with(Behaviour::CloseMidBody, {}, 1200));
  server.on_status("/missing", 404, "nope");
  auto client = make_client();

  auto cut = run(drain(client, server.url("/cut")));
  ASSERT_TRUE(cut.has_value()) << cut.error().detailed();
  EXPECT_EQ(cut->body, std::string(1200, 'a'));
  ASSERT_TRUE(cut->error.has_value());
  EXPECT_EQ(cut->error->client_code(), 18);
  EXPECT_FALSE(cut->error->is_connect_failure());

  auto missing = run(drain(client, server.url("/missing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().http_status(), 404);
  EXPECT_EQ(missing.error().url(), server.url("/missing"));
}

TEST_F(HttpStream, AChunkWaitLosingARaceToATimerAbandonsTheTransfer) {
  // 100 bytes, then nothing until the server stops.
  server.on("/stall", Reply::bytes(std::string(1000, 'b')).with(Behaviour::StallMidBody, {}, 100));
  auto client = make_client();
  auto race = [&]() -> asio::awaitable<Result<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto stream = co_await client->get_stream(server.url("/stall"));
    if (!stream) co_return shared::fail(stream.error());
    auto first = co_await stream->next();
    if (!first || !*first) co_return shared::fail_text("no first chunk");
    asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
    auto winner = co_await (stream->next() || limit.async_wait(asio::use_awaitable));
    co_return winner.index() == 1 ? "timer" : "chunk";
  };
  EXPECT_EQ(run(race()), "timer");
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
}

TEST_F(HttpStream, DroppingAStreamEarlyClosesItsConnection) {
  server.on("/stall", Behaviour::StallAfterHeaders);
  auto client = make_client();
  auto open = [&]() -> asio::awaitable<int> {
    auto stream = co_await client->get_stream(server.url("/stall"));
    co_return stream ? stream->status() : 0;
  };
  EXPECT_EQ(run(open()), 200);
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
}

// What a sink was given, and where: shared with the sink's calls, which may
// outlive the request's coroutine.
struct SinkLog {
  std::mutex mutex;
  std::vector<std::string> calls;      // "write <size>" and "finish", in order
  std::string body;
  std::set<std::thread::id> threads;   // of every call
  std::atomic<int> inside = 0;         // calls running now
  bool overlapped = false;             // two calls ran at once
  std::size_t fail_at_write = 0;       // this write (counting from 1) fails; 0: none
  bool fail_finish = false;
  std::promise<void> first_write;      // kept by the first write
  bool first_written = false;

  shared::http::Sink sink(asio::any_io_executor executor, std::size_t piece, std::shared_ptr<SinkLog> self) {
    shared::http::Sink s;
    s.executor = std::move(executor);
    s.piece = piece;
    s.write = [self](std::span<const unsigned char> bytes) -> Result<void> {
      return self->record("write " + std::to_string(bytes.size()), bytes);
    };
    s.finish = [self]() -> Result<void> { return self->record("finish", {}); };
    return s;
  }

  Result<void> record(std::string call, std::span<const unsigned char> bytes) {
    if (inside++ > 0) overlapped = true;
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    const bool finish = call == "finish";
    calls.push_back(std::move(call));
    body.append(bytes.begin(), bytes.end());
    --inside;
    const std::size_t writes = std::ranges::count_if(calls, [](const std::string& c) { return c != "finish"; });
    if (!finish && !first_written) {
      first_written = true;
      first_write.set_value();
    }
    if (!finish && writes == fail_at_write) return shared::fail_text("disk full");
    if (finish && fail_finish) return shared::fail_text("digest differs");
    return {};
  }
};

class HttpSink : public http_test::HttpTest {
 protected:
  std::thread::id blocking_thread() {
    auto id = [] { return std::this_thread::get_id(); };
    auto job = [&]() -> asio::awaitable<std::thread::id> {
      co_return co_await shared::runtime::run_blocking(runtime.blocking_executor(), id);
    };
    return run(job());
  }
  Result<void> get_into(const std::shared_ptr<Client>& client, const std::string& path,
                        const std::shared_ptr<SinkLog>& log, std::size_t piece,
                        shared::http::RequestOptions options = {}) {
    return run(client->get_into(server.url(path), log->sink(runtime.blocking_executor(), piece, log), options));
  }
};

// The body reaches the sink whole and in order, in pieces of the size asked
// for (the last one shorter), one call at a time on the sink's executor (the
// runtime's one blocking thread here); `finish` comes once, after the last
// piece, and only then does the request's coroutine go on.
TEST_F(HttpSink, TakesTheBodyInPiecesOnItsExecutor) {
  const std::string body = pattern(300'000);
  server.on_get("/plain", Reply::bytes(body));
  server.on_get("/chunked", Reply::chunked(body, 4096));
  server.on_get("/gz", Reply::gzip(body));
  server.on_get("/empty", Reply::bytes(""));
  constexpr std::size_t piece = 64 << 10;
  auto client = make_client();
  const auto pool = blocking_thread();
  for (const char* path : {"/plain", "/chunked", "/gz", "/empty"}) {
    SCOPED_TRACE(path);
    const std::string expected = std::string_view(path) == "/empty" ? "" : body;
    auto log = std::make_shared<SinkLog>();
    auto done = get_into(client, path, log, piece);
    ASSERT_TRUE(done.has_value()) << done.error().detailed();
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->body == expected);
    ASSERT_FALSE(log->calls.empty());
    EXPECT_EQ(log->calls.back(), "finish");
    EXPECT_EQ(std::ranges::count(log->calls, "finish"), 1);
    std::vector<std::string> writes(log->calls.begin(), log->calls.end() - 1);
    EXPECT_EQ(writes.size(), (expected.size() + piece - 1) / piece);
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], "write " + std::to_string(piece)) << i;
    EXPECT_EQ(log->threads, std::set<std::thread::id>{pool});
    EXPECT_FALSE(log->overlapped);
  }
}

// A failure of the sink ends the request with it at once and closes its
// connection; a failure of the transfer (a cut body, an error status, a
// stall) ends it without `finish`.
TEST_F(HttpSink, FailuresEndTheRequestWithoutFinish) {
  server.on_get("/big", Reply::bytes(pattern(4 << 20)));
  server.on_get("/small", Reply::bytes("small"));
  server.on("/cut", Reply::bytes(std::string(300'000, 'a')).with(Behaviour::CloseMidBody, {}, 200'000));
  server.on_status("/missing", 404, "nope");
  server.on("/stall", Reply::bytes(std::string(300'000, 'b')).with(Behaviour::StallMidBody, {}, 100'000));
  struct Case {
    const char* path;
    std::size_t fail_at_write;
    bool fail_finish;
    std::string error;  // in the failure's text
  };
  const Case cases[] = {
      {"/big", 2, false, "disk full"},
      {"/small", 0, true, "digest differs"},
      {"/cut", 0, false, "transfer closed"},
      {"/missing", 0, false, "404"},
      {"/stall", 0, false, "fewer than 1024 bytes in 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = make_client({.stream_buffer_limit = 256 << 10});
    auto log = std::make_shared<SinkLog>();
    log->fail_at_write = c.fail_at_write;
    log->fail_finish = c.fail_finish;
    shared::http::RequestOptions options;
    options.stall_timeout = 300ms;
    auto done = get_into(client, c.path, log, 64 << 10, options);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().detailed().find(c.error), std::string::npos) << done.error().detailed();
    std::lock_guard lock(log->mutex);
    if (c.fail_at_write > 0) {
      EXPECT_EQ(log->calls.size(), c.fail_at_write) << "a piece after the failed one";
    }
    EXPECT_EQ(std::ranges::count(log->calls, "finish"), c.fail_finish ? 1 : 0);
    if (std::string_view(c.path) == "/missing") {
      EXPECT_TRUE(log->calls.empty());
    }
    if (c.fail_at_write > 0) {
      // The rest of the body is not read: its connection closes while the client lives on.
      EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
      auto again = std::make_shared<SinkLog>();
      EXPECT_TRUE(get_into(client, "/small", again, 64 << 10).has_value()) << "the client is still of use";
    }
  }
}

// A cancelled wait ends the request: its connection closes, and the sink is
// called no more (no `finish`), though it outlives the coroutine.
TEST_F(HttpSink, ACancelledRequestStopsItsSink) {
  server.on("/stall", Reply::bytes(std::string(1 << 20, 's')).with(Behaviour::StallMidBody, {}, 300 << 10));
  auto client = make_client();
  auto log = std::make_shared<SinkLog>();
  auto written = log->first_write.get_future();
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal signal;
  std::promise<bool> ended;
  auto request = client->get_into(server.url("/stall"), log->sink(runtime.blocking_executor(), 64 << 10, log));
  auto on_end = [&ended](std::exception_ptr e, Result<void>) { ended.set_value(e != nullptr); };
  asio::co_spawn(strand, std::move(request), asio::bind_cancellation_slot(signal.slot(), on_end));
  written.wait();  // the body is flowing
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(ended.get_future().get()) << "the cancelled request did not end with operation_aborted";
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
  // Anything the sink still gets comes from a job that was running: let the pool go round once.
  blocking_thread();
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(std::ranges::count(log->calls, "finish"), 0);
  EXPECT_LE(log->body.size(), std::size_t{300 << 10});
}

}  // namespace
