/*
 * Provokes transport and status failures against a local test server or a dead address, and checks
 * how the client's error describes them: its kind, code, flags and text. One table drives real
 * requests end to end, while another feeds curl codes straight to the classifier. The last tests
 * look at the server's side instead, where an abandoned request must leave no open connection.
 * Cancellable supports these by running a client call as a task that the test can cancel and then
 * wait for.
 */
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/curl_failure.hpp"
#include "http_fixture.hpp"
#include "utils/network.hpp"

namespace {

using namespace std::chrono_literals;
using shared::ErrorKind;
using shared::http::ClientOptions;
using shared::http::RequestOptions;
using test_support::Behaviour;
using test_support::Reply;
using test_support::TestServer;

class HttpFailures : public http_test::HttpTest {};

// Rows fill these fields by position, so a field added or moved here shifts the meaning of the
// rows below.
struct FailureCase {
  const char* name;
  // Sets up the server (or a dead address) and gives the address to fetch.
  std::function<std::string(TestServer&)> target;
  ClientOptions client;
  RequestOptions request;
  ErrorKind kind;
  bool connect;
  bool timeout;
  int curl_code;  // or the status, for HttpStatus
  bool offline;   // utils::is_connect_error
  // Compared only when the error carries an http_failure(), so the status rows can leave it at the
  // default.
  bool established = false;  // the connection was up when the request failed
};

TEST_F(HttpFailures, EachFailureModeMapsToItsClass) {
  // Kept alive for the whole table: the case below connects to it.
  test_support::UnresponsiveListener unresponsive;
  // Three rows share code 28 and differ only in flags: the connect time-out has connect true and
  // established false, the head limit has both true, and the overall time-out has connect false
  // and established true. Rows that use the server each register a path of their own, so one row's
  // behaviour cannot answer another's request.
  const FailureCase cases[] = {
      {"refused", [](TestServer&) { return test_support::refused_url("/x"); }, {}, {}, ErrorKind::Http, true, false, 7,
       true},
      {"connect time-out", [&](TestServer&) { return unresponsive.url("/x"); }, {.connect_timeout = 150ms}, {},
       ErrorKind::Http, true, true, 28, true},
      {"no head within the limit",
       [](TestServer& s) {
         s.on("/silent", Behaviour::DelayHead);
         return s.url("/silent");
       },
       {}, {.head_timeout = 150ms}, ErrorKind::Http, true, true, 28, true, true},
      {"closed without a reply",
       [](TestServer& s) {
         s.on("/close", Behaviour::CloseWithoutReply);
         return s.url("/close");
       },
       {}, {}, ErrorKind::Http, false, false, 52, false, true},
      {"body cut short",
       [](TestServer& s) {
         s.on("/cut", Behaviour::CloseMidBody);
         return s.url("/cut");
       },
       {}, {}, ErrorKind::Http, false, false, 18, false, true},
      {"reset during the body",
       [](TestServer& s) {
         s.on("/reset", Behaviour::ResetMidBody);
         return s.url("/reset");
       },
       {}, {}, ErrorKind::Http, false, false, 56, false, true},
      {"overall time-out after the head",
       [](TestServer& s) {
         s.on("/stall", Behaviour::StallAfterHeaders);
         return s.url("/stall");
       },
       {}, {.timeout = 150ms}, ErrorKind::Http, false, true, 28, false, true},
      {"status 404",
       [](TestServer& s) {
         s.on_status("/404", 404, "missing");
         return s.url("/404");
       },
       {}, {}, ErrorKind::HttpStatus, false, false, 404, false},
      {"status 500",
       [](TestServer& s) {
         s.on_status("/500", 500);
         return s.url("/500");
       },
       {}, {}, ErrorKind::HttpStatus, false, false, 500, false},
      {"status 523",
       [](TestServer& s) {
         s.on_status("/523", 523);
         return s.url("/523");
       },
       {}, {}, ErrorKind::HttpStatus, false, false, 523, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before the request, because this call is what registers the path's behaviour.
    const std::string url = c.target(server);
    auto client = make_client(c.client);
    auto result = run(client->get_text(url, c.request));
    // An assertion rather than an expectation, since error() below needs a failed result; it ends
    // the test, so later rows do not run.
    ASSERT_FALSE(result.has_value());
    const auto& e = result.error();
    EXPECT_EQ(e.kind(), c.kind) << e.detailed();
    EXPECT_EQ(e.is_connect_failure(), c.connect) << e.detailed();
    EXPECT_EQ(e.is_timeout(), c.timeout) << e.detailed();
    if (c.kind == ErrorKind::HttpStatus) {
      EXPECT_EQ(e.http_status(), c.curl_code);
    } else {
      EXPECT_EQ(e.client_code(), c.curl_code) << e.detailed();
      EXPECT_NE(e.cause_text().find(url), std::string::npos) << e.detailed();
    }
    EXPECT_EQ(e.url(), url);
    // Not the same as the connect flag: status 523 counts as offline although is_connect_failure()
    // is false for it, while 404 and 500 count as neither.
    EXPECT_EQ(shared::utils::is_connect_error(e), c.offline);
    if (auto failure = e.http_failure()) {
      EXPECT_EQ(failure->established, c.established) << e.detailed();
    }
    if (c.timeout) {
      // libcurl's own words ("Timeout was reached", "Connection timeout after ...")
      // or the head limit's ("timed out").
      std::string text = e.detailed();
      // The parameter is unsigned char because std::tolower is undefined for negative values,
      // which a plain char may hold.
      std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_TRUE(text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos) << text;
    }
  }
}

TEST_F(HttpFailures, ClassificationOfCurlCodes) {
  struct Row {
    int code;
    bool connected;
    bool connect;
    bool timeout;
  };
  // Neither input decides alone. Code 56 is a connect failure when not connected but not once
  // connected, and 28 keeps its timeout flag either way while connect changes. Code 3 is no
  // connect failure even without a connection.
  const Row rows[] = {
      {6, false, true, false},  {7, false, true, false},   {35, false, true, false}, {60, false, true, false},
      {28, false, true, true},  {28, true, false, true},   {56, false, true, false}, {56, true, false, false},
      {18, true, false, false}, {52, true, false, false},  {3, false, false, false}, {23, true, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    SCOPED_TRACE(r.connected);
    auto f = shared::http::classify_curl_failure(r.code, r.connected);
    EXPECT_EQ(f.connect, r.connect);
    EXPECT_EQ(f.timeout, r.timeout);
    EXPECT_EQ(f.established, r.connected);
  }
}

TEST_F(HttpFailures, ErrorsNameTheAddressButNoBodyOrHeaderValue) {
  const std::string url = test_support::refused_url("/token");
  auto client = make_client();
  auto result = run(client->post_json(url, R"({"secret":"b0dy-s3cret"})",
                                      {.headers = {{"Authorization", "Bearer h3ader-s3cret"}}}));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().detailed();
  EXPECT_NE(text.find(url), std::string::npos) << text;
  // Both the body value and the header value end in this text, so one search covers the two.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// Runs `task` on a strand with a cancellation slot; `cancel()` emits a
// terminal cancellation on that strand; `outcome()` gives how the task ended.
class Cancellable {
 public:
  template <class T>
  Cancellable(shared::runtime::Runtime& runtime, asio::awaitable<T> task)
      : strand_(asio::make_strand(runtime.executor())) {
    // Takes the task's result, if there is one, and drops it: only the exception pointer is kept,
    // null after a normal end. The handler holds `this`, so the object must stay in place until
    // the task has finished.
    auto done = [this](std::exception_ptr e, auto&&...) { promise_.set_value(e); };
    asio::co_spawn(strand_, std::move(task), asio::bind_cancellation_slot(signal_.slot(), done));
  }
  void cancel() {
    // A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on
    // rather than from the test's thread.
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }
  // The error code the task ended with (none when it ended normally).
  std::optional<std::error_code> outcome() {
    // Blocks until the task has ended. A promise hands out its future once, so outcome() can be
    // called only once per object.
    auto e = promise_.get_future().get();
    if (!e) return std::nullopt;
    try {
      // Rethrowing is how the stored exception's type is reached; one that is not a system_error
      // leaves outcome() as it is.
      std::rethrow_exception(e);
    } catch (const asio::system_error& s) {
      return s.code();
    }
    return std::nullopt;
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::promise<std::exception_ptr> promise_;
};

TEST_F(HttpFailures, CancellingTheAwaitingTaskClosesTheConnection) {
  server.on("/stall", Behaviour::StallAfterHeaders);
  auto client = make_client();
  Cancellable task(runtime, client->get_text(server.url("/stall")));
  // Makes sure the request has reached the server, so that the cancellation meets a transfer in
  // progress and not one yet to start.
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.requests == 1; }));
  task.cancel();
  EXPECT_EQ(task.outcome(), asio::error::operation_aborted);
  // The client is still alive here, so the closing comes from the cancelled request and not from
  // the client's destruction. It is waited for because the server notices it in its own time.
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
}

TEST_F(HttpFailures, ExpiredHeadLimitClosesTheConnection) {
  server.on("/silent", Behaviour::DelayHead);
  auto client = make_client();
  auto result = run(client->get_text(server.url("/silent"), {.head_timeout = 50ms}));
  ASSERT_FALSE(result.has_value());
  // As with cancellation, the client outlives this check, so the expired limit itself must have
  // dropped the connection.
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
}

}  // namespace
