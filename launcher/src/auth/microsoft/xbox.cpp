// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/microsoft/xbox.hpp"

#include "build_settings.hpp"

namespace launcher::auth::microsoft {

namespace http = shared::http;
using shared::Result;

// Turns a Microsoft access token into a game-services token through three posts made one after the
// other. The first reply gives an Xbox Live token and a user hash, the second trades that token
// for an XSTS token, and the third sends hash and XSTS token together to log in.
// exchange_microsoft_token drives the sequence and stops at the first error. Account refusals are
// recognised in the second step only, while missing claims can be reported from the first as well.
XboxEndpoints XboxEndpoints::from_build() {
  XboxEndpoints e;
  e.user_auth_url = std::string(build_config::xbox_user_auth_url);
  e.site_name = std::string(build_config::xbox_site_name);
  e.relying_party = std::string(build_config::xbox_relying_party);
  e.xsts_url = std::string(build_config::xsts_url);
  e.services_url = std::string(build_config::minecraft_services_url);
  e.services_host = std::string(build_config::minecraft_services_host);
  return e;
}

std::string_view error_text(MinecraftAuthorizationError error) {
  switch (error) {
    case MinecraftAuthorizationError::AddToFamily: return "Minor must be added to microsoft family";
    case MinecraftAuthorizationError::NoXbox: return "Account does not have xbox";
    case MinecraftAuthorizationError::MissingClaims: return "missing claims from response";
  }
  return "missing claims from response";
}

namespace {

shared::Error refusal(MinecraftAuthorizationError e) { return shared::Error::module(e); }

}  // namespace

// A failed request comes back as the client's error; a reply that arrives must hold both Token and
// DisplayClaims to be read.
asio::awaitable<Result<XboxLiveAuthenticationResponse>> MinecraftAuthorizationFlow::xbox_token(
    std::string microsoft_access_token) {
  XboxTokenRequest request;
  request.properties.auth_method = "RPS";
  request.properties.rps_ticket = std::move(microsoft_access_token);
  request.properties.site_name = endpoints_.site_name;
  request.relying_party = endpoints_.relying_party;
  request.token_type = "JWT";
  std::string body = shared::json::write(request);
  std::string url = endpoints_.user_auth_url + "/user/authenticate";
  auto reply = co_await client_->post_json(std::move(url), std::move(body), limits_.applied());
  if (!reply) co_return shared::fail(std::move(reply.error()));
  co_return shared::json::read<XboxLiveAuthenticationResponse>(reply->body);
}

asio::awaitable<Result<XboxLiveAuthenticationResponse>> MinecraftAuthorizationFlow::xbox_security_token(
    std::string xbox_token) {
  XstsRequest request;
  request.properties.sandbox_id = "RETAIL";
  request.properties.user_tokens.push_back(std::move(xbox_token));
  // This relying party is built from the game-services host, unlike the configured one sent in the
  // first request.
  request.relying_party = "rp://" + endpoints_.services_host + "/";
  request.token_type = "JWT";
  std::string body = shared::json::write(request);
  std::string url = endpoints_.xsts_url + "/xsts/authorize";
  http::RequestOptions options;
  // Raw status lets a 401 arrive as a reply with its body, which holds the refusal code; otherwise
  // the branch below could not read it.
  options.raw_status = true;
  auto reply = co_await client_->post_json(url, std::move(body), limits_.applied(std::move(options)));
  if (!reply) co_return shared::fail(std::move(reply.error()));
  if (reply->status == 401) {
    auto refused = shared::json::read<XboxLiveAuthenticationResponseError>(reply->body);
    // A 401 body that does not read as the error record is reported as missing claims, and the
    // parse error is dropped.
    if (!refused) co_return shared::fail(refusal(MinecraftAuthorizationError::MissingClaims));
    // The codes are compared as 64-bit values because they do not fit a signed 32-bit integer:
    // 2148916238 is above 2147483647.
    if (refused->xerr == kXErrAddToFamily) co_return shared::fail(refusal(MinecraftAuthorizationError::AddToFamily));
    if (refused->xerr == kXErrNoXbox) co_return shared::fail(refusal(MinecraftAuthorizationError::NoXbox));
    co_return shared::fail(refusal(MinecraftAuthorizationError::MissingClaims));
  }
  // Since raw status leaves the checking to this method, the remaining error statuses, such as
  // 500, are turned into errors here before the body is parsed as a token.
  if (reply->status >= 400) co_return shared::fail(shared::Error::http_status(reply->status, reply->url));
  co_return shared::json::read<XboxLiveAuthenticationResponse>(reply->body);
}

asio::awaitable<Result<MinecraftAuthenticationResponse>> MinecraftAuthorizationFlow::exchange_microsoft_token(
    std::string microsoft_access_token) {
  auto user = co_await xbox_token(std::move(microsoft_access_token));
  if (!user) co_return shared::fail(std::move(user.error()));

  std::string user_hash;
  auto group = user->display_claims.find("xui");
  // The emptiness check must come before front() below, which is undefined on an empty vector.
  if (group == user->display_claims.end() || group->second.empty()) {
    co_return shared::fail(refusal(MinecraftAuthorizationError::MissingClaims));
  }
  // Only the first entry is consulted: a claim "xui" holding [{"uhs": "123"}] gives the hash
  // "123".
  auto uhs = group->second.front().find("uhs");
  if (uhs == group->second.front().end()) co_return shared::fail(refusal(MinecraftAuthorizationError::MissingClaims));
  user_hash = uhs->second;

  auto xsts = co_await xbox_security_token(user->token);
  if (!xsts) co_return shared::fail(std::move(xsts.error()));

  MinecraftLoginRequest request;
  // The hash comes from the first reply and the token from the second: "123" and "abc" give
  // "XBL3.0 x=123;abc".
  request.identity_token = "XBL3.0 x=" + user_hash + ";" + xsts->token;
  std::string body = shared::json::write(request);
  std::string url = endpoints_.services_url + "/authentication/login_with_xbox";
  auto reply = co_await client_->post_json(std::move(url), std::move(body), limits_.applied());
  if (!reply) co_return shared::fail(std::move(reply.error()));
  // All four fields of the login reply are required, including username, which the sign-in itself
  // does not use.
  co_return shared::json::read<MinecraftAuthenticationResponse>(reply->body);
}

}  // namespace launcher::auth::microsoft
