// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/microsoft/microsoft.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <future>
#include <deque>
#include <mutex>

#include "auth/auth_flow.hpp"
#include "auth/oauth.hpp"
#include "microsoft_fixture.hpp"
#include "support/desktop_stubs.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthResultData;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using launcher::auth::microsoft::AuthError;
using launcher::auth::microsoft::MicrosoftAuthProvider;
using launcher::auth::oauth::OAuthError;
using launcher::lang::LangMessage;
using microsoft_test::FakeServices;
using microsoft_test::RecordedRequest;
using microsoft_test::Reply;
using test_support::RecordingOpener;

// The space in the user code is deliberate test data: the link must carry it encoded as "AB+CD",
// while the message shown to the user keeps "AB CD".
constexpr const char* kDeviceReply =
    R"({"device_code":"dev-code","user_code":"AB CD","verification_uri":"http://127.0.0.1/link","expires_in":900})";
// The lifetime of 3600 differs from the 86400 in kLoginOk, so a result that expires after 86400s
// must have taken its lifetime from the game login and not from this reply.
constexpr const char* kTokens =
    R"({"token_type":"bearer","access_token":"ms-access","refresh_token":"ms-refresh","expires_in":3600,"scope":"x"})";

// The code is pasted into the JSON text without escaping, so it must hold no quotes or
// backslashes.
Reply oauth_error(const std::string& code) {
  return Reply::status_code(400, R"({"error":")" + code + R"(","error_description":"d"})")
      .with_header("Content-Type", "application/json");
}

// Answers the token endpoint from a script, the last entry repeating.
class TokenScript {
 public:
  // Needs at least one reply, because next() reads the front entry without checking for an empty
  // queue.
  explicit TokenScript(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}
  Reply next() {
    // The copy and the pop happen under one lock, so two requests handled at the same time can't
    // both take an entry that should be used once.
    std::lock_guard lock(mutex_);
    Reply r = replies_.front();
    // The last entry is never removed. With {pending, expired} the first request gets pending, and
    // the second and all later ones get expired.
    if (replies_.size() > 1) replies_.pop_front();
    return r;
  }

 private:
  std::mutex mutex_;
  std::deque<Reply> replies_;
};

class MicrosoftAuth : public ::testing::Test {
 protected:
  // The token endpoint gets no answer here, so a test that reaches it must first call
  // script_tokens or install its own handler.
  MicrosoftAuth() {
    fake.server.on("/oauth20_connect.srf", Reply::json(kDeviceReply));
    fake.server.on("/minecraft/profile", Reply::json(R"({"id":"0123abcd0123abcd0123abcd0123abcd","name":"Steve","skins":[]})"));
    messages = AuthMessageProvider::create(runtime, [this] { ++repaints; });
  }

  // A second call replaces the script but doesn't clear the requests the server has recorded, so
  // counts and bodies read later still include those of earlier logins in the same test.
  void script_tokens(std::vector<Reply> replies) {
    // The mutex makes TokenScript impossible to copy, so the handler holds it through a shared
    // pointer, which also keeps the script alive after this method returns.
    auto script = std::make_shared<TokenScript>(std::move(replies));
    fake.server.on("/oauth20_token.srf", [script](const RecordedRequest&) { return script->next(); });
  }

  // Each call builds a new provider, so nothing kept inside a provider passes from one login to
  // the next. The messages, the opener and the server's records do carry over.
  shared::Result<AuthStep> authenticate() {
    MicrosoftAuthProvider provider(fake.settings(opener));
    return microsoft_test::await_on(runtime, provider.authenticate(messages));
  }

  // Members are destroyed in reverse order: the messages pointer is released first, while the
  // counter its callback increments still exists, and the runtime goes last because the messages
  // were created on it.
  shared::runtime::Runtime runtime{2};
  FakeServices fake;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::atomic<int> repaints{0};
  std::shared_ptr<AuthMessageProvider> messages;
};

