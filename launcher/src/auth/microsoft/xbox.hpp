// The Xbox Live and game-services token exchange: a Microsoft access token
// becomes a game-services access token in three requests (Xbox Live user
// authentication, XSTS authorisation, game-services login).
//
//   MinecraftAuthorizationFlow flow(client, XboxEndpoints::from_build());
//   auto reply = co_await flow.exchange_microsoft_token(ms_access_token);
//   if (reply) use(reply->access_token);
//
// HTTP failures are returned as the HTTP client's own error (address, status
// and cause, never a body); the refusals of XSTS are
// `MinecraftAuthorizationError` values. Nothing is logged, no token goes into
// an error text.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/request_limits.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "json/json.hpp"

namespace launcher::auth::microsoft {

// The addresses of the exchange (base addresses without a trailing "/").
struct XboxEndpoints {
  std::string user_auth_url;  // Xbox Live user authentication: POST <>/user/authenticate
  std::string site_name;      // its host name, "SiteName" of the first body
  std::string relying_party;  // Xbox Live relying party of the first body
  std::string xsts_url;       // XSTS: POST <>/xsts/authorize
  std::string services_url;   // game services: POST <>/authentication/login_with_xbox
  std::string services_host;  // its host name, in the XSTS relying party "rp://<host>/"

  static XboxEndpoints from_build();
};

// The exchange's own refusals. (Failures of a request are the HTTP client's
// errors, passed on unchanged.)
enum class MinecraftAuthorizationError { AddToFamily, NoXbox, MissingClaims };
std::string_view error_text(MinecraftAuthorizationError error);

inline constexpr std::int64_t kXErrAddToFamily = 0x8015DC0E;  // 2148916238
inline constexpr std::int64_t kXErrNoXbox = 0x8015DC09;       // 2148916233

struct XboxLiveAuthenticationResponse {
  std::string token;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> display_claims;
};

struct XboxLiveAuthenticationResponseError {
  std::string identity;
  std::int64_t xerr = 0;
  std::string message;
  std::string redirect;
};

enum class MinecraftTokenType { Bearer };

struct MinecraftAuthenticationResponse {
  std::string username;
  std::string access_token;
  MinecraftTokenType token_type = MinecraftTokenType::Bearer;
  std::uint32_t expires_in = 0;
};

// The request bodies, written compactly in declaration order.
struct XboxTokenProperties {
  std::string auth_method;
  std::string rps_ticket;
  std::string site_name;
};
struct XboxTokenRequest {
  XboxTokenProperties properties;
  std::string relying_party;
  std::string token_type;
};
struct XstsProperties {
  std::string sandbox_id;
  std::vector<std::string> user_tokens;
};
struct XstsRequest {
  XstsProperties properties;
  std::string relying_party;
  std::string token_type;
};
struct MinecraftLoginRequest {
  std::string identity_token;
};

class MinecraftAuthorizationFlow {
 public:
  MinecraftAuthorizationFlow(std::shared_ptr<shared::http::Client> client, XboxEndpoints endpoints,
                             RequestLimits limits = {})
      : client_(std::move(client)), endpoints_(std::move(endpoints)), limits_(limits) {}

  asio::awaitable<shared::Result<MinecraftAuthenticationResponse>> exchange_microsoft_token(
      std::string microsoft_access_token);
  asio::awaitable<shared::Result<XboxLiveAuthenticationResponse>> xbox_token(std::string microsoft_access_token);
  asio::awaitable<shared::Result<XboxLiveAuthenticationResponse>> xbox_security_token(std::string xbox_token);

 private:
  std::shared_ptr<shared::http::Client> client_;
  XboxEndpoints endpoints_;
  RequestLimits limits_;  // of every request
};

}  // namespace launcher::auth::microsoft

namespace shared::json {
namespace ms_ = launcher::auth::microsoft;

template <>
struct Record<ms_::XboxLiveAuthenticationResponse> {
  static constexpr std::string_view name = "XboxLiveAuthenticationResponse";
  static constexpr auto fields = std::tuple{required("Token", &ms_::XboxLiveAuthenticationResponse::token),
                                            required("DisplayClaims", &ms_::XboxLiveAuthenticationResponse::display_claims)};
};
template <>
struct Record<ms_::XboxLiveAuthenticationResponseError> {
  static constexpr std::string_view name = "XboxLiveAuthenticationResponseError";
  static constexpr auto fields = std::tuple{required("Identity", &ms_::XboxLiveAuthenticationResponseError::identity),
                                            required("XErr", &ms_::XboxLiveAuthenticationResponseError::xerr),
                                            required("Message", &ms_::XboxLiveAuthenticationResponseError::message),
                                            required("Redirect", &ms_::XboxLiveAuthenticationResponseError::redirect)};
};
template <>
struct Enum<ms_::MinecraftTokenType> {
  static constexpr std::string_view name = "MinecraftTokenType";
  static constexpr std::array values{std::pair{ms_::MinecraftTokenType::Bearer, "Bearer"}};
};
template <>
struct Record<ms_::MinecraftAuthenticationResponse> {
  static constexpr std::string_view name = "MinecraftAuthenticationResponse";
  static constexpr auto fields = std::tuple{required("username", &ms_::MinecraftAuthenticationResponse::username),
                                            required("access_token", &ms_::MinecraftAuthenticationResponse::access_token),
                                            required("token_type", &ms_::MinecraftAuthenticationResponse::token_type),
                                            required("expires_in", &ms_::MinecraftAuthenticationResponse::expires_in)};
};
template <>
struct Record<ms_::XboxTokenProperties> {
  static constexpr std::string_view name = "XboxTokenProperties";
  static constexpr auto fields = std::tuple{required("AuthMethod", &ms_::XboxTokenProperties::auth_method),
                                            required("RpsTicket", &ms_::XboxTokenProperties::rps_ticket),
                                            required("SiteName", &ms_::XboxTokenProperties::site_name)};
};
template <>
struct Record<ms_::XboxTokenRequest> {
  static constexpr std::string_view name = "XboxTokenRequest";
  static constexpr auto fields = std::tuple{required("Properties", &ms_::XboxTokenRequest::properties),
                                            required("RelyingParty", &ms_::XboxTokenRequest::relying_party),
                                            required("TokenType", &ms_::XboxTokenRequest::token_type)};
};
template <>
struct Record<ms_::XstsProperties> {
  static constexpr std::string_view name = "XstsProperties";
  static constexpr auto fields = std::tuple{required("SandboxId", &ms_::XstsProperties::sandbox_id),
                                            required("UserTokens", &ms_::XstsProperties::user_tokens)};
};
template <>
struct Record<ms_::XstsRequest> {
  static constexpr std::string_view name = "XstsRequest";
  static constexpr auto fields = std::tuple{required("Properties", &ms_::XstsRequest::properties),
                                            required("RelyingParty", &ms_::XstsRequest::relying_party),
                                            required("TokenType", &ms_::XstsRequest::token_type)};
};
template <>
struct Record<ms_::MinecraftLoginRequest> {
  static constexpr std::string_view name = "MinecraftLoginRequest";
  static constexpr auto fields = std::tuple{required("identityToken", &ms_::MinecraftLoginRequest::identity_token)};
};

}  // namespace shared::json
