// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "auth/microsoft/xbox.hpp"
#include "microsoft_fixture.hpp"

namespace {

using launcher::auth::microsoft::MinecraftAuthenticationResponse;
using launcher::auth::microsoft::MinecraftAuthorizationError;
using launcher::auth::microsoft::MinecraftAuthorizationFlow;
using microsoft_test::FakeServices;
using microsoft_test::Reply;

class MicrosoftXbox : public ::testing::Test {
 protected:
  // Builds a new client and flow for each call. block_on finishes the whole exchange before it
  // returns, so these locals outlive the coroutine that uses them. EXPECT is used because ASSERT
  // cannot return from a function with a result.
  shared::Result<MinecraftAuthenticationResponse> exchange(std::string token = "ms-access-token") {
    auto client = shared::http::Client::create();
    EXPECT_TRUE(client.has_value());
    MinecraftAuthorizationFlow flow(*client, fake.endpoints());
    return runtime.block_on(flow.exchange_microsoft_token(std::move(token)));
  }

  shared::runtime::Runtime runtime{2};
  FakeServices fake;
};

// The token contains a slash and equals signs, which must reach the JSON unescaped.
TEST_F(MicrosoftXbox, SendsTheThreeBodiesByteForByteAndUsesTheFirstUserHash) {
  auto reply = exchange("EwA+ms/token==");
  ASSERT_TRUE(reply.has_value()) << reply.error().detailed();
  EXPECT_EQ(reply->access_token, "game-token");
  EXPECT_EQ(reply->expires_in, 86400u);

  // The text is compared as a whole, so a changed key order or an added space fails too. The
  // one-element vector also checks that the step was requested exactly once.
  EXPECT_EQ(fake.bodies("/user/authenticate"),
            std::vector<std::string>{R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"EwA+ms/token==",)"
                                     R"("SiteName":"user.auth.example"},"RelyingParty":"http://auth.example",)"
                                     R"("TokenType":"JWT"})"});
  EXPECT_EQ(fake.bodies("/xsts/authorize"),
            std::vector<std::string>{R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["xbl-user-token"]},)"
                                     R"("RelyingParty":"rp://api.services.example/","TokenType":"JWT"})"});
  // The identity token joins the user hash and the XSTS token with a semicolon: hash-1 and
  // xsts-token give "x=hash-1;xsts-token".
  EXPECT_EQ(fake.bodies("/authentication/login_with_xbox"),
            std::vector<std::string>{R"({"identityToken":"XBL3.0 x=hash-1;xsts-token"})"});
  for (const auto& r : fake.server.requests()) {
    EXPECT_EQ(r.method, "POST");
    // A missing header becomes an empty string, so it fails the comparison instead of throwing.
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json") << r.path;
  }
}

TEST_F(MicrosoftXbox, UserReplyWithoutAHashIsMissingClaimsAndStopsBeforeXsts) {
  // The three bodies cover an empty list, no list at all, and an entry without the hash. Each has
  // a Token, so only the claims can be at fault.
  for (const char* body : {R"({"Token":"t","DisplayClaims":{"xui":[]}})", R"({"Token":"t","DisplayClaims":{}})",
                           R"({"Token":"t","DisplayClaims":{"xui":[{"other":"x"}]}})"}) {
    SCOPED_TRACE(body);
    fake.server.on("/user/authenticate", Reply::json(body));
    auto reply = exchange();
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().is(MinecraftAuthorizationError::MissingClaims));
    EXPECT_EQ(reply.error().to_string(), "missing claims from response");
  }
  // The server keeps its requests across the loop, so this one check covers all three bodies.
  EXPECT_TRUE(fake.server.requests_to("/xsts/authorize").empty());
}

