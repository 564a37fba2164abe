// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/auth_flow.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "utils/fatal.hpp"

namespace launcher::auth {

namespace {

constexpr shared::logs::Target LOG{"launcher::auth::auth_flow"};

// Nicknames handed over and not yet taken. The GUI sends one per pending
// request, so the buffer never holds more than a few.
constexpr std::size_t kNicknameBuffer = 16;

using NicknameChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

}  // namespace

std::string_view error_text(AuthError error) {
  switch (error) {
    case AuthError::InfiniteAuthLoop: return "Auth loop exceeded max iterations";
    case AuthError::NoGameProfile: return "Account has no game profile";
  }
  return "Auth loop exceeded max iterations";
}

// ---- the message provider ----

struct AuthMessageProvider::Impl {
  Impl(asio::any_io_executor executor, std::function<void()> repaint)
      : nicknames(std::move(executor), kNicknameBuffer), request_repaint(std::move(repaint)) {}

  void repaint() const {
    if (request_repaint) request_repaint();
  }

  std::mutex mutex;  // held only for the short reads and writes below, never across a suspension
  std::optional<lang::LangMessage> message;
  std::uint32_t nickname_requests = 0;
  NicknameChannel nicknames;
  std::function<void()> request_repaint;
};

AuthMessageProvider::AuthMessageProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AuthMessageProvider::~AuthMessageProvider() = default;

std::shared_ptr<AuthMessageProvider> AuthMessageProvider::create(shared::runtime::Runtime& runtime,
                                                                 std::function<void()> request_repaint) {
  auto impl = std::make_unique<Impl>(runtime.executor(), std::move(request_repaint));
  return std::shared_ptr<AuthMessageProvider>(new AuthMessageProvider(std::move(impl)));
}

asio::awaitable<void> AuthMessageProvider::set_message(lang::LangMessage message) {
  if (!message.is<lang::LangMessage::AuthMessage>() && !message.is<lang::LangMessage::DeviceAuthMessage>()) {
    utils::fatal("Expected AuthMessage, got " + message.debug_string());
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->message = std::move(message);
  }
  impl_->repaint();
  co_return;
}

asio::awaitable<std::optional<lang::LangMessage>> AuthMessageProvider::get_message() {
  std::lock_guard lock(impl_->mutex);
  co_return impl_->message;
}

asio::awaitable<void> AuthMessageProvider::clear() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->message.reset();
  }
  impl_->repaint();
  co_return;
}

asio::awaitable<std::string> AuthMessageProvider::request_offline_nickname() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->nickname_requests;
  }
  impl_->repaint();
  try {
    std::string nickname = co_await impl_->nicknames.async_receive(asio::use_awaitable);
    co_return nickname;
  } catch (const asio::system_error& e) {
    // A cancelled wait ends the channel's operation with its own code; the
    // task around it expects the runtime's usual cancellation.
    if (e.code() == asio::experimental::error::channel_cancelled) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    throw;
  }
}

asio::awaitable<void> AuthMessageProvider::set_offline_nickname(std::string nickname) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->nickname_requests > 0) --impl_->nickname_requests;
  }
  const asio::error_code no_error;
  if (!impl_->nicknames.try_send(no_error, std::move(nickname))) {
    LOG.warn("Offline nickname dropped: no login is waiting for it");
  }
  impl_->repaint();
  co_return;
}

asio::awaitable<bool> AuthMessageProvider::is_offline_nickname_requested() {
  std::lock_guard lock(impl_->mutex);
  co_return impl_->nickname_requests != 0;
}

// ---- the login loop ----

asio::awaitable<shared::Result<AuthData>> perform_auth(AuthProvider& provider, std::optional<AuthData> stored,
                                                       std::shared_ptr<AuthMessageProvider> messages,
                                                       std::optional<std::chrono::seconds>* token_lifetime) {
  std::optional<AuthResultData> held;
  bool issued = false;  // the steps from here on hold tokens the back-end issued in this login
  AuthStep step = AuthStep::need_authenticate();
  if (stored && stored->refresh_token && provider.renews_stored_tokens()) {
    // How long the stored access token lives on is not known: new tokens
    // first, so that the life counted is theirs.
    held = AuthResultData(stored->access_token, stored->refresh_token);
    step = AuthStep::need_refresh();
  } else if (stored) {
    step = AuthStep::have_tokens(AuthResultData(stored->access_token, stored->refresh_token));
  }

  int passes = 0;
  while (true) {
    if (passes >= kMaxAuthPasses) co_return shared::fail(shared::Error::module(AuthError::InfiniteAuthLoop));
    ++passes;

    if (step.get_if<AuthStep::NeedAuthenticate>()) {
      auto next = co_await provider.authenticate(messages);
      if (!next) co_return shared::fail(std::move(next.error()));
      step = std::move(*next);
      issued = true;
    } else if (step.get_if<AuthStep::NeedRefresh>()) {
      if (!held || !held->refresh_token) {
        step = AuthStep::need_authenticate();
        continue;
      }
      std::string refresh_token = *held->refresh_token;
      auto next = co_await provider.refresh(std::move(refresh_token));
      if (!next) co_return shared::fail(std::move(next.error()));
      step = std::move(*next);
      issued = true;
    } else if (const auto* have = step.get_if<AuthStep::HaveTokens>()) {
      held = have->tokens;
      std::string access_token = held->access_token;
      auto next = co_await provider.get_user_info(std::move(access_token));
      if (next) {
        step = std::move(*next);
        continue;
      }
      const auto status = next.error().http_status();
      if (!status || *status < 400 || *status > 499) co_return shared::fail(std::move(next.error()));
      // The service took the new tokens and knows no player for them: more
      // tokens would get the same answer.
      if (issued && *status == 404) co_return shared::fail(shared::Error::module(AuthError::NoGameProfile));
      step = AuthStep::need_refresh();
    } else if (const auto* done = step.get_if<AuthStep::Done>()) {
      // Back-ends reach Done only after HaveTokens; one that does not has no
      // tokens to hand to the game.
      if (!held) co_return shared::fail_text("Login finished without tokens");
      if (token_lifetime) *token_lifetime = held->expires_in;
      AuthData data(held->access_token, held->refresh_token, done->user_info);
      co_return data;
    }
  }
}

}  // namespace launcher::auth
