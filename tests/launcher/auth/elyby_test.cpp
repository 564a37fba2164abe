// The Ely.by back-end against a fake account server, with a test browser
// sending the redirects to the loopback listener.
// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/elyby/elyby.hpp"

#include <gtest/gtest.h>

#include <future>

#include "auth/elyby/loopback_http.hpp"
#include "elyby_fixture.hpp"
#include "support/restricted_thread.hpp"

namespace {

using namespace std::chrono_literals;
using elyby_test::body_of;
using elyby_test::browse;
using elyby_test::BrowserConnection;
using elyby_test::ElyByLogin;
using elyby_test::kBearer;
using elyby_test::kInfoPath;
using elyby_test::kTokenPath;
using elyby_test::Published;
using elyby_test::status_line;
using launcher::auth::AuthResultData;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using launcher::auth::elyby::AuthError;
using test_support::RecordedRequest;
using test_support::Reply;

// The redirect as the service would send it. `code` goes in as it is, so a caller must encode
// special characters itself.
std::string good_redirect(const Published& p, const std::string& code = "good") {
  return "/?code=" + code + "&state=" + p.state;
}

// The body the token request must have, field by field and in this order. The fixture's client ID
// "client id+1" becomes "client+id%2B1", since a form writes a blank as "+", and the secret
// "se&cret" becomes "se%26cret". `encoded_code` must already be in that encoding. The port has to
// be that of the published address, because the service compares both redirect addresses.
std::string token_form(const Published& p, const std::string& encoded_code) {
  return "client_id=client+id%2B1&client_secret=se%26cret&redirect_uri=http%3A%2F%2Flocalhost%3A" +
         std::to_string(p.port) + "%2F&grant_type=authorization_code&code=" + encoded_code;
}

TEST_F(ElyByLogin, RightCodeAndStateSignInAndSendTheBrowserToTheSuccessPage) {
  fake.on(kTokenPath, Reply::json(kBearer));
  const Published p = start();
  ASSERT_NE(p.port, 0);
  // In the address a blank is written "%20", unlike the "+" of the token form, so the same client
  // ID appears in two encodings in this test.
  EXPECT_EQ(p.url, fake.base_url() + "/oauth2/v1?client_id=client%20id%2B1&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                       std::to_string(p.port) +
                       "%2F&response_type=code&scope=account_info%20minecraft_server_session&prompt=select_account"
                       "&state=" + p.state);
  EXPECT_EQ(p.state.size(), 32u);
  EXPECT_EQ(opener->opened(), std::vector<std::string>{p.url});

  // Other pairs around the code are skipped; "%2B" is a plus sign, a bare "+" a blank.
  const std::string answer = browse(p.port, "/?scope=x&code=a%2Bb+c&state=" + p.state + "&session_state=z");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 302 Found");
  // The line ends on both sides of the header make sure that the whole value is compared and not
  // just its beginning.
  EXPECT_NE(answer.find("\r\nLocation: " + fake.base_url() + "/oauth2/code/success?appName=Brelvix%20Launcher\r\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;

  auto step = result();
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  // Only the access token is expected, although the reply in `kBearer` also carries a refresh
  // token. This fits `refresh`, which asks for a new login instead of using one.
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("ely-token", std::nullopt))));
  auto tokens = fake.requests_to(kTokenPath);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  // The code makes a full round: "a%2Bb+c" in the redirect is decoded to "a+b c" and encoded again
  // for the form as "a%2Bb+c". Skipping the decoding would give "a%252Bb%2Bc".
  EXPECT_EQ(tokens[0].body, token_form(p, "a%2Bb+c"));
  EXPECT_EQ(tokens[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");

  // The listener is gone with the login.
  EXPECT_EQ(browse(p.port, "/"), "<refused>");
}

TEST_F(ElyByLogin, RedirectsThatDoNotEndTheLoginAreAnsweredAndTheWaitGoesOn) {
  fake.on(kTokenPath, [](const RecordedRequest& r) {
    // This pair of status 400 and "invalid_request" is what counts as a refused code, after which
    // the login waits on. The next test shows that a 400 with "invalid_grant" ends it.
    if (r.body.ends_with("code=refused")) return Reply::status_code(400, R"({"error":"invalid_request","error_message":"x"})");
    return Reply::json(kBearer);
  });
  const Published p = start();
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string status;
    std::string body;
  };
  // Each request must leave the login waiting, so all of them can be sent to one login in turn.
  // "two states" repeats the right value and is still turned away: a doubled state is not accepted
  // even when both agree. Path and method are checked before the query, so a good code on "/x" or
  // by POST gets 404.
  const std::vector<Case> cases = {
      {"no query", "GET", "/", "HTTP/1.1 400 Bad Request", "Invalid code"},
      {"wrong state", "GET", "/?code=good&state=other", "HTTP/1.1 400 Bad Request", "Invalid code"},
      {"missing state", "GET", "/?code=good", "HTTP/1.1 400 Bad Request", "Invalid code"},
      {"two states", "GET", "/?code=good&state=" + p.state + "&state=" + p.state, "HTTP/1.1 400 Bad Request",
       "Invalid code"},
      {"refused code", "GET", good_redirect(p, "refused"), "HTTP/1.1 400 Bad Request", "Invalid code"},
      {"icon", "GET", "/favicon.ico", "HTTP/1.1 404 Not Found", "Not found"},
      {"other path with a code", "GET", "/x" + good_redirect(p), "HTTP/1.1 404 Not Found", "Not found"},
      {"other method", "POST", good_redirect(p), "HTTP/1.1 404 Not Found", "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = browse(p.port, c.target, c.method);
    EXPECT_EQ(status_line(answer), c.status) << answer;
    EXPECT_EQ(body_of(answer), c.body);
  }
  {
    SCOPED_TRACE("malformed request");
    BrowserConnection connection(p.port);
    connection.send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(status_line(connection.read_all()), "HTTP/1.1 400 Bad Request");
  }
  {
    SCOPED_TRACE("closed before a request");
    // Sends nothing and is closed by its destructor at the end of the block, so the listener meets
    // an end of stream where it expects a request.
    BrowserConnection probe(p.port);
    ASSERT_TRUE(probe.connected());
  }
  // Only the redirect with the right state reached the token endpoint.
  ASSERT_EQ(fake.requests_to(kTokenPath).size(), 1u);
  // The refused code did reach the service, so its body is known. The wrong, missing and doubled
  // states were stopped before any token request.
  EXPECT_EQ(fake.requests_to(kTokenPath)[0].body, token_form(p, "refused"));

  // The same link still works.
  EXPECT_EQ(status_line(browse(p.port, good_redirect(p))), "HTTP/1.1 302 Found");
  auto step = result();
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("ely-token", std::nullopt))));
}

