// The account panel of the main window: the account store, the login that
// runs or has just finished, the status of the selected account, and the
// add-account, authorisation and offline-nickname windows.
//
// Every frame, in the central panel:
//   auth_state.update(runtime, config);                                  // takes a finished login
//   ... the status block ...
//   auth_state.render_ui(runtime, config, required_backend, context);    // the account row and its windows
// where `required_backend` is the `auth_backend` of the selected instance's
// extra metadata (none when it names none or is not loaded yet). The bottom
// bar's refresh button calls `on_instance_changed` with the same arguments.
//
// The operations a click leads to (`press_add`, `press_remove`, ...) are
// plain methods, so tests drive the state without drawing; the render
// functions draw with Dear ImGui and call them. All of it runs on the GUI
// thread. A login runs on the runtime as a `BackgroundTask` and reaches this
// state only through its result slot and its `AuthMessageProvider`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/background_task.hpp"
#include "auth/auth_flow.hpp"
#include "auth/auth_storage.hpp"
#include "auth/providers.hpp"
#include "auth/user_info.hpp"
#include "config/runtime_config.hpp"
#include "error.hpp"
#include "gui/window_context.hpp"
#include "gui/colors.hpp"
#include "gui/qr_code.hpp"
#include "gui/right_to_left_row.hpp"
#include "lang.hpp"
#include "platform/credentials.hpp"
#include "platform/desktop.hpp"
#include "version/extra_version_metadata.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

using gui::ColoredText;
using gui::Rgba;
using gui::RightToLeftRow;

using AuthBackend = shared::version::extra_version_metadata::AuthBackend;

// The outcome class of a login, and the status of the selected account.
enum class AuthStatus : std::uint8_t {
  Pending = 0,       // no outcome yet (running, cancelled or not started)
  Authorized = 1,    // the login succeeded
  UnknownError = 2,  // failed for another reason (logged)
  Offline = 3,       // failed for lack of connection
  Timeout = 4,       // a request timed out, or a server answered 524
};

// What a login task leaves in its result slot.
struct AuthResult {
  AuthBackend auth_backend;                 // the back-end the login was started for
  std::optional<auth::AuthData> auth_data;  // present exactly when `status` is Authorized
  AuthStatus status = AuthStatus::Pending;  // 1 to 4
  // The instance selected when the login started: its account is the one
  // this login signs in, whichever instance is selected when it ends.
  std::optional<std::string> instance_name;
  // The stored account whose tokens the login checks; none for a new sign-in.
  // Such a result counts only while that account is stored and still the
  // chosen account of `instance_name`.
  std::optional<config::AuthProfile> account;
  // How long the access token of `auth_data` lives (from its issue, moments
  // before the login ended), when the back-end issued it in this login and
  // said; none: not known.
  std::optional<std::chrono::seconds> token_lifetime;
  // What the player is told about a failed login beyond its status, if anything.
  std::optional<lang::LangMessage> notice;
};

namespace auth_state {

// The status of a failed login: a connection failure, also a time limit that
// ran out before the connection was up, is Offline; a time-out on a connection
// the server took, or a reply status of 524, is Timeout; anything else is
// UnknownError and is logged at error level as "Auth error:\n" followed by
// the error's debug form.
AuthStatus classify_failure(const shared::Error& error);

// Runs the login loop with `backend`'s provider (built with `providers`) on
// `runtime` as a cancellable task whose completion requests a repaint.
// The result carries `instance_name` and `account` (the stored account
// checked; none for a new sign-in).
BackgroundTask<AuthResult> authenticate(shared::runtime::Runtime& runtime, std::optional<auth::AuthData> stored,
                                        AuthBackend backend, std::shared_ptr<auth::AuthMessageProvider> messages,
                                        gui::Repaint repaint, std::optional<std::string> instance_name,
                                        const auth::ProviderSettings& providers,
                                        std::optional<config::AuthProfile> account = std::nullopt);

}  // namespace auth_state


// The selected profile of the selected instance as the account panel sees
// it: when the instance requires a back-end, a profile of another back-end
// (compared by id) counts as none. The launch uses the same reading.
std::optional<config::AuthProfile> effective_profile(const config::Config& config,
                                                     const std::optional<AuthBackend>& required);

// SipHash-1-3 with both keys 0 over the id's bytes and the byte 0xFF, in
// upper-case hexadecimal without leading zeros, cut to four characters:
// tells apart two back-ends of one kind in the account list ("microsoft" → "C2CF").
std::string backend_tag(std::string_view id);
std::uint64_t siphash13(std::string_view bytes);