TEST_F(MicrosoftAuth, DeviceLoginPollsThroughPendingSlowDownAndALostReply) {
  // Each of the first four answers must lead to another poll, and the fifth ends the login. The
  // closed connection yields no OAuth error at all, yet it must not end the login either.
  script_tokens({oauth_error("authorization_pending"), oauth_error("slow_down"),
                 Reply::misbehave(test_support::Behaviour::CloseWithoutReply), oauth_error("authorization_pending"),
                 Reply::json(kTokens)});
  auto step = authenticate();
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  // The result mixes two sources: the access token and lifetime come from the game login, while
  // the refresh token comes from the Microsoft token reply.
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("game-token", "ms-refresh", 86400s))));

  EXPECT_EQ(fake.bodies("/oauth20_connect.srf"),
            std::vector<std::string>{"scope=service%3A%3Auser.auth.example%3A%3AMBI_SSL&client_id=00000000402b5328&"
                                     "response_type=device_code"});
  auto polls = fake.server.requests_to("/oauth20_token.srf");
  // One poll for each script entry: pending, slow_down, the lost reply, pending, tokens. A lost
  // reply counts too, since the server records the request before dropping the connection.
  ASSERT_EQ(polls.size(), 5u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-code&"
              "client_id=00000000402b5328");
    EXPECT_EQ(p.header("Accept").value_or(""), "application/json");
    EXPECT_EQ(p.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  }
  // The exchange got the Microsoft access token.
  EXPECT_NE(fake.bodies("/user/authenticate").at(0).find(R"("RpsTicket":"ms-access")"), std::string::npos);
  // The link with the code went to the browser; the message was cleared once the tokens came.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"http://127.0.0.1/link?otc=AB+CD"});
  EXPECT_FALSE(runtime.block_on(messages->get_message()).has_value());
  // One repaint for publishing the message and one for clearing it. More are allowed, so only the
  // lower bound is checked.
  EXPECT_GE(repaints.load(), 2);
}

TEST_F(MicrosoftAuth, PublishesTheLinkAndTheCodeWhilePolling) {
  std::promise<void> polled;
  std::atomic<bool> once{false};
  fake.server.on("/oauth20_token.srf", [&](const RecordedRequest&) {
    // Setting a promise twice throws, and polling goes on after the first request. exchange
    // returns false only to the first caller, so later polls skip set_value.
    if (!once.exchange(true)) polled.set_value();
    return oauth_error("authorization_pending");
  });
  MicrosoftAuthProvider provider(fake.settings(opener));
  // The completion handler holds its own reference, so the promise still exists while set_value is
  // finishing, even if the waiting test thread has already woken and left the function.
  auto done = std::make_shared<std::promise<void>>();
  asio::cancellation_signal cancel;
  auto login = [&provider, this]() -> asio::awaitable<void> { (void)co_await provider.authenticate(messages); };
  // The login runs on a strand, where the cancellation is emitted too.
  auto strand = asio::make_strand(runtime.executor());
  asio::co_spawn(strand, login,
                 asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr) { done->set_value(); }));
  // The first poll proves that the device reply was handled and the login is now waiting for the
  // user, which is when the message has to be visible.
  polled.get_future().wait();
  auto message = runtime.block_on(messages->get_message());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, LangMessage(LangMessage::DeviceAuthMessage("http://127.0.0.1/link?otc=AB+CD", "AB CD")));
  // A cancellation signal isn't thread-safe, so it must not be emitted from the test thread while
  // the login may be using its slot. Posting to the strand puts the two in sequence.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The login uses provider by reference and is bound to cancel's slot. Returning before it has
  // finished would destroy both while it still runs.
  done->get_future().wait();
}

TEST_F(MicrosoftAuth, ExpiredTokenAndTheDeadlineAreAuthTimeout) {
  // The server's own expiry: the second poll is told expired_token, long before the local deadline
  // of five seconds, and this must give the same error as the local timeout.
  script_tokens({oauth_error("authorization_pending"), oauth_error("expired_token")});
  auto step = authenticate();
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().is(AuthError::AuthTimeout));
  EXPECT_EQ(step.error().to_string(), "Timeout during authentication");
  // The message stays until the panel takes the result.
  EXPECT_TRUE(runtime.block_on(messages->get_message()).has_value());

  // Pending now repeats without end, so only the local deadline of 100ms can finish this login.
  script_tokens({oauth_error("authorization_pending")});
  auto settings = fake.settings(opener);
  settings.polling.deadline = 100ms;
  MicrosoftAuthProvider provider(settings);
  auto timed_out = microsoft_test::await_on(runtime, provider.authenticate(messages));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().is(AuthError::AuthTimeout));
  const auto polls = fake.server.requests_to("/oauth20_token.srf");
  ASSERT_FALSE(polls.empty());
  // Requests add up over the whole test, so an empty list means that neither of the two logins
  // started the token exchange.
  EXPECT_TRUE(fake.server.requests_to("/user/authenticate").empty());
}