TEST_F(ElyByLogin, RedirectsAndTokenRepliesThatEndTheLogin) {
  // An empty `token_reply` means that the redirect itself ends the login, an empty `browser` that
  // the connection closes without an answer, and an empty `error` that the text is not compared.
  struct Case {
    const char* name;
    std::string token_reply;  // empty: no token request expected
    int token_status = 200;
    std::string target;       // "$" stands for the login's state
    std::string browser;      // the answer's status line; empty: no answer
    std::string error;        // the login's error text
    std::optional<AuthError> kind{};
  };
  const std::vector<Case> cases = {
      {"error pair, no code", "", 200, "/?error=access_denied&state=$", "",
       "missing field `code` in the redirect query"},
      {"two codes", "", 200, "/?code=a&code=b&state=$", "", "duplicate field `code` in the redirect query"},
      {"401 invalid_client", R"({"error":"invalid_client"})", 401, "/?code=c&state=$",
       "HTTP/1.1 500 Internal Server Error", "Invalid token type", AuthError::InvalidTokenType},
      {"lower-case bearer", R"({"token_type":"bearer","access_token":"t"})", 200, "/?code=c&state=$",
       "HTTP/1.1 500 Internal Server Error", "Invalid token type", AuthError::InvalidTokenType},
      {"numeric token", R"({"token_type":"Bearer","access_token":12})", 200, "/?code=c&state=$",
       "HTTP/1.1 500 Internal Server Error", "Missing access token", AuthError::MissingAccessToken},
      {"400 other error", R"({"error":"invalid_grant"})", 400, "/?code=c&state=$",
       "HTTP/1.1 500 Internal Server Error", "Invalid token type", AuthError::InvalidTokenType},
      {"server failure holding a token", kBearer, 502, "/?code=c&state=$", "HTTP/1.1 500 Internal Server Error", ""},
      {"not JSON", "<html>", 200, "/?code=c&state=$", "HTTP/1.1 500 Internal Server Error", ""},
  };
  // Each case is a complete login on the same fixture. `result` waits for its end, so the next
  // `start` can replace the provider.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the case by reference, which works because the request is answered while this turn of
    // the loop still runs.
    test_support::TestServer::Handler handler = [&c](const RecordedRequest&) {
      return Reply::status_code(c.token_status, c.token_reply).with_header("Content-Type", "application/json");
    };
    fake.on(kTokenPath, handler);
    // The fake server keeps its records over all cases, so only the difference shows what this
    // login sent.
    const auto before = fake.requests_to(kTokenPath).size();
    const Published p = start();
    std::string target = c.target;
    if (auto at = target.find('$'); at != std::string::npos) target.replace(at, 1, p.state);
    const std::string answer = browse(p.port, target);
    // For a connection closed without an answer `browse` returns "", and `status_line` of "" is ""
    // too, so the empty expectation needs no branch of its own.
    EXPECT_EQ(status_line(answer), c.browser) << answer;
    if (!c.browser.empty()) { EXPECT_EQ(body_of(answer), "Internal server error"); }
    auto step = result();
    ASSERT_FALSE(step.has_value());
    if (!c.error.empty()) { EXPECT_EQ(step.error().to_string(), c.error); }
    if (c.kind) { EXPECT_TRUE(step.error().is(*c.kind)) << step.error().detailed(); }
    // The reply holds a usable token, but the failed status decides, and the error keeps it for
    // the caller.
    if (c.token_status == 502) { EXPECT_EQ(step.error().http_status(), 502); }
    if (c.token_reply == "<html>") { EXPECT_EQ(step.error().kind(), shared::ErrorKind::Json); }
    EXPECT_EQ(fake.requests_to(kTokenPath).size() - before, c.token_reply.empty() ? 0u : 1u);
    // The client secret was part of the token request, so this guards against an error text that
    // quotes the request.
    EXPECT_EQ(step.error().detailed().find("se&cret"), std::string::npos);
    // A new message provider for the next login, so that `start` can only read the link of that
    // login.
    messages = launcher::auth::AuthMessageProvider::create(runtime, [] {});
  }
}

