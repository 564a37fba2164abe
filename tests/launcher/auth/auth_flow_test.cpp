// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/auth_flow.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::auth::AuthData;
using launcher::auth::AuthError;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthProvider;
using launcher::auth::AuthResultData;
using launcher::auth::AuthStep;
using launcher::auth::StepTask;
using launcher::auth::UserInfo;
using launcher::lang::LangMessage;
using shared::Error;
using shared::Result;

// A back-end whose answers the test scripts; it records every call.
class ScriptedProvider final : public AuthProvider {
 public:
  // Each default reports a test failure and returns an error, so a test scripts just the calls it
  // expects and a stray one shows up by name.
  std::function<Result<AuthStep>()> on_authenticate = [] { return fail_test("authenticate"); };
  std::function<Result<AuthStep>(const std::string&)> on_refresh = [](const std::string&) {
    return fail_test("refresh");
  };
  std::function<Result<AuthStep>(const std::string&)> on_user_info = [](const std::string&) {
    return fail_test("get_user_info");
  };
  std::vector<std::string> calls;

  // The call is recorded before the script runs, so a scripted failure still appears in the list.
  // The message provider is ignored, since a scripted login prompts nobody.
  StepTask authenticate(std::shared_ptr<AuthMessageProvider>) override {
    calls.push_back("authenticate");
    co_return on_authenticate();
  }
  // The token becomes part of the recorded text, so the expected lists check which token was sent
  // as well as the order of the calls.
  StepTask refresh(std::string token) override {
    calls.push_back("refresh " + token);
    co_return on_refresh(token);
  }
  StepTask get_user_info(std::string token) override {
    calls.push_back("user_info " + token);
    co_return on_user_info(token);
  }
  std::optional<std::string> get_auth_url() const override { return std::nullopt; }
  std::string get_name() const override { return "Scripted"; }

 private:
  // ADD_FAILURE is non-fatal and may therefore stand in a function that returns a value. The error
  // returned after it gives the flow an ordinary failed step to handle.
  static Result<AuthStep> fail_test(const char* what) {
    ADD_FAILURE() << "unexpected call of " << what;
    return shared::fail_text("unexpected call");
  }
};

// Leaving out the second argument models a back-end that issues an access token alone.
Result<AuthStep> tokens(std::string access, std::optional<std::string> refresh = std::nullopt) {
  return AuthStep::have_tokens(AuthResultData(std::move(access), std::move(refresh)));
}
// The uuid is built from the name: done("Steve") gives uuid-Steve. It can't equal the old-uuid of
// the stored accounts, so a result shows which identity was used.
Result<AuthStep> done(const std::string& name) { return AuthStep::done(UserInfo("uuid-" + name, name)); }
// The status is what the flow decides on: from the profile check, 401 and 403 lead to a renewal,
// while 500 ends the login.
Result<AuthStep> refused(int status) { return shared::fail(Error::http_status(status, "http://127.0.0.1/profile")); }

class AuthFlow : public ::testing::Test {
 protected:
  // The provider is passed by reference and has to live until the flow ends. block_on returns the
  // finished result, so the recorded calls are complete when a test reads them.
  Result<AuthData> run(AuthProvider& provider, std::optional<AuthData> stored) {
    return runtime.block_on(launcher::auth::perform_auth(provider, std::move(stored), messages));
  }
  // Must stay above messages, which is created from it: members are initialised in this order and
  // destroyed in reverse.
  shared::runtime::Runtime runtime{2, 1};
  std::shared_ptr<AuthMessageProvider> messages = AuthMessageProvider::create(runtime, {});
};

// The identity is one that no scripted profile reply returns, so a flow that trusted the stored
// user would fail the comparisons.
const AuthData kStored("stored-access", "stored-refresh", UserInfo("old-uuid", "Old"));
// Differs from kStored in the missing refresh token alone, which turns a refused check into an
// interactive login.
const AuthData kStoredWithoutRefresh("stored-access", std::nullopt, UserInfo("old-uuid", "Old"));

