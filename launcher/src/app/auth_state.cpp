// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/auth_state.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <variant>

#include "auth/base.hpp"
#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "utils/network.hpp"

namespace launcher::app {

namespace evm = shared::version::extra_version_metadata;
using lang::LangMessage;

namespace {

constexpr shared::logs::Target LOG{"launcher::app::auth_state"};

// How long a sign-in of this run counts: the access token's life less a
// margin (so that a game started near the end still gets a token that
// lives a while), or a fixed period when the back-end does not say.
constexpr std::chrono::seconds kUnstatedTokenLife = std::chrono::hours(1);
constexpr std::chrono::seconds kExpiryMargin = std::chrono::minutes(5);

// A token of 3600 s counts for 3300 s. One of 480 s is not longer than twice the margin and counts
// for half, 240 s, so a short life does not shrink to nothing or below zero. At exactly 600 s both
// ways give 300 s.
std::chrono::seconds counts_for(std::optional<std::chrono::seconds> token_life) {
  const std::chrono::seconds life = token_life.value_or(kUnstatedTokenLife);
  return life > 2 * kExpiryMargin ? life - kExpiryMargin : life / 2;
}

std::function<void()> repaint_of(const gui::WindowContext& context) {
  // The repaint handle is captured by value, so the callback holds no reference to `context`,
  // which may be gone when a login calls it.
  return [repaint = context.repaint()] { repaint.request(); };
}

// The body of a login task.
asio::awaitable<AuthResult> run_login(std::unique_ptr<auth::AuthProvider> provider, std::optional<auth::AuthData> stored,
                                      AuthBackend backend, std::shared_ptr<auth::AuthMessageProvider> messages,
                                      std::optional<std::string> instance_name,
                                      std::optional<config::AuthProfile> account) {
  // Filled by `perform_auth` through the pointer and passed on only after a success. The
  // parameters of this coroutine are taken by value because they must live in its frame across the
  // suspension; `*provider` is used by reference all through it.
  std::optional<std::chrono::seconds> lifetime;
  auto data = co_await auth::perform_auth(*provider, std::move(stored), std::move(messages), &lifetime);
  AuthResult result;
  result.auth_backend = std::move(backend);
  // Instance and account travel with the login and come back in its result, so that
  // `apply_login_result` can compare what was selected at the start with what is selected when it
  // ends.
  result.instance_name = std::move(instance_name);
  result.account = std::move(account);
  if (data) {
    result.auth_data = std::move(*data);
    result.status = AuthStatus::Authorized;
    result.token_lifetime = lifetime;
  } else {
    result.status = auth_state::classify_failure(data.error());
    if (data.error().is(auth::AuthError::NoGameProfile)) {
      lang::LangMessage notice = lang::LangMessage::NoGameProfile{};
      result.notice = std::move(notice);
    }
  }
  co_return result;
}

// What the account row says of a failed login: its notice, else, for a new
// sign-in (whose account has no status on the row), why by its status.
std::optional<LangMessage> failure_reason(const AuthResult& result) {
  if (result.notice) return result.notice;
  if (result.account) return std::nullopt;
  // `Pending` and `Authorized` have no reason to show; the caller then leaves `login_failure` as
  // it is.
  switch (result.status) {
    case AuthStatus::Offline: return LangMessage::SignInNoConnection{};
    case AuthStatus::Timeout: return LangMessage::SignInTimedOut{};
    case AuthStatus::UnknownError: return LangMessage::SignInRefused{};
    default: return std::nullopt;
  }
}

// Records `profile` as the chosen account of `instance`, the instance the
// login was started for (none: no instance was selected then), and saves
// config.json.
void set_profile_for(config::Config& config, const std::optional<std::string>& instance, config::AuthProfile profile) {
  // Two empty optionals compare equal, so a login started and finished without an instance goes
  // through the first branch. The last one is reached when there was no instance at the start but
  // one is selected now: the account is not tied to an instance the user did not sign in for.
  if (instance == config.selected_instance_name) {
    config.set_selected_auth_profile(std::move(profile));  // warns when no instance is selected
  } else if (instance) {
    config.auth_profiles.insert_or_assign(*instance, std::move(profile));
    config.save();
  } else {
    LOG.warn("Failed to set selected auth profile: no selected instance name");
  }
}

}  // namespace

// ---- the login task ----

namespace auth_state {

// The verdict decides more than a text: `launch_account` hands out tokens past their time only
// under `Offline`. A failure must therefore not count as `Offline` when the server was reached.
// The order matters too, since the test for connection errors would claim a silent server if it
// came before the time-out test.
AuthStatus classify_failure(const shared::Error& error) {
  if (error.http_status() == 524) return AuthStatus::Timeout;
  // A time limit that ran out before the connection was up (packets dropped
  // on the way) is no connection; only a server that took the connection and
  // then did not answer in time is a time-out, although the HTTP client also
  // counts a silent server as unreachable.
  if (auto failure = error.http_failure(); failure && failure->timeout) {
    return failure->established ? AuthStatus::Timeout : AuthStatus::Offline;
  }
  if (shared::utils::is_connect_error(error)) return AuthStatus::Offline;
  LOG.error("Auth error:\n{}", error.detailed());
  return AuthStatus::UnknownError;
}

BackgroundTask<AuthResult> authenticate(shared::runtime::Runtime& runtime, std::optional<auth::AuthData> stored,
                                        AuthBackend backend, std::shared_ptr<auth::AuthMessageProvider> messages,
                                        gui::Repaint repaint, std::optional<std::string> instance_name,
                                        const auth::ProviderSettings& providers,
                                        std::optional<config::AuthProfile> account) {
  // The provider is made from `backend` before `backend` is moved into the coroutine. The
  // callback's repaint gives the GUI a frame in which `update` can pick up the result.
  auto provider = auth::get_auth_provider(backend, providers);
  return BackgroundTask<AuthResult>::with_callback(
      run_login(std::move(provider), std::move(stored), std::move(backend), std::move(messages),
                std::move(instance_name), std::move(account)),
      runtime, [repaint = std::move(repaint)] { repaint.request(); });
}

}  // namespace auth_state

// ---- helpers ----

std::optional<config::AuthProfile> effective_profile(const config::Config& config,
                                                     const std::optional<AuthBackend>& required) {
  // The profile is returned as a copy, so callers can go on using it after they change the
  // selection in `config`. A chosen account of another back-end than the required one counts as no
  // account at all; no other account is looked for in its place.
  const config::AuthProfile* profile = config.get_selected_auth_profile();
  if (!profile) return std::nullopt;
  if (required && profile->auth_backend_id != required->get_id()) return std::nullopt;
  return *profile;
}

// SipHash with one round for each 8-byte word and three rounds at the end. The result must stay
// the same on every platform, which is why words are put together byte by byte below.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // both keys 0
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  // For 13 bytes `whole` is 8: one full word goes through the loop and 5 bytes are left for the
  // last block.
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  auto little_endian = [&](std::size_t from, std::size_t count) {
    std::uint64_t m = 0;
    // The cast to `unsigned char` keeps a byte above 0x7f from being sign-extended, which would
    // set all the higher bits of the word.
    for (std::size_t i = 0; i < count; ++i) m |= std::uint64_t{static_cast<unsigned char>(bytes[from + i])} << (8 * i);
    return m;
  };
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = little_endian(i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The length modulo 256 takes the top byte and the 0 to 7 bytes left over take the lower ones,
  // so they cannot overlap. This block is hashed even when nothing is left over, also for an empty
  // input.
  const std::uint64_t last = (std::uint64_t{bytes.size() & 0xff} << 56) | little_endian(whole, bytes.size() - whole);
  v3 ^= last;
  round();
  v0 ^= last;
  // Marks the end of the input before the three closing rounds; without it the result would no
  // longer be SipHash.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string backend_tag(std::string_view id) {
  std::string message(id);
  // The extra byte is part of what is hashed, so leaving it out would change the tags. 0xff does
  // not occur in UTF-8 text.
  message.push_back('\xff');
  // The number is printed without leading zeros, so the tag starts at its first digit that is not
  // 0: a hash of 0x00ABCDEF12345678 gives "ABCD".
  return fmt::format("{:X}", siphash13(message)).substr(0, 4);
}

// Accepts 3 to 16 ASCII letters, digits and underscores: "abc_1" passes, "ab" and "a b c" do not.
// The ranges are spelled out so that the answer does not depend on the locale; any byte of a
// non-ASCII character fails.
bool is_valid_nickname(std::string_view nickname) {
  if (nickname.size() < 3 || nickname.size() > 16) return false;
  for (char c : nickname) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- AuthState ----

AuthState::AuthState(std::shared_ptr<auth::AuthMessageProvider> auth_message_provider, auth::AuthStorage auth_storage,
                     std::shared_ptr<shared::platform::CredentialStore> credentials,
                     std::shared_ptr<shared::platform::Opener> opener, const shared::http::ProxySettings& proxies)
    : auth_message_provider(std::move(auth_message_provider)),
      auth_storage(std::move(auth_storage)),
      provider_settings(auth::ProviderSettings::from_build(opener, proxies)),
      credentials_(std::move(credentials)),
      opener_(std::move(opener)) {}

void AuthState::update(shared::runtime::Runtime& runtime, config::Config& config) {
  // Does nothing until the running login has a result, so it can be called again and again from
  // the GUI thread without waiting for the network.
  if (!auth_task || !auth_task->has_result()) return;
  runtime.block_on(auth_message_provider->clear());
  auto taken = poll_task(auth_task);
  // Cleared before the result is applied: from here on no login runs, and `apply_login_result`
  // works with the instance and account that the result itself carries.
  login_instance_.reset();
  login_account_.reset();
  auto* finished = taken->finished();
  // The task ended without a value, so there is nothing to store and nothing known about the
  // account.
  if (!finished) {
    auth_status = AuthStatus::Pending;
    return;
  }
  apply_login_result(std::move(finished->value), config);
}

void AuthState::apply_login_result(AuthResult result, config::Config& config) {
  // The user may have switched instances while the login ran. Nearly every decision below depends
  // on whether its instance is still the selected one.
  const bool selected_instance = result.instance_name == config.selected_instance_name;
  if (result.account) {
    // A check speaks for its account only while that account is stored and
    // still the chosen account of its instance; otherwise it is dropped.
    const config::AuthProfile* chosen = nullptr;
    // For another instance the account is looked up in the stored profiles. A check whose result
    // names no instance, while one is selected now, finds no chosen account and is dropped.
    if (selected_instance) {
      chosen = config.get_selected_auth_profile();
    } else if (result.instance_name) {
      auto it = config.auth_profiles.find(*result.instance_name);
      if (it != config.auth_profiles.end()) chosen = &it->second;
    }
    // Looked up without a time, because the question is whether the account still exists, not
    // whether its tokens still count: it is checked precisely because they may have run out.
    const bool stored = auth_storage.get_by_id(result.account->auth_backend_id, result.account->username).has_value();
    if (!stored || !chosen || *chosen != *result.account) {
      LOG.info("A login result for an account no longer chosen or stored was dropped");
      // Dropping the result leaves the selected account without a verdict, so it has to be checked
      // again.
      if (selected_instance) recheck_ = true;
      return;
    }
  }
  // A status that belongs to another instance's account says nothing about
  // the selected one, which is then checked again.
  if (!selected_instance) recheck_ = true;
  if (result.status != AuthStatus::Authorized || !result.auth_data) {
    if (auto reason = failure_reason(result)) {
      // The failure is kept with its instance and back-end, by which `shown_login_failure` decides
      // whether it concerns what is on screen.
      login_failure = LoginFailure{result.instance_name, result.auth_backend.get_id(), std::move(*reason)};
    }
    // A failed new sign-in says nothing of the selected account either (its
    // tokens were not checked, and Offline would let the launch use them).
    if (!result.account && config.get_selected_auth_profile()) {
      recheck_ = true;
      auth_status = AuthStatus::Pending;
      return;
    }
    // A result that claims success but brings no account data must not leave the status at
    // `Authorized`.
    auth_status = result.status == AuthStatus::Authorized ? AuthStatus::UnknownError : result.status;
    return;
  }
  const std::string id = result.auth_backend.get_id();
  set_profile_for(config, result.instance_name,
                  config::AuthProfile{.auth_backend_id = id, .username = result.auth_data->user_info.username});
  // The secret goes into the credential store under the back-end's id, where `backend_for_id`
  // finds it for later checks. If that fails the sign-in still counts and the failure is only
  // logged.
  if (const auto* elyby = std::get_if<evm::ElyByAuthBackend>(&result.auth_backend)) {
    if (auto stored = credentials_->set(id, elyby->client_secret); !stored) {
      LOG.error("Failed to keep the client secret of {} in the credential store:\n{}", id, stored.error().detailed());
    }
  }
  // Stored with the moment until which it counts: a token that lives an hour, signed in at 12:00,
  // counts until 12:55. `on_instance_changed` and `launch_account` compare that moment with
  // `clock()`.
  auth_storage.insert(id, *result.auth_data, clock() + counts_for(result.token_lifetime));
  auth_storage.save(config);
  add_account_open = false;
  auth_status = AuthStatus::Authorized;
  login_failure.reset();
}

const LangMessage* AuthState::shown_login_failure(const config::Config& config,
                                                  const std::optional<AuthBackend>& required) const {
  // Shown only for the instance it happened on and, if that instance requires a back-end, only for
  // that back-end. The pointer leads into `login_failure` and is good until that is replaced or
  // reset.
  if (!login_failure || login_failure->instance != config.selected_instance_name) return nullptr;
  if (required && required->get_id() != login_failure->backend_id) return nullptr;
  return &login_failure->reason;
}

AuthBackend AuthState::backend_for_id(const std::string& id, const std::optional<AuthBackend>& required) const {
  // An Ely.by back-end needs its client secret, which is looked for in the credential store first,
  // then in the required back-end, and at last left as `from_id` made it. Other ids are complete
  // without this.
  AuthBackend backend = AuthBackend::from_id(id);
  constexpr std::string_view prefix = "elyby_";
  if (!id.starts_with(prefix)) return backend;
  auto secret = credentials_->get(id);
  // There are three outcomes: a failed read is logged, a stored secret is used, and a store that
  // simply has none falls through silently. For "elyby_abc" the client id is "abc".
  if (!secret) {
    LOG.warn("Failed to read the client secret of {} from the credential store:\n{}", id, secret.error().detailed());
  } else if (*secret) {
    return evm::ElyByAuthBackend{.client_id = id.substr(prefix.size()), .client_secret = **secret};
  }
  // The instance's own metadata carries the secret of the back-end it requires.
  if (required && required->get_id() == id) return *required;
  return backend;
}

void AuthState::on_instance_changed(config::Config& config, shared::runtime::Runtime& runtime,
                                    const gui::WindowContext& context, const std::optional<AuthBackend>& required) {
  // `Pending` stands until one of the branches below knows better. It also remains when there is
  // no usable account, since an earlier verdict belonged to another selection.
  auth_status = AuthStatus::Pending;
  // A check was for the account and instance of its start: start afresh.
  if (auth_task && login_account_) drop_login(runtime, context);
  auto profile = effective_profile(config, required);
  if (!profile) return;
  // The second part of the pair tells whether the stored sign-in still counts at this moment; the
  // first is the account data itself.
  auto found = auth_storage.get_by_id(profile->auth_backend_id, profile->username, clock());
  if (!found) {
    // The profile names an account that is no longer stored, so there is nothing to check it with,
    // and the choice is removed.
    config.clear_selected_auth_profile();
    return;
  }
  // A sign-in that still counts is accepted without asking the server, so switching between
  // instances usually costs no request.
  if (found->second) {
    auth_status = AuthStatus::Authorized;
    return;
  }
  // A new sign-in runs: its result is taken by `update`, and the account is checked again then if needed.
  if (auth_task) return;
  start_login(runtime, config, context, std::move(found->first), backend_for_id(profile->auth_backend_id, required),
              *profile);
}

void AuthState::on_instance_deleted(const std::string& name, shared::runtime::Runtime& runtime,
                                    const gui::WindowContext& context) {
  // New sign-ins are dropped here as well: their result would make `set_profile_for` write a
  // profile for the deleted instance back into the configuration. A login started without an
  // instance does not compare equal to any name and goes on.
  if (auth_task && login_instance_ == name) drop_login(runtime, context);
}

void AuthState::start_login(shared::runtime::Runtime& runtime, const config::Config& config,
                            const gui::WindowContext& context, std::optional<auth::AuthData> stored,
                            AuthBackend backend, std::optional<config::AuthProfile> account) {
  // Every login gets its own message provider, made before the task because the task shares it.
  // Messages of an earlier login thus cannot appear in this one.
  auth_message_provider = auth::AuthMessageProvider::create(runtime, repaint_of(context));
  login_instance_ = config.selected_instance_name;
  // Copied here because `account` is moved into the task below. An empty value marks a new
  // sign-in, a set one a check of that account; `on_instance_changed` and `press_remove` rely on
  // this.
  login_account_ = account;
  auth_task = auth_state::authenticate(runtime, std::move(stored), std::move(backend), auth_message_provider,
                                       context.repaint(), config.selected_instance_name, provider_settings,
                                       std::move(account));
}

void AuthState::drop_login(shared::runtime::Runtime& runtime, const gui::WindowContext& context) {
  // Task, instance and account are cleared together, since the last two describe the first. The
  // fresh message provider cuts off whatever may still hold the old one: what it writes there is
  // no longer what the GUI reads.
  auth_task.reset();
  login_instance_.reset();
  login_account_.reset();
  auth_message_provider = auth::AuthMessageProvider::create(runtime, repaint_of(context));
}

void AuthState::press_remove(config::Config& config, shared::runtime::Runtime& runtime,
                             const gui::WindowContext& context, const std::optional<AuthBackend>& required) {
  auto profile = effective_profile(config, required);
  if (!profile) return;
  // Only a check of this very account is dropped; a new sign-in, or a check of another account, is
  // not affected by the removal.
  if (auth_task && login_account_ == profile) drop_login(runtime, context);
  auth_storage.remove(profile->auth_backend_id, profile->username);
  auth_storage.save(config);
  // The client secret of an Ely.by back-end goes with its last account.
  if (profile->auth_backend_id.starts_with("elyby_") && auth_storage.get_id_nicknames(profile->auth_backend_id).empty()) {
    if (auto removed = credentials_->remove(profile->auth_backend_id); !removed) {
      LOG.error("Failed to delete the client secret of {} from the credential store:\n{}", profile->auth_backend_id,
                removed.error().detailed());
    }
  }
  config.clear_selected_auth_profile();
}

void AuthState::press_add(config::Config& config, shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                          const std::optional<AuthBackend>& required) {
  // When the instance requires a back-end there is nothing to choose, so the sign-in starts at
  // once. Otherwise the form opens with its fields emptied, which also removes a client secret
  // typed earlier.
  if (required) {
    auth_status = AuthStatus::Pending;
    login_failure.reset();
    start_login(runtime, config, context, std::nullopt, *required);
    return;
  }
  add_account_open = true;
  add_account_type = kTypeMicrosoft;
  elyby_client_id.clear();
  elyby_client_secret.clear();
  telegram_auth_base_url.clear();
  offline_nickname.clear();
}

void AuthState::press_authorize(const AuthBackend& backend, config::Config& config, shared::runtime::Runtime& runtime,
                                const gui::WindowContext& context) {
  std::optional<auth::AuthData> stored;
  std::optional<config::AuthProfile> account;
  if (auto profile = effective_profile(config, backend)) {
    // Asked without a time, so tokens that have run out are found too and are given to the login
    // as its starting point. Only when they are found does the login count as a check of that
    // account; otherwise both stay empty and it is a new sign-in.
    if (auto found = auth_storage.get_by_id(profile->auth_backend_id, profile->username)) {
      stored = std::move(found->first);
      account = std::move(*profile);
    }
  }
  auth_status = AuthStatus::Pending;
  login_failure.reset();
  start_login(runtime, config, context, std::move(stored), backend, std::move(account));
}

AuthBackend AuthState::add_account_backend() const {
  // Reads the form's fields as they are now. Any type without a case of its own, Microsoft
  // included, ends in the default.
  switch (add_account_type) {
    case kTypeElyBy: return evm::ElyByAuthBackend{.client_id = elyby_client_id, .client_secret = elyby_client_secret};
    case kTypeTelegram: return evm::TelegramAuthBackend{.auth_base_url = telegram_auth_base_url};
    case kTypeOffline: return evm::OfflineAuthBackend{};
    default: return evm::MicrosoftAuthBackend{};
  }
}

void AuthState::press_add_and_authenticate(config::Config& config, shared::runtime::Runtime& runtime,
                                           const gui::WindowContext& context) {
  // An earlier failure is forgotten when the new attempt starts, so the row does not show an old
  // reason beside a running sign-in.
  AuthBackend backend = add_account_backend();
  auth_status = AuthStatus::Pending;
  add_account_open = false;
  login_failure.reset();
  start_login(runtime, config, context, std::nullopt, std::move(backend));
}

void AuthState::submit_offline_nickname(shared::runtime::Runtime& runtime) {
  // A copy is sent, so the input field keeps its text. The call waits until the message provider
  // has taken the nickname.
  std::string nickname = offline_nickname;
  runtime.block_on(auth_message_provider->set_offline_nickname(std::move(nickname)));
}

void AuthState::cancel_login(config::Config& config, shared::runtime::Runtime& runtime,
                             const gui::WindowContext& context, const std::optional<AuthBackend>& required) {
  auth_status = AuthStatus::Pending;
  // The login must be gone before the next call: `on_instance_changed` does not start a check
  // while `auth_task` is set, and it would leave a running new sign-in alone.
  drop_login(runtime, context);
  on_instance_changed(config, runtime, context, required);
}

bool AuthState::authorisation_ran_out(const config::Config& config, const std::optional<AuthBackend>& required) const {
  // `auth_status` does not change by itself as time passes, so the stored moment is compared with
  // the clock here. While a login runs the answer is no, because its result will settle the
  // matter.
  if (auth_status != AuthStatus::Authorized || auth_task) return false;
  auto profile = effective_profile(config, required);
  if (!profile) return false;
  auto found = auth_storage.get_by_id(profile->auth_backend_id, profile->username, clock());
  // True only for an account that is stored but no longer counts; one that is missing altogether
  // has not run out.
  return found && !found->second;
}

AccountRowForm AuthState::row_form(const std::optional<AuthBackend>& required) const {
  if (!required) return AccountRowForm::AllAccounts;
  // With no account yet for the required back-end a list would be empty, so the row offers the
  // button that signs in.
  if (auth_storage.get_id_nicknames(required->get_id()).empty()) return AccountRowForm::AuthorizeButton;
  return AccountRowForm::BackendAccounts;
}

std::optional<auth::AuthData> AuthState::launch_account(const config::Config& config,
                                                        const std::optional<AuthBackend>& required) const {
  auto profile = effective_profile(config, required);
  if (!profile) return std::nullopt;
  auto found = auth_storage.get_by_id(profile->auth_backend_id, profile->username, clock());
  // Tokens that still count are enough, whatever the status says, so a launch is possible while a
  // check or another sign-in is pending. Tokens past their time are given out only under
  // `Offline`; after `Timeout` or `UnknownError` there is no account to launch with.
  if (!found || !(found->second || auth_status == AuthStatus::Offline)) return std::nullopt;
  return std::move(found->first);
}

// ---- texts ----

ColoredText AuthState::get_combobox_text(std::string_view username, AuthStatus status, lang::Lang lang,
                                         bool dark_mode) {
  auto with = [&](const LangMessage& note) { return fmt::format("{} ({})", username, note.to_string(lang)); };
  // Only an authorized account is shown by its bare name; the other states add a note in brackets.
  // There is no default case, so the compiler can warn when a new status is not handled; the
  // return at the end covers values outside the enumeration.
  switch (status) {
    case AuthStatus::Pending:
      return {with(LangMessage::Authorizing{}), dark_mode ? Rgba{173, 216, 230, 255} : Rgba{0, 128, 128, 255}};
    case AuthStatus::Authorized: return {std::string(username), Rgba{64, 254, 0, 128}};
    case AuthStatus::UnknownError:
      return {with(LangMessage::UnknownAuthError{}), dark_mode ? Rgba{255, 0, 0, 255} : Rgba{128, 0, 0, 255}};
    case AuthStatus::Offline:
      return {with(LangMessage::Offline{}), dark_mode ? Rgba{255, 255, 0, 255} : Rgba{128, 128, 0, 255}};
    case AuthStatus::Timeout:
      return {with(LangMessage::AuthTimeout{}), dark_mode ? Rgba{255, 0, 255, 255} : Rgba{128, 0, 128, 255}};
  }
  return {std::string(username), Rgba{}};
}

Rgba AuthState::select_account_color(bool dark_mode) {
  return dark_mode ? Rgba{255, 255, 224, 255} : Rgba{128, 128, 0, 255};
}

std::string AuthState::get_type_display_name(lang::Lang lang, std::uint8_t type) {
  switch (type) {
    case kTypeElyBy: return "Ely.by";
    case kTypeTelegram: return "Telegram";
    case kTypeOffline: return LangMessage::Offline{}.to_string(lang);
    default: return "Microsoft";
  }
}

std::string AuthState::authorize_button_text(const AuthBackend& backend, lang::Lang lang) {
  // An offline account is added rather than authorized with a service, so it has a text of its
  // own. For the others a provider is made just to ask its name and is gone again at the end of
  // the statement.
  if (std::holds_alternative<evm::OfflineAuthBackend>(backend)) return LangMessage::AddOfflineAccount{}.to_string(lang);
  return LangMessage::AuthorizeUsing(auth::get_auth_provider(backend)->get_name()).to_string(lang);
}

}  // namespace launcher::app