TEST_F(ElyByLogin, IdleConnectionsDoNotHoldBackTheRedirect) {
  fake.on(kTokenPath, Reply::json(kBearer));
  // Has to be set before `start`, since `launch` copies the value into the provider's settings. It
  // also keeps a failure short: a listener that served connections one by one would be stuck
  // behind the idle ones until the wait ended.
  redirect_wait = 5s;
  const Published p = start();
  // A browser's spare connections, opened ahead and left idle, one of them half a request.
  BrowserConnection spare(p.port), half(p.port);
  ASSERT_TRUE(spare.connected() && half.connected());
  // The request has no end of line, so the listener can't finish reading it and must go on with
  // other connections meanwhile.
  half.send("GET /?code=x");
  EXPECT_EQ(status_line(browse(p.port, good_redirect(p))), "HTTP/1.1 302 Found");
  auto step = result();
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("ely-token", std::nullopt))));
  // The login's end closes them.
  EXPECT_EQ(spare.read_all(), "");
  // By now the idle connection has been closed as well: `read_all` above returns only when the
  // server closes, and would hang if the login had left it open.
  EXPECT_EQ(browse(p.port, "/"), "<refused>");
}

TEST_F(ElyByLogin, ConnectionsThatFillTheListenerGiveWayToTheRedirect) {
  fake.on(kTokenPath, Reply::json(kBearer));
  redirect_wait = 10s;
  const Published p = start();
  // More idle connections than the listener serves at once, one of them half a request.
  std::vector<std::unique_ptr<BrowserConnection>> idle;
  // The connections are held by pointer because the class can be neither copied nor moved. They
  // stay open until the test ends, so the redirect gets in only if the listener gives up some of
  // them.
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<BrowserConnection>(p.port));
    ASSERT_TRUE(idle.back()->connected());
  }
  idle[3]->send("GET /?code=x");
  EXPECT_EQ(status_line(browse(p.port, good_redirect(p))), "HTTP/1.1 302 Found");
  auto step = result();
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("ely-token", std::nullopt))));
}