// A 401 from XSTS is turned into a specific error by its XErr number: 2148916233 gives NoXbox and
// 2148916238 gives AddToFamily. Another number, an empty body or an incomplete one gives
// MissingClaims.
TEST_F(MicrosoftXbox, Xsts401IsReadForItsXErr) {
  struct Case {
    std::string body;
    MinecraftAuthorizationError error;
    const char* text;
  };
  // Completes the JSON object that the first three cases leave open. The last case has a known
  // XErr but no Redirect, and it ends as MissingClaims: the number alone is not enough.
  const std::string tail = R"(,"Message":"","Redirect":"https://start.ui.xboxlive.com/x"})";
  const std::vector<Case> cases = {
      {R"({"Identity":"0","XErr":2148916233)" + tail, MinecraftAuthorizationError::NoXbox, "Account does not have xbox"},
      {R"({"Identity":"0","XErr":2148916238)" + tail, MinecraftAuthorizationError::AddToFamily,
       "Minor must be added to microsoft family"},
      {R"({"Identity":"0","XErr":2148916235)" + tail, MinecraftAuthorizationError::MissingClaims,
       "missing claims from response"},
      {"", MinecraftAuthorizationError::MissingClaims, "missing claims from response"},
      {R"({"Identity":"0","XErr":2148916233,"Message":""})", MinecraftAuthorizationError::MissingClaims,
       "missing claims from response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.server.on("/xsts/authorize", Reply::status_code(401, c.body));
    auto reply = exchange();
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().is(c.error));
    EXPECT_EQ(reply.error().to_string(), c.text);
  }
  EXPECT_TRUE(fake.server.requests_to("/authentication/login_with_xbox").empty());
}

TEST_F(MicrosoftXbox, OtherErrorStatusesAreHttpErrorsWithTheirStatusAndNoToken) {
  for (int status : {403, 500}) {
    // The body carries the XErr that means NoXbox under a 401. With 403 or 500 it must be ignored
    // and the status reported.
    fake.server.on("/xsts/authorize", Reply::status_code(status, R"({"XErr":2148916233})"));
    auto reply = exchange("secret-ms-token");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().http_status(), status);
    EXPECT_EQ(reply.error().url(), fake.server.url("/xsts/authorize"));
    // The token passed in contains "secret", so finding that word in the detailed text would mean
    // the token had leaked into it.
    EXPECT_EQ(reply.error().detailed().find("secret"), std::string::npos);
  }
  // The XSTS step still answers 500 from the loop, so seeing 400 here shows that the exchange
  // ended at the first step.
  fake.server.on("/user/authenticate", Reply::status_code(400));
  auto reply = exchange();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().http_status(), 400);
}

TEST_F(MicrosoftXbox, LoginReplyMustSayBearerAndCarryItsExpiry) {
  // In turn: a lower-case token type, no expiry, and a negative expiry. All three count as
  // malformed JSON replies, not as authorisation errors.
  for (const char* body : {R"({"username":"u","access_token":"a","token_type":"bearer","expires_in":1})",
                           R"({"username":"u","access_token":"a","token_type":"Bearer"})",
                           R"({"username":"u","access_token":"a","token_type":"Bearer","expires_in":-1})"}) {
    SCOPED_TRACE(body);
    fake.server.on("/authentication/login_with_xbox", Reply::json(body));
    auto reply = exchange();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), shared::ErrorKind::Json);
  }
  // The lower-case body is sent again to check that the message names the spelling it expects.
  fake.server.on("/authentication/login_with_xbox", Reply::json(R"({"username":"u","access_token":"a","token_type":"bearer","expires_in":1})"));
  auto reply = exchange();
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().to_string().find("`Bearer`"), std::string::npos) << reply.error().to_string();
}

TEST_F(MicrosoftXbox, RefusedConnectionIsTheHttpClientsOwnError) {
  auto client = shared::http::Client::create();
  auto endpoints = fake.endpoints();
  // Only the first service is moved to a refusing address. The loop below cuts trailing slashes,
  // and its empty() test keeps back() off an empty string.
  endpoints.user_auth_url = test_support::refused_url("");
  while (!endpoints.user_auth_url.empty() && endpoints.user_auth_url.back() == '/') endpoints.user_auth_url.pop_back();
  MinecraftAuthorizationFlow flow(*client, endpoints);
  auto reply = runtime.block_on(flow.exchange_microsoft_token("t"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is_connect_failure());
}

}  // namespace
