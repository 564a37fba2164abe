// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>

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

}  // namespace
