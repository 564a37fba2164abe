// The login loop and the channel between a running login and the GUI.
//
//   auto messages = AuthMessageProvider::create(runtime, [ctx] { ctx.request_repaint(); });
//   auto data = co_await perform_auth(provider, stored, messages);   // Result<AuthData>
//
// While a login runs, its back-end reaches the GUI only through its
// `AuthMessageProvider`: a message for the authorisation window (a link to
// open), and a nickname channel fed by the offline-nickname window. The GUI
// thread runs the provider's operations to completion on the runtime
// (`runtime.block_on(messages->get_message())`); each takes only a short lock.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/base.hpp"
#include "auth/user_info.hpp"
#include "error.hpp"
#include "lang.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::auth {

// The login loop's own errors.
enum class AuthError {
  InfiniteAuthLoop,
  NoGameProfile,  // the profile request answered 404 for tokens the back-end had just issued
};
std::string_view error_text(AuthError error);

// A login ends with `InfiniteAuthLoop` when it has not reached `Done` within
// this many passes (the pass that turns `Done` into the result counts).
inline constexpr int kMaxAuthPasses = 10;

class AuthMessageProvider {
 public:
  // No message, no pending nickname request, a fresh channel.
  // `request_repaint` may be called from any thread.
  static std::shared_ptr<AuthMessageProvider> create(shared::runtime::Runtime& runtime,
                                                     std::function<void()> request_repaint);
  ~AuthMessageProvider();
  AuthMessageProvider(const AuthMessageProvider&) = delete;
  AuthMessageProvider& operator=(const AuthMessageProvider&) = delete;

  // Replaces the message, then asks for a repaint. Only `AuthMessage` and
  // `DeviceAuthMessage` are accepted: anything else stops the program with
  // "Expected AuthMessage, got " and the message's debug form.
  asio::awaitable<void> set_message(lang::LangMessage message);
  // A copy of the current message.
  asio::awaitable<std::optional<lang::LangMessage>> get_message();
  // Removes the message (pending nickname requests stay) and asks for a repaint.
  asio::awaitable<void> clear();

  // Counts one nickname request (and asks for a repaint so the GUI shows its
  // window), then waits for the next nickname handed over by the GUI. Ends
  // only with a nickname or when the waiting login is cancelled.
  asio::awaitable<std::string> request_offline_nickname();
  // Counts one request as answered and hands `nickname` to the waiting login.
  asio::awaitable<void> set_offline_nickname(std::string nickname);
  // Whether a nickname request waits for an answer.
  asio::awaitable<bool> is_offline_nickname_requested();

 private:
  struct Impl;
  explicit AuthMessageProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a login with `provider`: from `stored`'s tokens when given (first
// step `HaveTokens`; `NeedRefresh` when the back-end renews stored tokens
// and a refresh token is stored), else from an interactive login (`NeedAuthenticate`),
// for at most `kMaxAuthPasses` passes. A refused access token (HTTP status
// 400 to 499 from `get_user_info`) leads to a refresh, or without a refresh
// token to a new interactive login; any other error ends the login with that
// error, unchanged. `provider` must outlive the returned task.
// A 404 from `get_user_info` for tokens the back-end has just issued in this
// login ends it with `NoGameProfile` (the account has nothing to play with;
// new tokens would not change that).
// `token_lifetime`, when given, is set to the `expires_in` of the tokens the
// login ends with when the back-end issued them in this login and said how
// long they live; otherwise it is left none.
asio::awaitable<shared::Result<AuthData>> perform_auth(AuthProvider& provider, std::optional<AuthData> stored,
                                                       std::shared_ptr<AuthMessageProvider> messages,
                                                       std::optional<std::chrono::seconds>* token_lifetime = nullptr);

}  // namespace launcher::auth
