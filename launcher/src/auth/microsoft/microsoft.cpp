// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/microsoft/microsoft.hpp"

#include "auth/auth_flow.hpp"
#include "build_settings.hpp"

namespace launcher::auth::microsoft {

namespace http = shared::http;
using shared::Result;

// Signs a player in by device code, renews a sign-in from a refresh token, and reads the player's
// game profile. A sign-in first gets Microsoft tokens through get_ms_token, and a renewal gets
// them from the refresh grant; both then pass through exchange, which trades the Microsoft access
// token for a game-services one. The profile lookup stands apart and needs that game-services
// token. The methods share only the settings, and the first step that fails ends the operation
// with its error.
std::string_view error_text(AuthError error) {
  switch (error) {
    case AuthError::AuthTimeout: return "Timeout during authentication";
  }
  return "Timeout during authentication";
}

// Polling, limits, proxies and the loopback switch keep their defaults here, so a caller that
// needs other values sets them on the result.
MicrosoftSettings MicrosoftSettings::from_build(std::shared_ptr<shared::platform::Opener> opener) {
  MicrosoftSettings s;
  s.client_id = std::string(build_config::microsoft_client_id);
  s.login_url = std::string(build_config::microsoft_login_url);
  s.xbox = XboxEndpoints::from_build();
  s.opener = std::move(opener);
  return s;
}

// Sign-in and renewal both ask for this scope, so a change here affects both.
std::string scope(const MicrosoftSettings& settings) { return "service::" + settings.xbox.site_name + "::MBI_SSL"; }

// The paths bring their own leading slash, so login_url must not end in one.
oauth::OAuthClient get_oauth_client(const MicrosoftSettings& settings) {
  return oauth::OAuthClient(settings.client_id, settings.login_url + "/oauth20_connect.srf",
                            settings.login_url + "/oauth20_token.srf", settings.limits);
}

namespace {

// With redirects off, a device code or refresh token is posted only to the configured address and
// is not carried on to another one.
Result<std::shared_ptr<http::Client>> client_without_redirects(const http::ProxySettings& proxies) {
  http::ClientOptions options;
  options.follow_redirects = false;
  options.proxies = proxies;
  return http::Client::create(std::move(options));
}

}  // namespace

asio::awaitable<Result<oauth::TokenResponse>> MicrosoftAuthProvider::get_ms_token(
    std::shared_ptr<AuthMessageProvider> messages) {
  auto oauth_client = get_oauth_client(settings_);
  auto device_http = client_without_redirects(settings_.proxies);
  if (!device_http) co_return shared::fail(std::move(device_http.error()));
  auto device = co_await oauth_client.request_device_code(*device_http, scope(settings_));
  if (!device) co_return shared::fail(std::move(device.error()));

  auto link = oauth::link_with_code(device->verification_uri, device->user_code);
  if (!link) co_return shared::fail(std::move(link.error()));
  // Without an opener, or with a link that fails the check, nothing is opened and the sign-in goes
  // on with the message alone.
  if (settings_.opener && oauth::is_openable_link(*link, settings_.allow_loopback_http)) settings_.opener->open(*link);
  lang::LangMessage::DeviceAuthMessage device_message(*link, device->user_code);
  lang::LangMessage message(std::move(device_message));
  // The message has to be out before polling starts, because polling waits for the user to act on
  // it.
  co_await messages->set_message(std::move(message));

  auto poll_http = client_without_redirects(settings_.proxies);
  if (!poll_http) co_return shared::fail(std::move(poll_http.error()));
  // The device reply is moved away here, so the link and the message, which read its fields, must
  // be built earlier.
  auto tokens = co_await oauth_client.poll_device_token(*poll_http, std::move(*device), settings_.polling);
  if (!tokens) {
    // An expired device code becomes this back-end's own timeout; other polling errors pass
    // through unchanged.
    if (tokens.error().is(oauth::OAuthError::ExpiredToken)) co_return shared::fail(shared::Error::module(AuthError::AuthTimeout));
    co_return shared::fail(std::move(tokens.error()));
  }
  co_return std::move(*tokens);
}

asio::awaitable<Result<AuthStep>> MicrosoftAuthProvider::exchange(oauth::TokenResponse tokens) {
  auto http_client = http::Client::create({.proxies = settings_.proxies});
  if (!http_client) co_return shared::fail(std::move(http_client.error()));
  MinecraftAuthorizationFlow flow(*http_client, settings_.xbox, settings_.limits);
  auto game = co_await flow.exchange_microsoft_token(std::move(tokens.access_token));
  if (!game) co_return shared::fail(std::move(game.error()));
  // The pair is mixed on purpose: the access token and its lifetime come from game services, the
  // refresh token from Microsoft. An expires_in of 86400 is stored as 86400 seconds, one day.
  AuthResultData data(std::move(game->access_token), std::move(tokens.refresh_token),
                      std::chrono::seconds(game->expires_in));
  co_return AuthStep::have_tokens(std::move(data));
}

StepTask MicrosoftAuthProvider::authenticate(std::shared_ptr<AuthMessageProvider> messages) {
  auto tokens = co_await get_ms_token(messages);
  if (!tokens) co_return shared::fail(std::move(tokens.error()));
  // Reached only once the tokens have arrived, so the link and code stay on show for as long as
  // the user needs them.
  co_await messages->clear();
  co_return co_await exchange(std::move(*tokens));
}

// Needs no user action. The refresh token passed on is the one in the reply, not the argument.
StepTask MicrosoftAuthProvider::refresh(std::string refresh_token) {
  auto oauth_client = get_oauth_client(settings_);
  auto http_client = client_without_redirects(settings_.proxies);
  if (!http_client) co_return shared::fail(std::move(http_client.error()));
  auto tokens = co_await oauth_client.refresh(*http_client, std::move(refresh_token), scope(settings_));
  if (!tokens) co_return shared::fail(std::move(tokens.error()));
  co_return co_await exchange(std::move(*tokens));
}

StepTask MicrosoftAuthProvider::get_user_info(std::string access_token) {
  auto http_client = http::Client::create({.proxies = settings_.proxies});
  if (!http_client) co_return shared::fail(std::move(http_client.error()));
  auto body = co_await (*http_client)->get_json(settings_.xbox.services_url + "/minecraft/profile",
                                                settings_.limits.applied(http::RequestOptions::bearer(access_token)));
  if (!body) co_return shared::fail(std::move(body.error()));
  // Both id and name are required fields, so a reply without either ends in an error rather than a
  // half-filled profile.
  auto profile = shared::json::read<MinecraftProfileResponse>(*body);
  if (!profile) co_return shared::fail(std::move(profile.error()));
  UserInfo info;
  info.uuid = std::move(profile->id);
  info.username = std::move(profile->name);
  co_return AuthStep::done(std::move(info));
}

}  // namespace launcher::auth::microsoft