// 3 to 16 bytes, each an ASCII letter, digit or "_".
bool is_valid_nickname(std::string_view nickname);


// Which of its three forms the account row takes.
enum class AccountRowForm {
  AllAccounts,      // no back-end required: "-", "+" and every stored account
  BackendAccounts,  // a back-end required and accounts of it stored: "-", "+" and those usernames
  AuthorizeButton,  // a back-end required and none of its accounts stored: the authorise button alone
};

class AuthState {
 public:
  // Types of the add-account window (an order of its own, not the back-ends').
  static constexpr std::uint8_t kTypeMicrosoft = 0;
  static constexpr std::uint8_t kTypeElyBy = 1;
  static constexpr std::uint8_t kTypeTelegram = 2;
  static constexpr std::uint8_t kTypeOffline = 3;

  // `auth_message_provider` is the provider the main window created first;
  // `credentials` keeps the client secrets of Ely.by back-ends; `opener`
  // opens the link of the authorisation window; every sign-in request goes
  // through `proxies`.
  AuthState(std::shared_ptr<auth::AuthMessageProvider> auth_message_provider, auth::AuthStorage auth_storage,
            std::shared_ptr<shared::platform::CredentialStore> credentials,
            std::shared_ptr<shared::platform::Opener> opener, const shared::http::ProxySettings& proxies = {});

  // ---- once per frame ----

  // Takes a finished login: on success the account is stored (auth_data.json
  // saved) and becomes the chosen account of the instance the login was
  // started for; otherwise only `auth_status` changes.
  void update(shared::runtime::Runtime& runtime, config::Config& config);
  // The account row and the three windows (see the source for the steps).
  void render_ui(shared::runtime::Runtime& runtime, config::Config& config, const std::optional<AuthBackend>& required,
                 const gui::WindowContext& context);

  // Checks the selected account again: authorised by a sign-in of this run
  // that still counts (it counts while its token lives, less a margin; an
  // hour when the back-end does not say) → Authorized;
  // stored → a login from its tokens (unless a new sign-in is running); not
  // stored → the selection is cleared. A running check of a stored account is
  // dropped first: it is started again for the account selected now. (The
  // account row drops a new sign-in first when the player picked an account.)
  void on_instance_changed(config::Config& config, shared::runtime::Runtime& runtime,
                           const gui::WindowContext& context, const std::optional<AuthBackend>& required);
  // The instance `name` is being deleted: a login started for it is dropped.
  void on_instance_deleted(const std::string& name, shared::runtime::Runtime& runtime,
                           const gui::WindowContext& context);

  // ---- drawing pieces (called by render_ui) ----

  // The row's "+" and "-": their places are reserved before the drop-down
  // left of them is drawn, and they are drawn after it.
  struct RowButtons {
    float remove_x = 0;
    float add_x = 0;
  };
  static RowButtons reserve_buttons(RightToLeftRow& row);
  void render_buttons(RightToLeftRow& row, const RowButtons& slots, config::Config& config,
                      shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                      const std::optional<AuthBackend>& required);
  void render_authorize_button(bool enabled, const AuthBackend& backend, lang::Lang lang, config::Config& config,
                               const gui::WindowContext& context, shared::runtime::Runtime& runtime);
  // The content of the add-account window.
  void add_account_window(lang::Lang lang, config::Config& config, shared::runtime::Runtime& runtime,
                          const gui::WindowContext& context);
  // The entries of the add-account window's type combo box.
  void type_combo(lang::Lang lang);
  // The window of a login waiting in the browser: its text, its link and Cancel.
  void render_auth_window(const lang::LangMessage& message, lang::Lang lang, config::Config& config,
                          shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                          const std::optional<AuthBackend>& required);

  static ColoredText get_combobox_text(std::string_view username, AuthStatus status, lang::Lang lang, bool dark_mode);
  static std::string get_type_display_name(lang::Lang lang, std::uint8_t type);
  // The colour of "Select account" on the combo box's face.
  static Rgba select_account_color(bool dark_mode);
  static std::string authorize_button_text(const AuthBackend& backend, lang::Lang lang);

  // ---- what the controls do ----