// The reply's "interval" is taken as at least one unit (0 would poll in a
// tight loop) and never waits past the deadline (a huge value would hold the
// login for ever, or overflow into a negative wait). The user never
// confirms here: every case ends in AuthTimeout, with at most one poll per
// unit of the deadline (fewer on a busy machine, never more).
TEST_F(MicrosoftAuth, TheReplysIntervalIsBoundedByOneUnitAndTheDeadline) {
  script_tokens({oauth_error("authorization_pending")});
  auto settings = fake.settings(opener);
  settings.polling.interval_unit = 20ms;
  settings.polling.deadline = 400ms;
  // One poll per 20ms unit makes 20 polls in 400ms, and two more are allowed for the edges, so the
  // limit is 22.
  const std::size_t most_polls = 400 / 20 + 2;
  // The first value must be raised to one unit of 20ms. The second is the largest unsigned 64-bit
  // number, which overflows if multiplied by the unit. The third fits, but at 20ms a unit it would
  // wait about 231 days.
  for (const char* interval : {"0", "18446744073709551615", "1000000000"}) {
    fake.server.on("/oauth20_connect.srf",
                   Reply::json(std::string(R"({"device_code":"d","user_code":"C","verification_uri":"http://127.0.0.1/l",)") +
                               R"("interval":)" + interval + "}"));
    // The server keeps the requests of earlier rounds, so each round counts only what was added
    // after this point.
    const std::size_t before = fake.server.requests_to("/oauth20_token.srf").size();
    MicrosoftAuthProvider provider(settings);
    auto step = microsoft_test::await_on(runtime, provider.authenticate(messages));
    ASSERT_FALSE(step.has_value()) << interval;
    EXPECT_TRUE(step.error().is(AuthError::AuthTimeout)) << interval << ": " << step.error().detailed();
    const std::size_t polls = fake.server.requests_to("/oauth20_token.srf").size() - before;
    // Even with a huge interval one poll is expected: the wait is cut at the deadline and doesn't
    // swallow the login without asking once.
    EXPECT_GE(polls, 1u) << interval;
    EXPECT_LE(polls, most_polls) << interval;
  }
}

TEST_F(MicrosoftAuth, OtherOAuthErrorsEndTheLoginUnchanged) {
  script_tokens({oauth_error("access_denied")});
  auto step = authenticate();
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().is(OAuthError::AccessDenied));
  // The device code is what polls are answered for, so it must not end up in error details that
  // may be logged or shown.
  EXPECT_EQ(step.error().detailed().find("dev-code"), std::string::npos);

  // An OAuth error from the first request, before any polling, must be reported in the same way as
  // one from the token endpoint.
  fake.server.on("/oauth20_connect.srf", oauth_error("invalid_client"));
  auto device = authenticate();
  ASSERT_FALSE(device.has_value());
  EXPECT_TRUE(device.error().is(OAuthError::InvalidClient));

  // The body isn't JSON and holds no OAuth error code, so the HTTP status is what the caller has
  // left to tell the failure by.
  fake.server.on("/oauth20_connect.srf", Reply::status_code(503, "busy"));
  auto down = authenticate();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().http_status(), 503);
}

TEST_F(MicrosoftAuth, OnlyHttpsOrLoopbackLinksAreOpened) {
  // This reply names the link "verification_url" where the others use "verification_uri", and both
  // spellings must be read. The link is plain http to a host that isn't loopback, so the browser
  // stays closed, yet the login itself succeeds.
  fake.server.on("/oauth20_connect.srf",
                 Reply::json(R"({"device_code":"d","user_code":"C","verification_url":"http://example.com/x?a=1"})"));
  script_tokens({Reply::json(kTokens)});
  ASSERT_TRUE(authenticate().has_value());
  EXPECT_TRUE(opener->opened().empty());

  // Unlike a link that merely may not be opened, one that can't be parsed fails the login. The
  // token script would still answer with tokens, so the failure comes from the link.
  fake.server.on("/oauth20_connect.srf", Reply::json(R"({"device_code":"d","user_code":"C","verification_uri":"not a url"})"));
  EXPECT_FALSE(authenticate().has_value());
}

TEST_F(MicrosoftAuth, RefreshSendsTheRefreshGrantAndKeepsAMissingRefreshTokenMissing) {
  script_tokens({Reply::json(R"({"token_type":"bearer","access_token":"ms-access-2","expires_in":3600})")});
  MicrosoftAuthProvider provider(fake.settings());
  // The slash and the plus are there to test the form encoding. An unescaped plus would be read as
  // a space by the receiver and change the token.
  auto step = microsoft_test::await_on(runtime, provider.refresh("old/refresh+token"));
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  // The reply holds no refresh token, and the result says so with nullopt. The old token is not
  // put back in its place, so a caller that wants to keep it must do that itself.
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("game-token", std::nullopt, 86400s))));
  EXPECT_EQ(fake.bodies("/oauth20_token.srf"),
            std::vector<std::string>{"grant_type=refresh_token&refresh_token=old%2Frefresh%2Btoken&"
                                     "scope=service%3A%3Auser.auth.example%3A%3AMBI_SSL&client_id=00000000402b5328"});

  script_tokens({oauth_error("invalid_grant")});
  auto refused = microsoft_test::await_on(runtime, provider.refresh("r"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(OAuthError::InvalidGrant));
}

