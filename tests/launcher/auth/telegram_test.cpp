// The Telegram-bot back-end against a fake login service on loopback.
// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/telegram/telegram.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/auth_state.hpp"
#include "auth/auth_flow.hpp"
#include "microsoft_fixture.hpp"
#include "support/desktop_stubs.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthResultData;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using launcher::auth::telegram::TelegramError;
using launcher::auth::telegram::TGAuthProvider;
using launcher::lang::LangMessage;
using microsoft_test::await_on;
using test_support::Behaviour;
using test_support::RecordedRequest;
using test_support::RecordingOpener;
using test_support::Reply;

// The token sits under "user". The id and extra fields are there to show that unknown keys do not
// disturb the parsing.
constexpr const char* kToken = R"({"user":{"access_token":"tg-token","id":7},"extra":1})";

// Prepares a fake service on which a whole login succeeds: /info names the bot, /login/start gives
// a token and a code, /login/poll gives the access token and /login/profile the user. Tests
// register a path again to change one step.
class TelegramLogin : public ::testing::Test {
 protected:
  TelegramLogin() {
    fake.on("/info", Reply::json(R"({"bot_username":"brelvix_bot","id":5})"));
    fake.on("/login/start", Reply::json(R"({"intermediate_token":"it-1","code":"c0de","expires":1})"));
    fake.on("/login/poll", Reply::json(kToken));
    fake.on("/login/profile", Reply::json(R"({"uuid":"0a1b","username":"Alex","extra":[]})"));
    messages = AuthMessageProvider::create(runtime, [] {});
  }

  // The limits are short so that time-outs can be tested quickly: a poll is abandoned after 300 ms
  // and the retry wait is 20 ms. The shared opener records links from every provider made with
  // these settings.
  launcher::auth::telegram::TelegramSettings settings() const {
    launcher::auth::telegram::TelegramSettings s;
    s.link_url = "https://t.me/";
    s.poll_timeout = 300ms;
    s.poll_retry_wait = 20ms;
    s.opener = opener;
    return s;
  }
  // An empty base stands for the fake service's own address.
  TGAuthProvider provider(std::string base = {}) const {
    return TGAuthProvider(base.empty() ? fake.base_url() : base, settings());
  }
  // Reads the messages member at the time of the call, so a test that replaces it must do so
  // before logging in.
  shared::Result<AuthStep> authenticate(TGAuthProvider& p) { return await_on(runtime, p.authenticate(messages)); }

  std::vector<std::string> poll_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_to("/login/poll")) out.push_back(r.body);
    return out;
  }

  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer fake;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<AuthMessageProvider> messages;
};

TEST_F(TelegramLogin, PollsPastClientTimeOutsWithTheSameTokenAndReusesItsConnection) {
  std::atomic<int> polls{0};
  // The delayed replies take 2 s against a poll limit of 300 ms, so the client drops polls one and
  // two and gets its answer from the third. The counter is atomic because the handler may run on
  // another thread.
  fake.on("/login/poll", [&polls](const RecordedRequest&) {
    // The player confirms only on the third poll; the first two are held past the client's limit.
    if (++polls < 3) return Reply::json(kToken).with(Behaviour::DelayHead, 2s);
    return Reply::json(kToken);
  });
  auto p = provider();
  auto step = authenticate(p);
  ASSERT_TRUE(step.has_value()) << step.error().detailed();
  EXPECT_EQ(step->value(), AuthStep::Variant(AuthStep::HaveTokens(AuthResultData("tg-token", std::nullopt))));

  // Three equal bodies: a time-out repeats the poll with the token it already has and does not
  // start a new login.
  EXPECT_EQ(poll_bodies(), std::vector<std::string>(3, R"({"intermediate_token":"it-1"})"));
  const auto poll = fake.requests_to("/login/poll").at(0);
  EXPECT_EQ(poll.method, "POST");
  EXPECT_EQ(poll.header("Content-Type").value_or(""), "application/json");
  const auto start = fake.requests_to("/login/start").at(0);
  EXPECT_EQ(start.method, "POST");
  EXPECT_TRUE(start.body.empty());
  EXPECT_EQ(fake.requests_to("/info").at(0).method, "GET");
  // One client: the requests before the first time-out share one connection.
  EXPECT_EQ(fake.requests_to("/info").at(0).connection, start.connection);
  EXPECT_EQ(start.connection, poll.connection);

  const std::string link = "https://t.me/brelvix_bot?start=c0de";
  // One entry, although there were three polls: the link is opened once per login.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{link});
  EXPECT_EQ(runtime.block_on(messages->get_message()), std::optional<LangMessage>(LangMessage::AuthMessage(link)));

  // The profile request goes through the same client.
  auto done = await_on(runtime, p.get_user_info("tg-token"));
  ASSERT_TRUE(done.has_value()) << done.error().detailed();
  EXPECT_EQ(done->value(), AuthStep::Variant(AuthStep::Done(UserInfo("0a1b", "Alex"))));
  const auto profile = fake.requests_to("/login/profile").at(0);
  EXPECT_EQ(profile.header("Authorization").value_or(""), "Bearer tg-token");
  // Compared with the last poll, not the first, because the time-outs in between ended the use of
  // the earlier connection.
  EXPECT_EQ(profile.connection, fake.requests_to("/login/poll").back().connection);
}