// The listener holds its port on both loopback addresses, so no other
// program can take the redirect of a browser that tries ::1 first.
TEST_F(ElyByLogin, TheRedirectPortIsHeldOnBothLoopbackAddresses) {
  // This socket serves twice. Binding it now shows whether ::1 exists at all; later it plays the
  // other program. Port 0 lets the system choose one, and the socket does not listen yet, so it
  // doesn't disturb the first login.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool have_v6 = v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!have_v6) {
    if (v6 >= 0) ::close(v6);
    GTEST_SKIP() << "no IPv6 loopback here";
  }

  // Through ::1, the browser gets its answer and the login its token.
  fake.on(kTokenPath, Reply::json(kBearer));
  {
    // `port` is still 0 here, so this login gets a port of its own and not the one bound above.
    const Published p = start();
    EXPECT_EQ(status_line(browse(p.port, good_redirect(p), "GET", true)), "HTTP/1.1 302 Found");
    auto step = result();
    ASSERT_TRUE(step.has_value()) << step.error().detailed();
    EXPECT_EQ(browse(p.port, "/", "GET", true), "<refused>");
  }

  // Another program holds [::1] at the port: the login fails, holding nothing.
  ASSERT_EQ(::listen(v6, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(v6, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin6_port);
  messages = launcher::auth::AuthMessageProvider::create(runtime, [] {});
  // Uses `launch` and not `start`, because no link is expected and `start` would report its
  // absence as a failure.
  launch();
  auto step = result();
  ::close(v6);
  ASSERT_FALSE(step.has_value());
  EXPECT_NE(step.error().detailed().find("::1"), std::string::npos) << step.error().detailed();
  EXPECT_FALSE(runtime.block_on(messages->get_message())) << "a link was published";
  EXPECT_EQ(browse(port, "/"), "<refused>");
}

// Where the system has no IPv6 loopback (IPv6 off on the loopback, or no
// IPv6 at all), the port is held on 127.0.0.1 alone and the login goes on;
// where ::1 is there but held by another program, the login fails, holding
// nothing. The runtime's threads run under a system-call filter that makes
// IPv6 fail as such a system does.
struct Ipv6Case {
  // Becomes the last part of the test's name, so it must be unique and may hold only letters,
  // digits and underscores.
  const char* name;
  test_support::Ipv6Refusal refusal;
  // True where ::1 does not exist and the login may go on without it, false where it exists but is
  // taken.
  bool signs_in;
};

class ElyByLoginWithoutIpv6 : public ElyByLogin, public ::testing::WithParamInterface<Ipv6Case> {
 protected:
  // The filter is installed on the short-lived thread that creates the runtime, and the runtime's
  // threads inherit it. The test's own thread, which plays the browser, stays without it.
  // `GetParam` is static and its value is set before the fixture is built, so it can be called
  // here.
  ElyByLoginWithoutIpv6() : ElyByLogin([] { return test_support::refuse_ipv6_on_this_thread(GetParam().refusal); }) {}
};

TEST_P(ElyByLoginWithoutIpv6, TheRedirectPortIsHeldOn127001AloneWhenThereIsNoIpv6Loopback) {
  // Checked first: without the filter, the cases would test the machine's real IPv6 and could pass
  // for the wrong reason.
  ASSERT_TRUE(prepared) << "the system-call filter could not be installed";
  fake.on(kTokenPath, Reply::json(kBearer));
  if (GetParam().signs_in) {
    const Published p = start();
    ASSERT_NE(p.port, 0);
    EXPECT_EQ(status_line(browse(p.port, good_redirect(p))), "HTTP/1.1 302 Found");
    auto step = result();
    ASSERT_TRUE(step.has_value()) << step.error().detailed();
    EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("ely-token", std::nullopt))));
    EXPECT_EQ(browse(p.port, "/"), "<refused>");
    return;
  }
  launch();
  auto step = result();
  ASSERT_FALSE(step.has_value());
  // The text has to name both addresses, so that a user can tell a half-taken port from one that
  // is taken altogether.
  EXPECT_NE(step.error().detailed().find("on ::1 as well as on 127.0.0.1"), std::string::npos) << step.error().detailed();
  EXPECT_FALSE(runtime.block_on(messages->get_message())) << "a link was published";
}