TEST_F(AuthFlow, TypicalRuns) {
  {
    SCOPED_TRACE("fresh login: authenticate, check, done");
    ScriptedProvider p;
    p.on_authenticate = [] { return tokens("a1", "r1"); };
    p.on_user_info = [](const std::string&) { return done("Steve"); };
    // Without stored data the flow has nothing to check and starts with authenticate; with kStored
    // its first call is the profile check.
    auto data = run(p, std::nullopt);
    ASSERT_TRUE(data) << data.error().detailed();
    EXPECT_EQ(*data, AuthData("a1", "r1", UserInfo("uuid-Steve", "Steve")));
    // Comparing the whole list also rules out extra calls, such as a needless refresh.
    EXPECT_EQ(p.calls, (std::vector<std::string>{"authenticate", "user_info a1"}));
  }
  {
    SCOPED_TRACE("stored tokens still valid: the stored identity is not used");
    ScriptedProvider p;
    p.on_user_info = [](const std::string&) { return done("New"); };
    auto data = run(p, kStored);
    ASSERT_TRUE(data);
    // The tokens are kept as they were, while uuid and name come from the profile reply.
    EXPECT_EQ(*data, AuthData("stored-access", "stored-refresh", UserInfo("uuid-New", "New")));
    EXPECT_EQ(p.calls, (std::vector<std::string>{"user_info stored-access"}));
  }
  {
    SCOPED_TRACE("expired access token: refresh, then check the new pair");
    ScriptedProvider p;
    // The answer depends on the token: the stored one is refused each time, so the login can
    // succeed only if the second check uses the token from the refresh.
    p.on_user_info = [](const std::string& t) { return t == "stored-access" ? refused(401) : done("S"); };
    // The new pair has no refresh token on purpose of the comparison below: a flow that kept
    // stored-refresh when none was issued would give a different AuthData.
    p.on_refresh = [](const std::string&) { return tokens("a2", std::nullopt); };
    auto data = run(p, kStored);
    ASSERT_TRUE(data);
    // The new pair replaces the held one, refresh token included.
    EXPECT_EQ(*data, AuthData("a2", std::nullopt, UserInfo("uuid-S", "S")));
    EXPECT_EQ(p.calls, (std::vector<std::string>{"user_info stored-access", "refresh stored-refresh", "user_info a2"}));
  }
  {
    SCOPED_TRACE("refused token without refresh token: straight to an interactive login");
    ScriptedProvider p;
    // 403 stands in for 401 here, as both count as a refused token. With no refresh token held,
    // on_refresh keeps its failing default and must not be reached.
    p.on_user_info = [](const std::string& t) { return t == "stored-access" ? refused(403) : done("S"); };
    p.on_authenticate = [] { return tokens("a3"); };
    auto data = run(p, kStoredWithoutRefresh);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->access_token, "a3");
    EXPECT_EQ(p.calls, (std::vector<std::string>{"user_info stored-access", "authenticate", "user_info a3"}));
  }
  {
    SCOPED_TRACE("a back-end that cannot refresh asks for a new login from refresh");
    ScriptedProvider p;
    p.on_user_info = [](const std::string& t) { return t == "stored-access" ? refused(401) : done("S"); };
    // Asking for a new login is a successful step, not an error, so the flow goes on to
    // authenticate. A refresh that returns an error ends the login instead, as the next test
    // shows.
    p.on_refresh = [](const std::string&) { return Result<AuthStep>(AuthStep::need_authenticate()); };
    p.on_authenticate = [] { return tokens("a4"); };
    auto data = run(p, kStored);
    ASSERT_TRUE(data);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"user_info stored-access", "refresh stored-refresh", "authenticate",
                                                 "user_info a4"}));
  }
}

// Each case starts from kStored and lists the calls up to the failing one. A retry or a fallback
// would make the recorded list longer than the expected one.
TEST_F(AuthFlow, ErrorsEndTheLoginUnchanged) {
  struct Case {
    const char* name;
    std::function<void(ScriptedProvider&)> script;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"server error from the profile request: no refresh attempt",
       [](ScriptedProvider& p) { p.on_user_info = [](const std::string&) { return refused(500); }; },
       {"user_info stored-access"}},
      {"a failed refresh does not fall back to an interactive login",
       [](ScriptedProvider& p) {
         // The 401 is needed to get as far as the refresh. The 400 then comes from the refresh
         // itself, and on_authenticate, left unscripted, would report a failure if the flow fell
         // back to it.
         p.on_user_info = [](const std::string&) { return refused(401); };
         p.on_refresh = [](const std::string&) { return refused(400); };
       },
       {"user_info stored-access", "refresh stored-refresh"}},
      {"a connection failure of the profile request",
       [](ScriptedProvider& p) {
         // A connection failure carries no refusal of the token, so the flow must not spend the
         // refresh token on it.
         p.on_user_info = [](const std::string&) {
           return Result<AuthStep>(shared::fail(Error::http({.connect = true}, 7, "refused", "http://127.0.0.1/")));
         };
       },
       {"user_info stored-access"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case keeps the recorded calls of one case out of the next.
    ScriptedProvider p;
    c.script(p);
    auto data = run(p, kStored);
    ASSERT_FALSE(data);
    EXPECT_EQ(p.calls, c.calls);
  }
  // The same rule for a fresh login, where the first step already fails.
  ScriptedProvider p;
  p.on_authenticate = [] { return Result<AuthStep>(shared::fail(Error::http({.timeout = true}, 28, "t", "u"))); };
  auto data = run(p, std::nullopt);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().is_timeout());
  // The error arrives without added context, so callers can still tell its kind, here a timeout.
  EXPECT_TRUE(data.error().contexts().empty());
}