// Each case spoils one step of a working login and states how the error text begins and how many
// polls were sent. Zero polls means that the login ended before polling, one that the bad reply
// was not retried.
TEST_F(TelegramLogin, RepliesThatEndTheLogin) {
  struct Case {
    const char* name;
    const char* path;
    Reply reply;
    // Compared as a prefix, so an empty string accepts any text; the 524 case uses that and is
    // checked by its status instead.
    std::string error;  // the top-level text
    std::size_t polls;
  };
  // The columns count up to the closing bracket: {"error":"down"} has 16 characters, hence column
  // 16. That case also shows that a 500 from /info is reported by what its body lacks, not by its
  // status.
  const std::vector<Case> cases = {
      {"info 500 without bot_username", "/info", Reply::status_code(500, R"({"error":"down"})"),
       "missing field `bot_username` at line 1 column 16", 0},
      {"start without code", "/login/start", Reply::json(R"({"intermediate_token":"it-1"})"),
       "missing field `code` at line 1 column 29", 0},
      {"poll 524", "/login/poll", Reply::status_code(524, "timeout"), "", 1},
      {"poll without token", "/login/poll", Reply::json(R"({"user":{}})"),
       "Login poll reply holds no string \"access_token\" under \"user\"", 1},
      {"poll with a numeric token", "/login/poll", Reply::json(R"({"user":{"access_token":5}})"),
       "Login poll reply holds no string \"access_token\" under \"user\"", 1},
      {"poll with an array", "/login/poll", Reply::json("[]"), "invalid type: sequence, expected struct PollReply at line 1 column 2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at zero.
    test_support::TestServer service;
    service.on("/info", Reply::json(R"({"bot_username":"b"})"));
    service.on("/login/start", Reply::json(R"({"intermediate_token":"it-1","code":"c"})"));
    service.on("/login/poll", Reply::json(kToken));
    // Has to come after the three default replies, since it replaces one of them.
    service.on(c.path, c.reply);
    TGAuthProvider p(service.base_url(), settings());
    auto step = authenticate(p);
    ASSERT_FALSE(step.has_value());
    EXPECT_TRUE(step.error().to_string().starts_with(c.error)) << step.error().to_string();
    EXPECT_EQ(service.requests_to("/login/poll").size(), c.polls);
    // The view compares characters; == on two char pointers would compare addresses.
    if (std::string_view(c.name) == "poll 524") {
      EXPECT_EQ(step.error().http_status(), 524);
      // A 524 from the server is shown as a time-out yet ends the login after one poll, unlike the
      // client's own time-out, which leads to another poll.
      EXPECT_EQ(launcher::app::auth_state::classify_failure(step.error()), launcher::app::AuthStatus::Timeout);
    }
    if (std::string_view(c.name) == "poll without token") { EXPECT_TRUE(step.error().is(TelegramError::MissingAccessToken)); }
  }
}

TEST_F(TelegramLogin, DeepLinkPiecesAreEncodedAndOnlyHttpsLinksAreOpened) {
  fake.on("/info", Reply::json(R"({"bot_username":"a/b?c"})"));
  // Without encoding, the "&" in this code would begin a second start parameter and the "#" would
  // cut off the rest as a fragment.
  fake.on("/login/start", Reply::json(R"({"intermediate_token":"it","code":"x&start=y #z"})"));
  auto p = provider();
  ASSERT_TRUE(authenticate(p).has_value());
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://t.me/a%2Fb%3Fc?start=x%26start%3Dy%20%23z"});

  // These logins still succeed and their links still reach the message; only the opening is left
  // out.
  for (const char* base : {"http://example.com/", "http://127.0.0.1:9/", "javascript:"}) {
    SCOPED_TRACE(base);
    auto s = settings();
    s.link_url = base;
    TGAuthProvider other(fake.base_url(), s);
    // A new provider per round, so the message read below cannot be left over from an earlier one.
    messages = AuthMessageProvider::create(runtime, [] {});
    ASSERT_TRUE(await_on(runtime, other.authenticate(messages)).has_value());
    auto message = runtime.block_on(messages->get_message());
    ASSERT_TRUE(message.has_value());
    // The base is put in front as it is, with no slash added: "javascript:" gives
    // "javascript:a%2Fb%3Fc?start=" and the encoded code.
    EXPECT_EQ(message->get_if<LangMessage::AuthMessage>()->url, std::string(base) + "a%2Fb%3Fc?start=x%26start%3Dy%20%23z");
  }
  // The one entry is from the https login before the loop.
  EXPECT_EQ(opener->opened().size(), 1u) << "a link that is not https was opened";

  // In a test build a loopback http link may be opened.
  auto s = settings();
  s.link_url = "http://127.0.0.1:9/";
  // The same base was refused in the loop above, so this flag alone makes the difference.
  s.allow_loopback_http = true;
  TGAuthProvider loopback(fake.base_url(), s);
  ASSERT_TRUE(await_on(runtime, loopback.authenticate(messages)).has_value());
  EXPECT_EQ(opener->opened().size(), 2u);
}

TEST_F(TelegramLogin, ProfileRefreshNamesAndABaseEndingInASlash) {
  // The base is joined to the paths without trimming, so a final slash gives "//info", and the
  // replies are registered under such paths.
  fake.on("//info", Reply::json(R"({"bot_username":"b"})"));
  fake.on("//login/start", Reply::json(R"({"intermediate_token":"it","code":"c"})"));
  fake.on("//login/poll", Reply::json(kToken));
  fake.on("//login/profile", Reply::status_code(401, "{}"));
  auto slash = provider(fake.base_url() + "/");
  ASSERT_TRUE(authenticate(slash).has_value());
  // Called directly, a refused token comes back as a plain 401 error. Starting a new login after
  // it is left to perform_auth.
  auto refused = await_on(runtime, slash.get_user_info("old"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status(), 401);
  std::vector<std::string> paths;
  for (const auto& r : fake.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"//info", "//login/start", "//login/poll", "//login/profile"}));

  // Whatever token it gets here, refresh asks for a new login without contacting the service,
  // which is why the request count below stays at four.
  auto refreshed = await_on(runtime, slash.refresh("r"));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->value(), AuthStep::Variant(AuthStep::NeedAuthenticate()));
  EXPECT_EQ(fake.requests().size(), 4u);
  EXPECT_EQ(slash.get_auth_url(), std::optional<std::string>(fake.base_url() + "/"));
  EXPECT_EQ(slash.get_name(), "Telegram");
}

// The stored token "expired" is refused by the profile request, the login then runs once, and the
// new token passes. A single perform_auth call covers all of it, so the caller gets finished data
// instead of the 401.
TEST_F(TelegramLogin, RefusedStoredTokensLeadToANewLoginInTheSameTask) {
  std::atomic<int> profiles{0};
  // The reply depends on the token alone: anything but "Bearer tg-token" is refused, so success
  // proves that the new token was used.
  fake.on("/login/profile", [&profiles](const RecordedRequest& r) {
    ++profiles;
    if (r.header("Authorization").value_or("") != "Bearer tg-token") return Reply::status_code(401, "{}");
    return Reply::json(R"({"uuid":"0a1b","username":"Alex"})");
  });
  auto p = provider();
  launcher::auth::AuthData stored("expired", std::nullopt, UserInfo("0a1b", "Alex"));
  auto data = await_on(runtime, launcher::auth::perform_auth(p, stored, messages));
  ASSERT_TRUE(data.has_value()) << data.error().detailed();
  EXPECT_EQ(data->access_token, "tg-token");
  EXPECT_EQ(data->user_info, UserInfo("0a1b", "Alex"));
  // One profile request with the stored token and one with the new token.
  EXPECT_EQ(profiles.load(), 2);
  EXPECT_EQ(fake.requests_to("/login/start").size(), 1u);
}

}  // namespace