// Two different failures both mean that there is no IPv6 loopback: the address is missing, or the
// whole address family is. Only an address in use must stop the login.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ElyByLoginWithoutIpv6,
    ::testing::Values(Ipv6Case{"LoopbackOff", test_support::Ipv6Refusal::NoLoopbackAddress, true},
                      Ipv6Case{"NoIpv6", test_support::Ipv6Refusal::NoAddressFamily, true},
                      Ipv6Case{"HeldByAnother", test_support::Ipv6Refusal::AddressInUse, false}),
    [](const ::testing::TestParamInfo<Ipv6Case>& info) { return std::string(info.param.name); });

// A token request that outlasts the wait for the browser still ends the login with its token.
TEST_F(ElyByLogin, ARedirectInTimeIsServedWhateverTheWaitSays) {
  redirect_wait = 2s;
  const auto started = std::chrono::steady_clock::now();
  fake.on(kTokenPath, [started](const RecordedRequest&) {
    // Counted from before the login began. The wait of 2 s starts a little later, so a reply at 3
    // s comes after its end as long as the start takes less than a second.
    std::this_thread::sleep_until(started + 3s);  // past the end of the wait
    return Reply::json(kBearer);
  });
  const Published p = start();
  EXPECT_EQ(status_line(browse(p.port, good_redirect(p))), "HTTP/1.1 302 Found");
  auto step = result();
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("ely-token", std::nullopt))));
}

TEST_F(ElyByLogin, AConnectionThatSendsNothingEndsInTheTimeOutOfTheWait) {
  // Long enough for the connection to be made first on a slow (sanitized) build.
  redirect_wait = 1s;
  const Published p = start();
  BrowserConnection idle(p.port);
  ASSERT_TRUE(idle.connected());
  auto step = result();
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().is(AuthError::AuthTimeout)) << step.error().detailed();
}

TEST_F(ElyByLogin, ABrowserGoneBeforeTheAnswerEndsTheLoginWithTheWriteFailure) {
  // `arrived` can be set only once, which suits the single token request of this login. The
  // handler holds the reply back until `released`, so the test decides what happens between
  // request and reply.
  std::promise<void> arrived;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  fake.on(kTokenPath, [&arrived, released](const RecordedRequest&) {
    arrived.set_value();
    released.wait();
    return Reply::json(kBearer);
  });
  const Published p = start();
  BrowserConnection browser(p.port);
  browser.send("GET " + good_redirect(p) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The order is the point of the test. The redirect must have been read before the browser goes
  // away, and the browser must be gone before the token reply leads to an answer. A reset makes
  // the write fail, whereas a plain close could let it succeed.
  arrived.get_future().wait();
  browser.reset();
  release->set_value();
  auto step = result();
  ASSERT_FALSE(step.has_value()) << "the token counted although the browser never got its answer";
  EXPECT_EQ(step.error().kind(), shared::ErrorKind::System) << step.error().detailed();
}

TEST_F(ElyByLogin, NoRedirectInTimeIsAuthTimeoutAndEachRefusedCodeStartsANewWait) {
  redirect_wait = 100ms;
  const Published p = start();
  // No browser comes at all, so the wait of 100 ms simply runs out. The refused connection further
  // down shows that a late redirect finds no listener.
  auto step = result();
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().is(AuthError::AuthTimeout));
  EXPECT_EQ(step.error().to_string(), "Timeout during authentication");
  EXPECT_EQ(browse(p.port, good_redirect(p)), "<refused>");

  // Requests without the login's state, however many, do not keep the wait going.
  redirect_wait = 300ms;
  messages = launcher::auth::AuthMessageProvider::create(runtime, [] {});
  const Published w = start();
  // The loop has its own limit, below the 20 s of `result`, so a login kept alive by wrong states
  // fails with the message meant for it.
  const auto limit = std::chrono::steady_clock::now() + 15s;
  while (login.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
    // The answer doesn't matter here. Once the login has ended this returns "<refused>" and the
    // loop's condition stops it.
    browse(w.port, "/?code=x&state=wrong");
  }
  ASSERT_EQ(login.wait_for(0s), std::future_status::ready) << "wrong states kept the wait going";
  auto ignored = result();
  ASSERT_FALSE(ignored.has_value());
  EXPECT_TRUE(ignored.error().is(AuthError::AuthTimeout)) << ignored.error().detailed();

  // Two codes refused by the service 0.6 s apart keep a 1 s wait going past its first end.
  fake.on(kTokenPath, [](const RecordedRequest& r) {
    if (r.body.ends_with("code=refused")) return Reply::status_code(400, R"({"error":"invalid_request"})");
    return Reply::json(kBearer);
  });
  // With a wait of 1 s, the refusals come after about 0.6 s and 1.2 s. The second one is already
  // past the first end, so it gets its 400 only if the first started a new wait. The good redirect
  // follows within the wait that the second started.
  redirect_wait = 1s;
  messages = launcher::auth::AuthMessageProvider::create(runtime, [] {});
  const Published q = start();
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(status_line(browse(q.port, good_redirect(q, "refused"))), "HTTP/1.1 400 Bad Request");
  }
  EXPECT_EQ(status_line(browse(q.port, good_redirect(q))), "HTTP/1.1 302 Found");
  auto renewed = result();
  EXPECT_TRUE(renewed.has_value()) << renewed.error().detailed();
}