// Refuses the first `refusals` access tokens; each refresh hands out a new pair.
ScriptedProvider refusing(int refusals) {
  ScriptedProvider p;
  // The counters live on the heap because the callbacks outlive this function. Copies of a
  // callback share one counter, and a non-mutable lambda can still change the value behind the
  // pointer.
  auto left = std::make_shared<int>(refusals);
  auto issued = std::make_shared<int>(0);
  p.on_user_info = [left](const std::string&) {
    // Refusals are counted by call, whatever token is sent.
    if (*left > 0) {
      --*left;
      return refused(401);
    }
    return done("S");
  };
  p.on_refresh = [issued](const std::string&) {
    // Counting up before use makes the first pair a1/r1, so the number in a token tells how many
    // refreshes were made.
    ++*issued;
    return tokens("a" + std::to_string(*issued), "r" + std::to_string(*issued));
  };
  return p;
}

TEST_F(AuthFlow, ALoginMustBeDoneWithinTenPasses) {
  // Stored tokens refused four times: HaveTokens and NeedRefresh alternate for
  // eight passes, the fifth pair is accepted in pass 9 and Done is pass 10.
  ScriptedProvider enough = refusing(4);
  auto data = run(enough, kStored);
  ASSERT_TRUE(data) << data.error().detailed();
  // Four refusals cost four refreshes, so the accepted token is the one from the fourth, a4.
  EXPECT_EQ(data->access_token, "a4");
  EXPECT_EQ(data->refresh_token, "r4");

  // One refusal more would need pass 11.
  ScriptedProvider too_many = refusing(5);
  auto failed = run(too_many, kStored);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(AuthError::InfiniteAuthLoop));
  EXPECT_EQ(failed.error().to_string(), "Auth loop exceeded max iterations");
  EXPECT_EQ(too_many.calls.size(), 10u);  // five checks, five refreshes, and no eleventh call
  // The refreshes use stored-refresh, r1, r2, r3 and r4. The fifth one issues a5, but the pass
  // limit is reached before that token can be checked.
  EXPECT_EQ(too_many.calls.back(), "refresh r4");

  // A back-end that never stops asking for a login.
  ScriptedProvider looping;
  // No tokens are held at this point, so a request to refresh has nothing to send and leads back
  // to authenticate. That takes two passes a round, and ten passes make five calls.
  looping.on_authenticate = [] { return Result<AuthStep>(AuthStep::need_refresh()); };
  auto loop = run(looping, std::nullopt);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().is(AuthError::InfiniteAuthLoop));
  EXPECT_EQ(looping.calls.size(), 5u);  // authenticate, (refresh spent without a call), ... five times
}

// A back-end whose profile request goes to a loopback server through the real
// HTTP client: the server refuses the old token with 401.
class LoopbackProvider final : public AuthProvider {
 public:
  explicit LoopbackProvider(std::string profile_url) : profile_url_(std::move(profile_url)) {}
  StepTask authenticate(std::shared_ptr<AuthMessageProvider>) override {
    // The flow should recover through refresh; if it came here instead, this error would end the
    // login and fail the test.
    co_return shared::fail_text("no interactive login in this test");
  }
  // Answers without a request, so the server sees profile checks and nothing else.
  StepTask refresh(std::string) override { co_return AuthStep::have_tokens(AuthResultData("fresh", "r2")); }
  StepTask get_user_info(std::string token) override {
    // The client and the options are locals of the coroutine and so stay alive across the co_await
    // below.
    auto client = shared::http::Client::create();
    if (!client) co_return shared::fail(std::move(client.error()));
    shared::http::Header authorization;
    authorization.name = "Authorization";
    authorization.value = "Bearer " + token;
    shared::http::RequestOptions options;
    options.headers.push_back(authorization);
    auto body = co_await (*client)->get_json(profile_url_, options);
    // The client's error is passed on as it is, because the flow needs its HTTP status to tell a
    // refused token from a server failure.
    if (!body) co_return shared::fail(std::move(body.error()));
    auto user = UserInfo::deserialize(*body);
    if (!user) co_return shared::fail(std::move(user.error()));
    co_return AuthStep::done(std::move(*user));
  }
  std::optional<std::string> get_auth_url() const override { return std::nullopt; }
  std::string get_name() const override { return "Loopback"; }

