// The interface every account back-end implements, and the steps of a login.
//
// A login is a small state machine (`perform_auth`, auth_flow.hpp): each
// back-end operation returns the next `AuthStep`.
//
//   class MyProvider final : public AuthProvider {
//     StepTask authenticate(std::shared_ptr<AuthMessageProvider> messages) override {
//       ... co_return AuthStep::have_tokens(AuthResultData(token, std::nullopt));
//     }
//     ...
//   };
//
// The step contract the loop relies on: `authenticate` yields `HaveTokens`;
// `refresh` yields `HaveTokens` (a back-end that refreshes) or
// `NeedAuthenticate`; `get_user_info` yields `Done`, and fails with the HTTP
// client's status error when the server refuses the token. Back-end steps
// return the underlying error unchanged, without context. No token, refresh
// token, client secret or authorisation code goes into an error text or the log.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "auth/user_info.hpp"
#include "error.hpp"

namespace shared::http {
class Client;
}

namespace shared::version::extra_version_metadata {
struct AuthBackend;
}

namespace launcher::auth {

class AuthMessageProvider;
struct RequestLimits;

// The token pair a back-end step produces.
struct AuthResultData {
  std::string access_token;
  std::optional<std::string> refresh_token;  // none for back-ends that cannot refresh
  // How long the access token lives from its issue, when the back-end says.
  std::optional<std::chrono::seconds> expires_in;

  AuthResultData() = default;
  AuthResultData(std::string access_token, std::optional<std::string> refresh_token,
                 std::optional<std::chrono::seconds> expires_in = std::nullopt)
      : access_token(std::move(access_token)), refresh_token(std::move(refresh_token)), expires_in(expires_in) {}
  bool operator==(const AuthResultData&) const = default;
};

// What the login loop does next.
class AuthStep {
 public:
  // An interactive login with `AuthProvider::authenticate`.
  struct NeedAuthenticate {
    bool operator==(const NeedAuthenticate&) const = default;
  };
  // `AuthProvider::refresh` with the held refresh token.
  struct NeedRefresh {
    bool operator==(const NeedRefresh&) const = default;
  };
  // A token pair to keep and check with `AuthProvider::get_user_info`.
  struct HaveTokens {
    AuthResultData tokens;
    explicit HaveTokens(AuthResultData tokens) : tokens(std::move(tokens)) {}
    bool operator==(const HaveTokens&) const = default;
  };
  // The account's identity: the login is complete.
  struct Done {
    UserInfo user_info;
    explicit Done(UserInfo user_info) : user_info(std::move(user_info)) {}
    bool operator==(const Done&) const = default;
  };
  using Variant = std::variant<NeedAuthenticate, NeedRefresh, HaveTokens, Done>;

  AuthStep(NeedAuthenticate step) : value_(step) {}
  AuthStep(NeedRefresh step) : value_(step) {}
  AuthStep(HaveTokens step) : value_(std::move(step)) {}
  AuthStep(Done step) : value_(std::move(step)) {}

  // The same as the constructors; coroutines use these (g++ 12 mishandles
  // brace-initialised temporaries in coroutine frames).
  static AuthStep need_authenticate() { return AuthStep(NeedAuthenticate()); }
  static AuthStep need_refresh() { return AuthStep(NeedRefresh()); }
  static AuthStep have_tokens(AuthResultData tokens) { return AuthStep(HaveTokens(std::move(tokens))); }
  static AuthStep done(UserInfo user_info) { return AuthStep(Done(std::move(user_info))); }

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  bool operator==(const AuthStep&) const = default;

 private:
  Variant value_;
};

// The result of every asynchronous back-end operation.
using StepTask = asio::awaitable<shared::Result<AuthStep>>;

// One account back-end. A provider object outlives the operations it runs
// (the login task owns it); the operations may run on any runtime thread.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The interactive login; talks to the GUI only through `messages`.
  virtual StepTask authenticate(std::shared_ptr<AuthMessageProvider> messages) = 0;
  // New tokens for a refresh token.
  virtual StepTask refresh(std::string refresh_token) = 0;
  // The identity of the account an access token belongs to.
  virtual StepTask get_user_info(std::string access_token) = 0;
  // The authentication server handed to the authlib-injector agent, if the back-end has one.
  virtual std::optional<std::string> get_auth_url() const = 0;
  // The back-end's display name ("Microsoft", "Ely.by", "Telegram", "Offline").
  virtual std::string get_name() const = 0;
  // Whether stored tokens (whose access token's life is not kept) are
  // renewed with their refresh token before they count: for a back-end whose
  // service still takes an access token in its last minutes, a check of it
  // would say nothing of how long it lives on.
  virtual bool renews_stored_tokens() const { return false; }
};

// The provider of a back-end with the build's addresses, opening links with
// xdg-open; never fails. (The launch uses it for `get_auth_url`; the account
// panel builds its providers from its own `ProviderSettings`, providers.hpp.)
std::unique_ptr<AuthProvider> get_auth_provider(const shared::version::extra_version_metadata::AuthBackend& backend);

// The `Done` step of a back-end whose service answers a GET of `url` with the
// bearer `access_token` by a UserInfo object (Ely.by, the Telegram bot).
StepTask user_info_step(shared::http::Client& client, std::string url, std::string access_token,
                        const RequestLimits& limits);

}  // namespace launcher::auth
