// The limits a request can carry: what the head limit counts from, the stall
// limit of large downloads (a pause or a trickle, not counting time the
// consumer is behind) and the whole-request limit of small requests that
// counts the server as unreachable.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "http/client.hpp"
#include "http_fixture.hpp"
#include "utils/network.hpp"

namespace {

using namespace std::chrono_literals;
using shared::http::Bytes;
using shared::http::RequestOptions;
using test_support::Behaviour;
using test_support::Reply;

class HttpLimits : public http_test::HttpTest {
 protected:
  // The whole body of a stream, or its failure.
  shared::Result<std::string> read_stream(const std::string& url, RequestOptions options,
                                          std::chrono::milliseconds consumer_delay = {}) {
    auto task = [&]() -> asio::awaitable<shared::Result<std::string>> {
      auto stream = co_await client->get_stream(url, options);
      if (!stream) co_return shared::fail(std::move(stream.error()));
      std::string body;
      for (;;) {
        auto chunk = co_await stream->next();
        if (!chunk) co_return shared::fail(std::move(chunk.error()));
        if (!*chunk) break;
        body.append((*chunk)->begin(), (*chunk)->end());
        if (consumer_delay.count() > 0 && body.size() == (*chunk)->size()) {
          asio::steady_timer timer(co_await asio::this_coro::executor, consumer_delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      co_return body;
    };
    return run(task());
  }

  std::shared_ptr<shared::http::Client> client = make_client({.stream_buffer_limit = 4096});
};

// The final head is due within the head limit of the request's start: interim
// heads (1xx) do not put it off, so a server that keeps sending them cannot
// hold a request. Each redirect followed starts the limit again.
TEST_F(HttpLimits, TheHeadIsDueWithinTheLimitFromTheRequestOrItsLastRedirect) {
  // A "102 Processing" every 100 ms, forty of them (four seconds), then the reply.
  server.on("/processing", Reply::bytes("processed").with(Behaviour::Interim, 100ms, 40));
  // Three of them, then the reply: well within the limit below.
  server.on("/brief", Reply::bytes("processed").with(Behaviour::Interim, 100ms, 3));
  // Two hops whose heads each come within the limit, though not both together.
  server.on("/first-hop", Reply::redirect("/second-hop").with(Behaviour::DelayHead, 1200ms));
  server.on("/second-hop", Reply::bytes("arrived").with(Behaviour::DelayHead, 1200ms));
  struct Case {
    const char* path;
    std::chrono::milliseconds head_limit;
    const char* body;  // null: ends by the head limit
  };
  const Case cases[] = {
      {"/processing", 300ms, nullptr},
      {"/brief", 2s, "processed"},
      {"/first-hop", 2s, "arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RequestOptions options{.head_timeout = c.head_limit, .stall_timeout = 4s};
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "stream" : "buffered");
      auto result = stream ? read_stream(server.url(c.path), options) : run(client->get_text(server.url(c.path), options));
      if (c.body) {
        EXPECT_EQ(result, c.body);
        continue;
      }
      ASSERT_FALSE(result.has_value()) << "the reply came after " << *result;
      EXPECT_TRUE(result.error().is_timeout()) << result.error().detailed();
      EXPECT_NE(result.error().detailed().find("waiting for the response head"), std::string::npos)
          << result.error().detailed();
      // Its connection is closed (the rows that end so come first: a reply
      // that came leaves its connection open for the next request).
      EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
    }
  }
}

TEST_F(HttpLimits, APauseInTheDataEndsARequestThatHasAStallLimit) {
  // The stall outlasts the limit many times over, but ends: without a limit
  // the request would succeed.
  server.on("/stalled", Reply::misbehave(Behaviour::StallMidBody, 3s));
  server.on("/silent-body", Reply::misbehave(Behaviour::StallAfterHeaders, 3s));
  for (const char* path : {"/stalled", "/silent-body"}) {
    SCOPED_TRACE(path);
    auto streamed = read_stream(server.url(path), {.stall_timeout = 200ms});
    ASSERT_FALSE(streamed.has_value());
    const auto& e = streamed.error();
    EXPECT_TRUE(e.is_timeout()) << e.detailed();
    EXPECT_FALSE(e.is_connect_failure()) << e.detailed();
    EXPECT_EQ(e.client_code(), 28);
    EXPECT_NE(e.detailed().find("timed out"), std::string::npos) << e.detailed();

    auto buffered = run(client->get_text(server.url(path), {.stall_timeout = 200ms}));
    ASSERT_FALSE(buffered.has_value());
    EXPECT_TRUE(buffered.error().is_timeout()) << buffered.error().detailed();
  }
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
}

// The stall limit asks for STALL_MIN_BYTES within each stretch of its
// length: a body that comes steadily above that completes however long it
// takes in all; one that trickles a byte at a time is a stall, although no
// pause comes near the limit.
TEST_F(HttpLimits, ATrickleIsAStallAndASteadyBodyIsNot) {
  static_assert(shared::http::STALL_MIN_BYTES == 1024);
  // Fifteen pieces of 2 KiB 100 ms apart: a second and a half in all.
  const std::string steady(15 * 2048, 's');
  server.on("/steady", Reply::bytes(steady).with(Behaviour::Trickle, 100ms, 2048));
  // A byte every 100 ms: ten bytes a second, for six seconds.
  server.on("/trickle", Reply::bytes(std::string(60, 't')).with(Behaviour::Trickle, 100ms, 1));
  const RequestOptions limited{.stall_timeout = 1s};
  EXPECT_EQ(read_stream(server.url("/steady"), limited), steady);
  EXPECT_EQ(run(client->get_text(server.url("/steady"), limited)), steady);

  auto streamed = read_stream(server.url("/trickle"), limited);
  ASSERT_FALSE(streamed.has_value()) << "the whole trickle came";
  EXPECT_TRUE(streamed.error().is_timeout()) << streamed.error().detailed();
  EXPECT_FALSE(streamed.error().is_connect_failure()) << streamed.error().detailed();
  EXPECT_EQ(streamed.error().client_code(), 28);
  auto buffered = run(client->get_text(server.url("/trickle"), limited));
  ASSERT_FALSE(buffered.has_value()) << "the whole trickle came";
  EXPECT_TRUE(buffered.error().is_timeout()) << buffered.error().detailed();
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
}

// The stall limit is about the body: a head that comes later than it is the
// head limit's business (none here, so it is waited for), and the body's
// bytes are counted from the end of the head.
TEST_F(HttpLimits, TheStallLimitStartsWithTheBody) {
  server.on("/late-head", Reply::bytes("late but whole").with(Behaviour::DelayHead, 1s));
  const RequestOptions stall_only{.stall_timeout = 200ms};
  EXPECT_EQ(read_stream(server.url("/late-head"), stall_only), "late but whole");
  EXPECT_EQ(run(client->get_text(server.url("/late-head"), stall_only)), "late but whole");

  // With a head limit too, the head limit ends a head that is later still.
  auto ended = read_stream(server.url("/late-head"), {.head_timeout = 300ms, .stall_timeout = 200ms});
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().is_timeout()) << ended.error().detailed();
  EXPECT_NE(ended.error().detailed().find("waiting for the response head"), std::string::npos)
      << ended.error().detailed();

  // A large download's limits still put an end to a server that never answers.
  server.on("/silent", Reply::bytes("never").with(Behaviour::DelayHead));
  shared::http::RequestLimits limits;
  limits.stall = 300ms;
  auto silent = run(client->get_text(server.url("/silent"), limits.large()));
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().is_timeout()) << silent.error().detailed();
}

TEST_F(HttpLimits, AConsumerThatIsBehindIsNoStall) {
  // The body fills the stream's buffer at once; the consumer then takes
  // longer than the limit before reading on. The transfer was paused for it,
  // which is not a pause of the server.
  const std::string body(256 * 1024, 'b');
  server.on_get("/big", Reply::bytes(body));
  EXPECT_EQ(read_stream(server.url("/big"), {.stall_timeout = 150ms}, 600ms), body);
}

TEST_F(HttpLimits, AWholeRequestLimitCanCountTheServerAsUnreachable) {
  server.on("/stall", Reply::misbehave(Behaviour::StallAfterHeaders, 3s));
  struct Case {
    const char* name;
    RequestOptions options;
    bool connect;
  };
  const Case cases[] = {
      {"time-out only", {.timeout = 150ms}, false},
      {"small request: unreachable", {.timeout = 150ms, .timeout_is_connect_failure = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(client->get_text(server.url("/stall"), c.options));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_timeout()) << result.error().detailed();
    EXPECT_EQ(result.error().is_connect_failure(), c.connect) << result.error().detailed();
    EXPECT_EQ(shared::utils::is_connect_error(result.error()), c.connect);
  }
  // A server that answers in time is not affected.
  server.on_get("/quick", "quick");
  EXPECT_EQ(run(client->get_text(server.url("/quick"), {.timeout = 5s, .timeout_is_connect_failure = true})), "quick");
}

}  // namespace