TEST_F(MicrosoftAuth, ProfileIsReadWithTheBearerTokenAndRefusalsKeepTheirStatus) {
  MicrosoftAuthProvider provider(fake.settings());
  auto step = microsoft_test::await_on(runtime, provider.get_user_info("game-token"));
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::Done(UserInfo("0123abcd0123abcd0123abcd0123abcd", "Steve"))));
  EXPECT_EQ(fake.server.requests_to("/minecraft/profile").at(0).header("Authorization").value_or(""),
            "Bearer game-token");

  for (int status : {401, 500}) {
    fake.server.on("/minecraft/profile", Reply::status_code(status));
    auto refused = microsoft_test::await_on(runtime, provider.get_user_info("secret-game-token"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().http_status(), status);
    // The token passed in contains "secret", so this finds any part of the error text that repeats
    // it.
    EXPECT_EQ(refused.error().detailed().find("secret"), std::string::npos);
  }
}

TEST_F(MicrosoftAuth, RefusedStoredTokenIsRefreshedThroughTheLoginLoop) {
  std::atomic<int> profile_calls{0};
  fake.server.on("/minecraft/profile", [&](const RecordedRequest& r) {
    // The first profile request is refused whatever token it carries. Later ones must carry the
    // token from the exchange, which shows that the loop obtained it before asking again.
    if (++profile_calls == 1) return Reply::status_code(401);
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer game-token");
    return Reply::json(R"({"id":"u1","name":"Alex"})");
  });
  script_tokens({Reply::json(kTokens)});
  MicrosoftAuthProvider provider(fake.settings());
  AuthData stored("expired-game-token", "stored-refresh", UserInfo("u1", "Alex"));
  auto data = runtime.block_on(launcher::auth::perform_auth(provider, stored, messages));
  ASSERT_TRUE(data.has_value()) << data.error().detailed();
  // Both tokens are replaced: the refresh token is the one from the token reply, no longer
  // "stored-refresh", so the next login must use the new one.
  EXPECT_EQ(*data, AuthData("game-token", "ms-refresh", UserInfo("u1", "Alex")));
  EXPECT_NE(fake.bodies("/oauth20_token.srf").at(0).find("refresh_token=stored-refresh"), std::string::npos);
}