 private:
  std::string profile_url_;
};

TEST_F(AuthFlow, ARealUnauthorizedReplyLeadsToARefresh) {
  test_support::TestServer server;
  server.on("/profile", [](const test_support::RecordedRequest& r) {
    // Any token but the refreshed one gets 401, so stored-access is refused and fresh is accepted.
    if (r.header("Authorization") != std::optional<std::string_view>("Bearer fresh")) {
      return test_support::Reply::status_code(401, "{\"error\":\"expired\"}");
    }
    return test_support::Reply::json(R"({"uuid":"0123","username":"Steve"})");
  });
  server.on("/broken", test_support::Reply::status_code(500));

  LoopbackProvider provider(server.url("/profile"));
  auto data = run(provider, kStored);
  ASSERT_TRUE(data) << data.error().detailed();
  EXPECT_EQ(*data, AuthData("fresh", "r2", UserInfo("0123", "Steve")));
  // One request with the stored token and one with the fresh token.
  EXPECT_EQ(server.requests_to("/profile").size(), 2u);

  LoopbackProvider broken(server.url("/broken"));
  auto failed = run(broken, kStored);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status(), 500);
  // A single request shows that a 500 leads neither to a retry nor to a refresh followed by a
  // second check.
  EXPECT_EQ(server.requests_to("/broken").size(), 1u);
}

// ---- the message provider ----

TEST(AuthMessageProvider, MessagesReplaceEachOtherAndClearLeavesNicknameRequests) {
  shared::runtime::Runtime runtime(2, 1);
  // Atomic because the callback may run on a runtime thread while the test thread reads the count.
  std::atomic<int> repaints = 0;
  auto messages = AuthMessageProvider::create(runtime, [&] { ++repaints; });
  EXPECT_FALSE(runtime.block_on(messages->get_message()));
  EXPECT_FALSE(runtime.block_on(messages->is_offline_nickname_requested()));

  runtime.block_on(messages->set_message(LangMessage::DeviceAuthMessage("https://a/?code=X", "X")));
  runtime.block_on(messages->set_message(LangMessage::AuthMessage("https://b/")));
  EXPECT_EQ(runtime.block_on(messages->get_message()), std::optional<LangMessage>(LangMessage::AuthMessage("https://b/")));
  // One repaint for each set_message; the reads in between cause none.
  EXPECT_EQ(repaints.load(), 2);

  // A waiting nickname request survives `clear`, and is answered through the channel.
  std::promise<std::string> received;
  // The closure is handed to co_spawn uncalled, so asio keeps it for as long as the coroutine
  // runs. A lambda's captures live in the closure, not in the coroutine frame.
  auto wait = [messages, &received]() -> asio::awaitable<void> {
    received.set_value(co_await messages->request_offline_nickname());
  };
  // The coroutine runs on its own, so the loop below waits until its request is registered;
  // clearing earlier would not test that a waiting request survives.
  asio::co_spawn(runtime.executor(), wait, asio::detached);
  while (!runtime.block_on(messages->is_offline_nickname_requested())) std::this_thread::sleep_for(1ms);
  runtime.block_on(messages->clear());
  EXPECT_FALSE(runtime.block_on(messages->get_message()));
  EXPECT_TRUE(runtime.block_on(messages->is_offline_nickname_requested()));

  runtime.block_on(messages->set_offline_nickname("Steve"));
  EXPECT_FALSE(runtime.block_on(messages->is_offline_nickname_requested()));
  auto future = received.get_future();
  // The answer resumes the waiting coroutine at some later moment. The time limit turns a lost
  // answer into a failed check instead of an endless wait.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "Steve");
}

// GoogleTest runs suites whose names end in DeathTest before the others. The runtime is created
// inside the tested statement because that statement runs in a child process, and threads started
// before a fork do not exist there.
TEST(AuthMessageProviderDeathTest, OnlyAuthorisationMessagesAreAccepted) {
  EXPECT_EXIT(
      {
        shared::runtime::Runtime runtime(1, 1);
        auto messages = AuthMessageProvider::create(runtime, {});
        runtime.block_on(messages->set_message(LangMessage::Retry{}));
      },
      ::testing::ExitedWithCode(1), "Expected AuthMessage, got Retry");
}

}  // namespace