TEST_F(ElyByLogin, UserInfoRefreshAndNames) {
  // A provider of its own, since no login is needed: these calls take the token as an argument.
  // `settings` still points it at the fake server, where the fixture's constructor has set the
  // account reply.
  launcher::auth::elyby::ElyByAuthProvider p("client", "secret", settings());
  auto done = microsoft_test::await_on(runtime, p.get_user_info("ely-token"));
  ASSERT_TRUE(done.has_value()) << done.error().detailed();
  EXPECT_EQ(done->value(), AuthStep::Variant(AuthStep::Done(
                               UserInfo("ffc8fdc9-5824-509e-8a57-c99b940fb996", "ErickSkrauch"))));
  EXPECT_EQ(fake.requests_to(kInfoPath).at(0).header("Authorization").value_or(""), "Bearer ely-token");

  // Replaces the good reply for the same path. The status must come through in the error, so that
  // a caller can tell a rejected token from other failures.
  fake.on(kInfoPath, Reply::status_code(401, R"({"name":"Unauthorized"})"));
  auto refused = microsoft_test::await_on(runtime, p.get_user_info("old"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status(), 401);

  // The total over all paths is compared before and after, which shows that `refresh` asks for a
  // new login without contacting the service.
  const auto requests = fake.requests().size();
  auto refreshed = microsoft_test::await_on(runtime, p.refresh("r"));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->value(), AuthStep::Variant(AuthStep::NeedAuthenticate()));
  EXPECT_EQ(fake.requests().size(), requests);
  // This is the site's address from the settings and not the account server's, which the requests
  // above went to.
  EXPECT_EQ(p.get_auth_url(), std::optional<std::string>("http://127.0.0.1:9/site/"));
  EXPECT_EQ(p.get_name(), "Ely.by");
}

TEST(ElyByErrors, SixTexts) {
  const std::vector<std::pair<AuthError, std::string>> texts = {
      {AuthError::InvalidCode, "Invalid code"},
      {AuthError::InvalidTokenType, "Invalid token type"},
      {AuthError::MissingAccessToken, "Missing access token"},
      {AuthError::RequestError, "Request error"},
      {AuthError::AuthTimeout, "Timeout during authentication"},
      {AuthError::MissingQueryString, "Missing query string"}};
  // These texts are what a user or a log gets to see, so changing one means changing it here too.
  for (const auto& [error, text] : texts) EXPECT_EQ(launcher::auth::elyby::error_text(error), text);
}

TEST(LoopbackHttp, QueryPairsAndAnswers) {
  using launcher::auth::loopback_http::parse_query;
  // Pairs are split first and decoded afterwards, so "e%3D=x" gives the name "e=". Empty pieces,
  // as in "&&" or after the last "&", are dropped, a name without "=" gets an empty value, and the
  // broken escape "%zz" stays as it is. The order is kept.
  const shared::http::FormFields pairs = {{"a", "1 2"}, {"b", "+"}, {"c", ""}, {"d", "%zz"}, {"e=", "x"}};
  EXPECT_EQ(parse_query("a=1+2&&b=%2B&c&d=%zz&e%3D=x&"), pairs);

  launcher::auth::loopback_http::HttpResponse answer;
  answer.status = 400;
  answer.body = "Invalid code";
  // "Invalid code" has 12 bytes, which gives the length. No Location header appears, as the answer
  // was given none.
  EXPECT_EQ(launcher::auth::loopback_http::serialize(answer),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 12\r\nConnection: close\r\n\r\nInvalid code");
}

}  // namespace
