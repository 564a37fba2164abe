// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/telegram/telegram.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "auth/auth_flow.hpp"
#include "auth/oauth.hpp"
#include "build_settings.hpp"
#include "json/value.hpp"

namespace launcher::auth::telegram {
namespace {
struct PollRequest {
  std::string intermediate_token;
};
// `user` is kept as an optional raw value so that a missing or oddly shaped one still parses;
// `poll` then reports it as `MissingAccessToken` and not as a JSON error.
struct PollReply {
  std::optional<shared::json::Value> user;
};
}  // namespace
}  // namespace launcher::auth::telegram

template <>
struct shared::json::Record<launcher::auth::telegram::PollRequest> {
  using T = launcher::auth::telegram::PollRequest;
  static constexpr std::string_view name = "PollRequest";
  static constexpr auto fields = std::tuple{required("intermediate_token", &T::intermediate_token)};
};

template <>
struct shared::json::Record<launcher::auth::telegram::PollReply> {
  using T = launcher::auth::telegram::PollReply;
  static constexpr std::string_view name = "PollReply";
  static constexpr auto fields = std::tuple{optional("user", &T::user)};
};

namespace launcher::auth::telegram {

namespace http = shared::http;
using shared::Error;
using shared::Result;

std::string_view error_text(TelegramError error) {
  switch (error) {
    case TelegramError::MissingAccessToken: return "Login poll reply holds no string \"access_token\" under \"user\"";
  }
  return "Login poll reply holds no access token";
}

// Sets only the link base and the opener. The proxies and the time limits keep their defaults
// unless the caller sets them, and so does `allow_loopback_http`, so only https links are opened.
TelegramSettings TelegramSettings::from_build(std::shared_ptr<shared::platform::Opener> opener) {
  TelegramSettings s;
  s.link_url = std::string(build_config::telegram_link_url);
  s.opener = std::move(opener);
  return s;
}

// The bot name and the code come from server replies; encoding keeps a '#' or '&' in them from
// changing the link's structure. The base is joined as it is, so it must bring its own "/". Bot
// "my_bot" with code "a b" ends in "my_bot?start=a%20b".
std::string deep_link(std::string_view link_url, std::string_view bot_username, std::string_view code) {
  return std::string(link_url) + http::percent_encode(bot_username) + "?start=" + http::percent_encode(code);
}

namespace {

http::RequestOptions raw_status() {
  http::RequestOptions options;
  options.raw_status = true;
  return options;
}

}  // namespace

// A failed creation leaves `client_` null, so the next call tries again.
Result<std::shared_ptr<http::Client>> TGAuthProvider::client() {
  if (!client_) {
    auto created = http::Client::create({.proxies = settings_.proxies});
    if (!created) return shared::fail(std::move(created.error()));
    client_ = std::move(*created);
  }
  return client_;
}

asio::awaitable<Result<std::string>> TGAuthProvider::get_bot_name() {
  auto http_client = client();
  if (!http_client) co_return shared::fail(std::move(http_client.error()));
  // The status is not looked at: an error reply fails as a body without "bot_username".
  auto text = co_await (*http_client)->get_text(auth_base_url_ + "/info", settings_.limits.applied(raw_status()));
  if (!text) co_return shared::fail(std::move(text.error()));
  auto info = shared::json::read<BotInfo>(*text);
  if (!info) co_return shared::fail(std::move(info.error()));
  co_return std::move(info->bot_username);
}

asio::awaitable<Result<std::string>> TGAuthProvider::poll(std::shared_ptr<http::Client> http_client,
                                                          std::string intermediate_token) {
  PollRequest request{std::move(intermediate_token)};
  // Written once, since every repeated poll asks about the same login with the same token.
  const std::string body = shared::json::write(request);
  const std::string url = auth_base_url_ + "/login/poll";
  // The loop has no deadline of its own: it runs until a reply arrives or a request fails with
  // something other than a time-out.
  for (;;) {
    http::RequestOptions options;
    options.head_timeout = settings_.poll_timeout;
    // The body's time is added to the wait for the head: with the defaults, 60 s + 30 s = 90 s. A
    // limit of 30 s for the whole request would cut off each poll before its head was due.
    options.timeout = settings_.poll_timeout + settings_.limits.whole;
    auto reply = co_await http_client->post_json(url, body, std::move(options));
    if (!reply) {
      // Still waiting for the player: ask again after a pause.
      if (reply.error().is_timeout()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, settings_.poll_retry_wait);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      co_return shared::fail(std::move(reply.error()));
    }
    auto parsed = shared::json::read<PollReply>(reply->body);
    if (!parsed) co_return shared::fail(std::move(parsed.error()));
    const auto& user = parsed->user;
    // `find` is reached only for a `user` that is present and an object. The pointer leads into
    // `parsed` and is valid only as long as that lives.
    const auto* token = user && user->is_object() ? user->find("access_token") : nullptr;
    if (!token || !token->is_string()) co_return shared::fail(Error::module(TelegramError::MissingAccessToken));
    co_return token->as_string();
  }
}

// The steps depend on each other: the link needs the bot's name and the code from "/login/start",
// and the poll needs the token from that same reply. Each failure ends the login at once.
StepTask TGAuthProvider::authenticate(std::shared_ptr<AuthMessageProvider> messages) {
  auto bot = co_await get_bot_name();
  if (!bot) co_return shared::fail(std::move(bot.error()));

  auto http_client = client();
  if (!http_client) co_return shared::fail(std::move(http_client.error()));
  auto start_reply = co_await (*http_client)->send(http::Method::Post, auth_base_url_ + "/login/start", std::nullopt,
                                                   settings_.limits.applied(raw_status()));
  if (!start_reply) co_return shared::fail(std::move(start_reply.error()));
  auto start = shared::json::read<LoginStartResponse>(start_reply->body);
  if (!start) co_return shared::fail(std::move(start.error()));

  const std::string link = deep_link(settings_.link_url, *bot, start->code);
  // The link is built from server replies, so it is checked before it goes to the opener. If it is
  // refused or there is no opener, the login goes on, because the message below shows the link
  // anyway.
  if (settings_.opener && oauth::is_openable_link(link, settings_.allow_loopback_http)) settings_.opener->open(link);
  lang::LangMessage::AuthMessage auth_message(link);
  lang::LangMessage message(std::move(auth_message));
  // Must come before `poll`, which does not finish until the player has followed the link and
  // confirmed.
  co_await messages->set_message(std::move(message));

  auto token = co_await poll(*http_client, std::move(start->intermediate_token));
  if (!token) co_return shared::fail(std::move(token.error()));
  AuthResultData data(std::move(*token), std::nullopt);
  co_return AuthStep::have_tokens(std::move(data));
}

// The token is ignored; the caller is told to start again with `authenticate`.
StepTask TGAuthProvider::refresh(std::string) { co_return AuthStep::need_authenticate(); }

StepTask TGAuthProvider::get_user_info(std::string access_token) {
  auto http_client = client();
  if (!http_client) co_return shared::fail(std::move(http_client.error()));
  // Awaited here instead of handing the task back, because `user_info_step` is given the client
  // itself and the local `http_client` keeps a share in it until the request is over.
  co_return co_await user_info_step(**http_client, auth_base_url_ + "/login/profile", std::move(access_token),
                                    settings_.limits);
}

}  // namespace launcher::auth::telegram