// Whole logins through the login loop against the fake services: which
// requests each one makes and how it ends.
TEST_F(MicrosoftAuth, LoginsThroughTheLoop) {
  struct Case {
    const char* name;
    std::optional<AuthData> stored;
    Reply profile;
    bool no_game_profile;  // else a success
    // The exact number of requests a login may make to each endpoint. One too many fails the case
    // just as one too few does.
    std::size_t device_logins, refresh_grants, exchanges, profiles;
  };
  const AuthData stored("stored-game-token", "stored-refresh", UserInfo("u1", "Alex"));
  const Reply profile = Reply::json(R"({"id":"u1","name":"Alex"})");
  const std::vector<Case> cases = {
      {"a fresh sign-in", std::nullopt, profile, false, 1, 0, 1, 1},
      // How long a stored game token lives on is not kept: a new one first.
      {"stored tokens", stored, profile, false, 0, 1, 1, 1},
      // A 404 for a token just issued: the account owns no copy of the game.
      {"a fresh sign-in of an account without a game profile", std::nullopt, Reply::status_code(404), true, 1, 0, 1, 1},
      {"stored tokens of an account without a game profile", stored, Reply::status_code(404), true, 0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts every request count at zero, so the numbers in the table
    // can be compared directly.
    FakeServices services;
    services.server.on("/oauth20_connect.srf", Reply::json(kDeviceReply));
    services.server.on("/oauth20_token.srf", Reply::json(kTokens));
    services.server.on("/minecraft/profile", c.profile);
    MicrosoftAuthProvider provider(services.settings());
    auto data = runtime.block_on(launcher::auth::perform_auth(provider, c.stored, messages));
    if (c.no_game_profile) {
      ASSERT_FALSE(data.has_value());
      // The full name is needed because plain AuthError in this file means the one from the
      // microsoft namespace, which is a different type.
      EXPECT_TRUE(data.error().is(launcher::auth::AuthError::NoGameProfile)) << data.error().detailed();
      EXPECT_EQ(data.error().to_string(), "Account has no game profile");
    } else {
      ASSERT_TRUE(data.has_value()) << data.error().detailed();
      EXPECT_EQ(data->user_info, UserInfo("u1", "Alex"));
    }
    // Device polls and refresh grants go to the same endpoint, so they are told apart by the start
    // of the body, which relies on grant_type being the first field.
    std::size_t device_polls = 0, refresh_grants = 0;
    for (const auto& body : services.bodies("/oauth20_token.srf")) {
      (body.starts_with("grant_type=refresh_token") ? refresh_grants : device_polls) += 1;
    }
    EXPECT_EQ(services.server.requests_to("/oauth20_connect.srf").size(), c.device_logins);
    // kTokens answers the very first poll, so a device login makes exactly one poll and the two
    // numbers match.
    EXPECT_EQ(device_polls, c.device_logins);
    EXPECT_EQ(refresh_grants, c.refresh_grants);
    EXPECT_EQ(services.server.requests_to("/authentication/login_with_xbox").size(), c.exchanges);
    EXPECT_EQ(services.server.requests_to("/minecraft/profile").size(), c.profiles);
  }
}

TEST(MicrosoftOAuthLinks, CodeIsAppendedToTheQuery) {
  using launcher::auth::oauth::link_with_code;
  EXPECT_EQ(link_with_code("https://www.microsoft.com/link", "AB12CD").value(), "https://www.microsoft.com/link?otc=AB12CD");
  // A query that already has a parameter is extended with "&". The "&" inside the code becomes
  // %26, as it would otherwise end the value and start another parameter.
  EXPECT_EQ(link_with_code("https://h/link?x=1", "A B&").value(), "https://h/link?x=1&otc=A+B%26");
  // The question mark is already there with nothing after it, so neither a second one nor an "&"
  // is added.
  EXPECT_EQ(link_with_code("https://h/link?", "C").value(), "https://h/link?otc=C");
  // The code goes before the fragment, because a browser doesn't send what follows "#" to the
  // server.
  EXPECT_EQ(link_with_code("https://h/link#top", "C").value(), "https://h/link?otc=C#top");
  // A link without a scheme, or with one other than http or https, gives an error and not a
  // changed string.
  EXPECT_FALSE(link_with_code("link", "C").has_value());
  EXPECT_FALSE(link_with_code("ftp://h/x", "C").has_value());
}

TEST(MicrosoftOAuthLinks, OpenableLinks) {
  using launcher::auth::oauth::is_openable_link;
  EXPECT_TRUE(is_openable_link("https://www.microsoft.com/link?otc=1", false));
  EXPECT_FALSE(is_openable_link("http://www.microsoft.com/link", false));
  EXPECT_FALSE(is_openable_link("http://127.0.0.1:5/link", false));
  // The flag admits plain http for loopback hosts only: the same link is refused without it, and
  // example.com is refused even with it.
  EXPECT_TRUE(is_openable_link("http://127.0.0.1:5/link", true));
  EXPECT_FALSE(is_openable_link("http://example.com/link", true));
  EXPECT_FALSE(is_openable_link("javascript:alert(1)", true));
  // What stands before the "@" is user information and the real host is "evil", so a link can look
  // as if it led elsewhere. Such links are refused even over https.
  EXPECT_FALSE(is_openable_link("https://user@evil/x", false));
  EXPECT_FALSE(is_openable_link("https://h/a b", false));
}

TEST(MicrosoftOAuthPolling, LostReplyDoublesUpToTheLimitAndNeverShortens) {
  using launcher::auth::oauth::interval_after_lost_reply;
  EXPECT_EQ(interval_after_lost_reply(5s, 10s), 10s);
  EXPECT_EQ(interval_after_lost_reply(3s, 10s), 6s);
  EXPECT_EQ(interval_after_lost_reply(10s, 10s), 10s);
  // Capping the doubled 30s at the limit would give 10s, less than the current wait. The current
  // 15s is kept, so a lost reply can't undo the slowing down the server asked for.
  EXPECT_EQ(interval_after_lost_reply(15s, 10s), 15s);  // after two slow_down replies
}

}  // namespace