  // Starts a login (a fresh message provider, the task in `auth_task`,
  // dropping any login held there) for the selected instance; `account` is
  // the stored account whose tokens it checks (none for a new sign-in).
  void start_login(shared::runtime::Runtime& runtime, const config::Config& config, const gui::WindowContext& context,
                   std::optional<auth::AuthData> stored, AuthBackend backend,
                   std::optional<config::AuthProfile> account = std::nullopt);
  // "-": removes the selected account from the store (with the credential
  // store's client secret once the last account of an Ely.by back-end is
  // gone), drops a login of it and clears the selection.
  void press_remove(config::Config& config, shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                    const std::optional<AuthBackend>& required);
  // "+": a fresh login with the required back-end, or the add-account window.
  void press_add(config::Config& config, shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                 const std::optional<AuthBackend>& required);
  // The authorise button: a login with the selected account's tokens, if stored.
  void press_authorize(const AuthBackend& backend, config::Config& config, shared::runtime::Runtime& runtime,
                       const gui::WindowContext& context);
  // "Add and authenticate": a login with the back-end built from the window's fields.
  void press_add_and_authenticate(config::Config& config, shared::runtime::Runtime& runtime,
                                  const gui::WindowContext& context);
  // The back-end the add-account window's type and fields describe.
  AuthBackend add_account_backend() const;
  // The nickname window's button: hands `offline_nickname` to the waiting login.
  void submit_offline_nickname(shared::runtime::Runtime& runtime);
  // Cancel of the authorisation window, or the nickname window's close
  // control: the login is dropped and the selected account checked again.
  void cancel_login(config::Config& config, shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                    const std::optional<AuthBackend>& required);
  // The back-end of a stored account's id, with the Ely.by client secret
  // from the credential store (or, failing that, from `required` when it is
  // the same back-end).
  AuthBackend backend_for_id(const std::string& id, const std::optional<AuthBackend>& required) const;

  AccountRowForm row_form(const std::optional<AuthBackend>& required) const;

  // Whether the selected account shows as authorised by a sign-in of this
  // run that no longer counts (its token's life is over, less a margin): the
  // account row then checks it again, as for a change of instance.
  bool authorisation_ran_out(const config::Config& config, const std::optional<AuthBackend>& required) const;

  // The account the launch starts the game with: the selected account when
  // a sign-in of this run still counts for it, or its stored tokens when its
  // check found no connection (an offline launch); none otherwise.
  std::optional<auth::AuthData> launch_account(const config::Config& config,
                                               const std::optional<AuthBackend>& required) const;

  // ---- fields ----
  std::optional<BackgroundTask<AuthResult>> auth_task;
  std::shared_ptr<auth::AuthMessageProvider> auth_message_provider;
  auth::AuthStorage auth_storage;
  std::string elyby_client_id;
  std::string elyby_client_secret;
  std::string telegram_auth_base_url;
  std::string offline_nickname;
  std::optional<config::AuthProfile> last_auth_profile;
  bool add_account_open = false;
  std::uint8_t add_account_type = kTypeMicrosoft;
  AuthStatus auth_status = AuthStatus::Pending;
  // Why the last sign-in failed (no connection, a time-out, a refusal, no
  // game profile), for the instance it was started for and its back-end.
  struct LoginFailure {
    std::optional<std::string> instance;
    std::string backend_id;
    lang::LangMessage reason;
  };
  std::optional<LoginFailure> login_failure;
  // The reason the account row shows under itself: the last failure's while
  // its instance is selected and requires its back-end (or none). It goes
  // when the selection changes or another sign-in starts.
  const lang::LangMessage* shown_login_failure(const config::Config& config,
                                               const std::optional<AuthBackend>& required) const;
  // The authorisation window's QR picture, kept for its link.
  gui::QrTexture auth_qr;
  // Where logins sign in: the build's addresses, links opened with the
  // state's opener (tests point them at loopback fakes).
  auth::ProviderSettings provider_settings;
  // The time a sign-in's tokens are judged by. Wall-clock time, as the
  // services that issue the tokens count it (a monotonic clock stands still
  // while the machine sleeps); tests set their own.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

  // What `update` does with a finished login's result.
  void apply_login_result(AuthResult result, config::Config& config);

 private:

  // Drops the login held in `auth_task` and its authorisation window.
  void drop_login(shared::runtime::Runtime& runtime, const gui::WindowContext& context);
  // A login of no stored account (a new sign-in) is held in `auth_task`.
  bool new_sign_in_running() const { return auth_task.has_value() && !login_account_; }

  std::shared_ptr<shared::platform::CredentialStore> credentials_;
  std::shared_ptr<shared::platform::Opener> opener_;
  // What the login held in `auth_task` was started for.
  std::optional<std::string> login_instance_;
  std::optional<config::AuthProfile> login_account_;  // none: a new sign-in
  // The instance the account row saw last (with `last_auth_profile`).
  std::optional<std::string> last_instance_;
  // Set when a finished login's result did not speak for the selected
  // account: the next `render_ui` checks the selected account again.
  bool recheck_ = false;
};

}  // namespace launcher::app
