// The account panel in headless frames: the state a click leads to, the row
// form, the windows, and logins running on a real runtime.
#include "app/auth_state.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/offline.hpp"
#include "launcher/auth/microsoft_fixture.hpp"
#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_stubs.hpp"
#include "support/headless_gui.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace evm = shared::version::extra_version_metadata;
using launcher::app::AccountRowForm;
using launcher::app::AuthBackend;
using launcher::app::AuthResult;
using launcher::app::AuthState;
using launcher::app::AuthStatus;
using launcher::app::ColoredText;
using launcher::app::Rgba;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::UserInfo;
using launcher::config::AuthProfile;
using launcher::lang::Lang;
using launcher::lang::LangMessage;
using test_support::read_file;
using test_support::RecordingOpener;

AuthData offline_account(const std::string& name) {
  return AuthData(name, std::nullopt, UserInfo(launcher::auth::offline_uuid(name), name));
}

// Log records of one level, while alive.
class LogCapture {
 public:
  LogCapture()
      : handle_(shared::logs::add_listener([this](const shared::logs::Record& r) {
          std::lock_guard lock(mutex_);
          records_.push_back(r);
        })) {}
  std::vector<shared::logs::Record> at(shared::logs::Level level) {
    std::lock_guard lock(mutex_);
    std::vector<shared::logs::Record> found;
    for (const auto& r : records_)
      if (r.level == level) found.push_back(r);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<shared::logs::Record> records_;
  shared::logs::ListenerHandle handle_;
};

// Replies of the login service that wait until the test lets them go. The
// fake serves on one thread, so a held reply also holds every later request
// to that service until `release`.
class HeldReplies {
 public:
  // Answers `path` by `answer` once released; counts the requests that arrived.
  void install(test_support::TestServer& server, const std::string& path,
               std::function<test_support::Reply(const test_support::RecordedRequest&)> answer) {
    server.on(path, [this, answer = std::move(answer)](const test_support::RecordedRequest& request) {
      std::unique_lock lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [this] { return released_; });
      return answer(request);
    });
  }
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool released_ = false;
};

// The Telegram-bot service's profile reply for a stored token "<name>-token".
test_support::Reply profile_of_token(const test_support::RecordedRequest& request) {
  const std::string auth(request.header("Authorization").value_or(""));
  const std::string prefix = "Bearer ";
  if (!auth.starts_with(prefix) || !auth.ends_with("-token")) return test_support::Reply::status_code(401);
  const std::string name = auth.substr(prefix.size(), auth.size() - prefix.size() - 6);
  return test_support::Reply::json(R"({"uuid":"uuid-)" + name + R"(","username":")" + name + R"("})");
}

// The account panel inside a main-window-sized panel, as the central panel draws it.
class Panel : public ::testing::Test {
 protected:
  Panel() {
    config.data_directory = dir.path();
    config.selected_instance_name = "A";
    // Logins of the network back-ends fail at once: the Telegram-bot service
    // refuses every stored token with 500, and no browser comes back to Ely.by.
    telegram.on("/login/profile", test_support::Reply::status_code(500, "down"));
    state.provider_settings.elyby.account_url = test_support::refused_url("");
    state.provider_settings.elyby.redirect_wait = std::chrono::milliseconds(10);
    state.provider_settings.elyby.opener = nullptr;
    gui.set_draw([this] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({670, 450});
      ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
      state.update(runtime, config);
      ImGui::TextUnformatted("status block");
      state.render_ui(runtime, config, required, gui.context());
      ImGui::End();
    });
  }

  // Stores accounts as an earlier run would have left them.
  void store(const std::string& id, const AuthData& data) {
    auto storage = launcher::auth::AuthStorage::load(dir.path());
    storage.insert(id, data);
    storage.save(dir.path());
    state.auth_storage = launcher::auth::AuthStorage::load(dir.path());
  }

  ~Panel() override { held.release(); }

  // A stored Telegram-bot account whose token is "<name>-token".
  void store_telegram(const std::string& name) {
    store(telegram_id, AuthData(name + "-token", std::nullopt, UserInfo("uuid-" + name, name)));
  }

  // Draws frames until no login runs any more or the running one has ended
  // and its result was taken.
  void settle_login() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state.auth_task && !state.auth_task->has_result()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "login did not end";
      std::this_thread::sleep_for(1ms);
    }
    gui.frame();
  }

  // Draws frames until the running login has ended and its result was taken.
  void finish_login() {
    ASSERT_TRUE(state.auth_task.has_value()) << "no login running";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!state.auth_task->has_result()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "login did not end";
      std::this_thread::sleep_for(1ms);
    }
    gui.frame();
  }

  // Draws frames until no login runs any more (one may start another).
  void settle_logins() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state.auth_task) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no login ended";
      std::this_thread::sleep_for(1ms);
      gui.frame();
    }
  }

  void wait_for_nickname_request() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!runtime.block_on(state.auth_message_provider->is_offline_nickname_requested())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no nickname request";
      std::this_thread::sleep_for(1ms);
    }
    settle();
  }

  // A new window is laid out unseen in its first frame and drawn in the second.
  void settle() {
    gui.frame();
    gui.frame();
  }
  // Opens a combo box or popup by its face text.
  void open(std::string_view face) {
    gui.click_text(face);
    gui.frame();
  }

  bool shown(std::string_view text) const { return !gui.find_text(text).empty(); }

  test_support::TempDir dir;
  shared::runtime::Runtime runtime{2, 1};
  test_support::HeadlessGui gui;
  launcher::config::Config config;
  std::shared_ptr<shared::platform::MemoryCredentialStore> credentials =
      std::make_shared<shared::platform::MemoryCredentialStore>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  AuthState state{AuthMessageProvider::create(runtime, [] {}), launcher::auth::AuthStorage::load(dir.path()),
                  credentials, opener};
  std::optional<AuthBackend> required;
  HeldReplies held;  // outlives the service whose replies it holds
  test_support::TestServer telegram;
  const std::string telegram_id = "telegram_" + telegram.base_url();
};

// ---- texts ----

TEST(AuthStateTexts, ComboboxTextAndColourByStatus) {
  struct Case {
    AuthStatus status;
    const char* text;
    Rgba light, dark;
  };
  const std::vector<Case> cases = {
      {AuthStatus::Pending, "Steve (Authorizing...)", {0, 128, 128, 255}, {173, 216, 230, 255}},
      {AuthStatus::Authorized, "Steve", {64, 254, 0, 128}, {64, 254, 0, 128}},
      {AuthStatus::UnknownError, "Steve (Authorization error)", {128, 0, 0, 255}, {255, 0, 0, 255}},
      {AuthStatus::Offline, "Steve (Offline)", {128, 128, 0, 255}, {255, 255, 0, 255}},
      {AuthStatus::Timeout, "Steve (Authorization timeout)", {128, 0, 128, 255}, {255, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthState::get_combobox_text("Steve", c.status, Lang::English, false), (ColoredText{c.text, c.light}));
    EXPECT_EQ(AuthState::get_combobox_text("Steve", c.status, Lang::English, true), (ColoredText{c.text, c.dark}));
  }
  EXPECT_EQ(AuthState::get_combobox_text("Steve", AuthStatus::Offline, Lang::Russian, true).text,
            "Steve (" + LangMessage::Offline{}.to_string(Lang::Russian) + ")");
  EXPECT_EQ(AuthState::select_account_color(true), (Rgba{255, 255, 224, 255}));
  EXPECT_EQ(AuthState::select_account_color(false), (Rgba{128, 128, 0, 255}));
}

TEST(AuthStateTexts, TypeNamesTagsAndNicknames) {
  for (Lang lang : {Lang::English, Lang::Russian}) {
    EXPECT_EQ(AuthState::get_type_display_name(lang, 0), "Microsoft");
    EXPECT_EQ(AuthState::get_type_display_name(lang, 1), "Ely.by");
    EXPECT_EQ(AuthState::get_type_display_name(lang, 2), "Telegram");
    EXPECT_EQ(AuthState::get_type_display_name(lang, 3), LangMessage::Offline{}.to_string(lang));
    EXPECT_EQ(AuthState::get_type_display_name(lang, 7), "Microsoft");
  }
  EXPECT_EQ(launcher::app::backend_tag("microsoft"), "C2CF");
  EXPECT_EQ(launcher::app::backend_tag("offline"), "9445");
  EXPECT_EQ(launcher::app::backend_tag("telegram_http://a"), "643E");
  EXPECT_NE(launcher::app::backend_tag("telegram_http://a"), launcher::app::backend_tag("telegram_http://b"));

  for (const char* ok : {"abc", "Steve_2000", "ABCDEFGHIJKLMNOP", "___", "a1_"}) {
    EXPECT_TRUE(launcher::app::is_valid_nickname(ok)) << ok;
  }
  for (const char* bad : {"ab", "ABCDEFGHIJKLMNOPQ", "has space", "Стив", "ab-c", "", "abé"}) {
    EXPECT_FALSE(launcher::app::is_valid_nickname(bad)) << bad;
  }
  EXPECT_EQ(AuthState::authorize_button_text(evm::OfflineAuthBackend{}, Lang::English), "Add offline account");
  EXPECT_EQ(AuthState::authorize_button_text(evm::ElyByAuthBackend{.client_id = "x", .client_secret = "s"},
                                             Lang::English),
            "Authorize using Ely.by");
  EXPECT_EQ(AuthState::authorize_button_text(evm::MicrosoftAuthBackend{}, Lang::English), "Authorize using Microsoft");
  EXPECT_EQ(AuthState::authorize_button_text(evm::TelegramAuthBackend{.auth_base_url = "u"}, Lang::English),
            "Authorize using Telegram");
}

// ---- the row ----

TEST_F(Panel, RowFormFollowsTheRequiredBackendAndItsStoredAccounts) {
  // No back-end required (or metadata not loaded yet): "-" rightmost, "+" left of it, the combo box left of both.
  gui.frame();
  EXPECT_EQ(state.row_form(required), AccountRowForm::AllAccounts);
  ASSERT_TRUE(shown("-") && shown("+") && shown("Select account")) << gui.describe();
  const auto minus = gui.find_text("-").front(), plus = gui.find_text("+").front();
  const auto face = gui.find_text("Select account").front();
  EXPECT_GT(minus.min.x, plus.max.x);
  EXPECT_GT(plus.min.x, face.max.x);
  EXPECT_GT(minus.max.x, 600.0f);  // at the right end of the 670-point panel
  EXPECT_LT(face.min.x, 30.0f);
  EXPECT_NEAR(minus.center().y, face.center().y, 2.0f);

  // A back-end required and none of its accounts stored: the authorise button alone.
  required = evm::OfflineAuthBackend{};
  gui.frame();
  EXPECT_EQ(state.row_form(required), AccountRowForm::AuthorizeButton);
  EXPECT_TRUE(shown("Add offline account")) << gui.describe();
  EXPECT_FALSE(shown("+"));
  EXPECT_FALSE(shown("Select account"));
  required = evm::MicrosoftAuthBackend{};
  gui.frame();
  EXPECT_TRUE(shown("Authorize using Microsoft")) << gui.describe();

  // A back-end required with accounts stored: the buttons and its usernames.
  store("microsoft", AuthData("t", "r", UserInfo("u", "Alex")));
  gui.frame();
  EXPECT_EQ(state.row_form(required), AccountRowForm::BackendAccounts);
  EXPECT_TRUE(shown("+"));
  EXPECT_FALSE(shown("Authorize using Microsoft"));
}

TEST_F(Panel, AllAccountsListTellsBackendsApartAndChoosingOnlyChangesTheProfile) {
  const std::string telegram_row = "Steve (Telegram #" + launcher::app::backend_tag(telegram_id) + ")";
  store("offline", offline_account("Steve"));
  store(telegram_id, AuthData("t", std::nullopt, UserInfo("u", "Steve")));
  gui.frame();
  open("Select account");
  ASSERT_TRUE(shown("Steve (Offline #9445)")) << gui.describe();
  ASSERT_TRUE(shown(telegram_row)) << gui.describe();
  EXPECT_LT(gui.find_text("Steve (Offline #9445)").front().min.y, gui.find_text(telegram_row).front().min.y);

  gui.click_text(telegram_row);
  EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{telegram_id, "Steve"}));
  gui.frame();  // the next frame notices the new profile and checks the account
  EXPECT_TRUE(state.auth_task.has_value());
  finish_login();  // the service refuses the stored token with 500
  EXPECT_EQ(state.auth_status, AuthStatus::UnknownError);
  EXPECT_TRUE(shown("Steve (Authorization error)")) << gui.describe();

  // Choosing the row that is already selected changes nothing.
  open("Steve (Authorization error)");
  gui.click_text(telegram_row);
  EXPECT_FALSE(state.auth_task.has_value());
  EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{telegram_id, "Steve"}));

  // Without a selected instance the list opens empty.
  config.selected_instance_name.reset();
  gui.frame();
  open("Select account");
  EXPECT_FALSE(shown("Steve (Offline #9445)")) << gui.describe();
}

TEST_F(Panel, RequiredBackendSelectsItsFirstAccountAndIgnoresAProfileOfAnotherBackend) {
  store("offline", offline_account("Bob"));
  store("offline", offline_account("Alice"));
  store("microsoft", AuthData("t", "r", UserInfo("u", "Carol")));
  config.set_selected_auth_profile({"microsoft", "Carol"});
  required = evm::OfflineAuthBackend{};
  gui.frame();
  // The Microsoft profile counts as none for an offline instance: the first offline account is selected.
  EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{"offline", "Alice"}));
  EXPECT_FALSE(state.auth_task.has_value());
  gui.frame();  // noticed in the next frame: a stored offline account checks out at once
  finish_login();
  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  EXPECT_TRUE(shown("Alice")) << gui.describe();
  open("Alice");
  EXPECT_TRUE(shown("Bob"));
  EXPECT_FALSE(shown("Carol"));
  gui.click_text("Bob");
  EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{"offline", "Bob"}));
}

// ---- checking the selected account ----

TEST_F(Panel, OnInstanceChangedChecksTheSelectedAccount) {
  {
    SCOPED_TRACE("a profile the store lacks is cleared");
    config.set_selected_auth_profile({"offline", "Ghost"});
    state.on_instance_changed(config, runtime, gui.context(), required);
    EXPECT_EQ(config.get_selected_auth_profile(), nullptr);
    EXPECT_EQ(state.auth_status, AuthStatus::Pending);
    EXPECT_FALSE(state.auth_task.has_value());
  }
  {
    SCOPED_TRACE("a stored account: a login from its tokens, which then counts for this run");
    store("offline", offline_account("Steve"));
    config.set_selected_auth_profile({"offline", "Steve"});
    state.on_instance_changed(config, runtime, gui.context(), required);
    EXPECT_EQ(state.auth_status, AuthStatus::Pending);
    finish_login();
    EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
    EXPECT_TRUE(state.auth_storage.get_by_id("offline", "Steve")->second);
    EXPECT_EQ(config.auth_profiles.at("A"), (AuthProfile{"offline", "Steve"}));
  }
  {
    SCOPED_TRACE("authorised earlier in this run: at once, without a login");
    config.selected_instance_name = "B";
    config.set_selected_auth_profile({"offline", "Steve"});
    state.on_instance_changed(config, runtime, gui.context(), required);
    EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
    EXPECT_FALSE(state.auth_task.has_value());
  }
  {
    SCOPED_TRACE("no profile: pending, nothing started");
    config.selected_instance_name = "C";
    state.on_instance_changed(config, runtime, gui.context(), required);
    EXPECT_EQ(state.auth_status, AuthStatus::Pending);
    EXPECT_FALSE(state.auth_task.has_value());
  }
}

TEST_F(Panel, ALoginFinishingAfterAnInstanceSwitchBelongsToItsOwnInstance) {
  store("offline", offline_account("Bstored"));
  config.auth_profiles["B"] = AuthProfile{"offline", "Bstored"};
  gui.frame();

  // Instance A: a new offline account, waiting for its nickname.
  gui.click_text("+");
  ASSERT_TRUE(state.add_account_open);
  settle();
  open("Microsoft");
  gui.click_text("Offline");
  gui.click_text("Add and authenticate");
  wait_for_nickname_request();
  ASSERT_TRUE(shown("Enter nickname")) << gui.describe();

  // Switching to B while the login runs starts nothing.
  config.selected_instance_name = "B";
  gui.frame();
  EXPECT_EQ(state.auth_status, AuthStatus::Pending);
  gui.type("Steve");  // the nickname field has the keyboard since its window opened
  gui.click_text("Add account");
  finish_login();

  // A's login gave A its account; B kept its own, which is then checked.
  EXPECT_EQ(config.auth_profiles.at("A"), (AuthProfile{"offline", "Steve"}));
  EXPECT_EQ(config.auth_profiles.at("B"), (AuthProfile{"offline", "Bstored"}));
  EXPECT_TRUE(state.auth_storage.get_by_id("offline", "Steve"));
  EXPECT_NE(read_file(dir / "config.json").find("\"Steve\""), std::string::npos);
  ASSERT_TRUE(state.auth_task.has_value()) << "B's account is checked once A's login has ended";
  finish_login();
  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  EXPECT_TRUE(state.auth_storage.get_by_id("offline", "Bstored")->second);
}

TEST_F(Panel, APickWhileANewSignInWaitsEndsItAndChecksThePickedAccount) {
  store("offline", offline_account("Steve"));
  gui.frame();
  state.press_add(config, runtime, gui.context(), std::optional<AuthBackend>(evm::OfflineAuthBackend{}));
  wait_for_nickname_request();
  config.set_selected_auth_profile({"offline", "Steve"});
  gui.frame();
  EXPECT_FALSE(runtime.block_on(state.auth_message_provider->is_offline_nickname_requested()))
      << "the new sign-in still waits for its nickname";
  settle_login();
  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  EXPECT_TRUE(state.auth_storage.get_by_id("offline", "Steve")->second);
}

// ---- checks that race with the player ----

TEST_F(Panel, RemovingAnAccountWhileItIsCheckedKeepsItOffTheDisk) {
  store_telegram("Alex");
  store_telegram("Other");
  config.set_selected_auth_profile({telegram_id, "Alex"});
  held.install(telegram, "/login/profile", profile_of_token);
  gui.frame();  // the check of Alex's stored token starts and is held at the service
  ASSERT_TRUE(state.auth_task.has_value());
  ASSERT_TRUE(held.wait_for_requests(1));

  gui.click_text("-");
  held.release();
  settle_login();
  gui.frame();

  EXPECT_FALSE(state.auth_storage.get_by_id(telegram_id, "Alex"));
  EXPECT_EQ(read_file(dir / "auth_data.json").find("Alex"), std::string::npos) << read_file(dir / "auth_data.json");
  EXPECT_NE(read_file(dir / "auth_data.json").find("Other"), std::string::npos);
  EXPECT_EQ(config.get_selected_auth_profile(), nullptr);
  EXPECT_EQ(read_file(dir / "config.json").find("Alex"), std::string::npos);
}

TEST_F(Panel, PickingAnotherAccountDuringACheckChecksThePickedOne) {
  struct Case {
    const char* name;
    bool first_check_succeeds;  // how the held check of the first account ends
  };
  for (const Case& c : {Case{"held check succeeds", true}, Case{"held check fails", false}}) {
    SCOPED_TRACE(c.name);
    HeldReplies hold;
    test_support::TestServer service;
    const std::string id = "telegram_" + service.base_url();
    const std::string bob_row = "Bob (Telegram #" + launcher::app::backend_tag(id) + ")";
    hold.install(service, "/login/profile", [&c](const test_support::RecordedRequest& request) {
      if (!c.first_check_succeeds && request.header("Authorization") == "Bearer Alex-token") {
        return test_support::Reply::status_code(500, "down");
      }
      return profile_of_token(request);
    });
    state.auth_task.reset();
    state.auth_status = AuthStatus::Pending;
    store(id, AuthData("Alex-token", std::nullopt, UserInfo("uuid-Alex", "Alex")));
    store(id, AuthData("Bob-token", std::nullopt, UserInfo("uuid-Bob", "Bob")));
    config.set_selected_auth_profile({id, "Alex"});
    gui.frame();
    ASSERT_TRUE(hold.wait_for_requests(1));

    open("Alex (Authorizing...)");
    ASSERT_TRUE(shown(bob_row)) << gui.describe();
    gui.click_text(bob_row);
    gui.frame();  // the pick is noticed
    hold.release();
    settle_logins();

    EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{id, "Bob"}));
    EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
    EXPECT_TRUE(state.auth_storage.get_by_id(id, "Bob")->second) << "the picked account was never checked";
    EXPECT_FALSE(state.auth_storage.get_by_id(id, "Alex")->second);
    std::vector<std::string> tokens;
    for (const auto& r : service.requests_to("/login/profile")) tokens.emplace_back(r.header("Authorization").value_or(""));
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), "Bearer Bob-token"), tokens.end());
    EXPECT_TRUE(shown("Bob")) << gui.describe();
  }
}

// A new sign-in whose poll is held and then fails for lack of connection.
TEST_F(Panel, ANewSignInsResultNeverSpeaksForAnotherAccount) {
  struct Case {
    const char* name;
    bool pick_bob;  // the player picks Bob while the sign-in waits
  };
  for (const Case& c : {Case{"a pick during the sign-in", true}, Case{"no pick: the authorised account stays so", false}}) {
    SCOPED_TRACE(c.name);
    HeldReplies hold;
    test_support::TestServer service;
    const std::string id = "telegram_" + service.base_url();
    service.on("/info", test_support::Reply::json(R"({"bot_username":"brelvix_bot"})"));
    service.on("/login/start", test_support::Reply::json(R"({"intermediate_token":"it","code":"c0de"})"));
    hold.install(service, "/login/poll", [](const test_support::RecordedRequest&) {
      return test_support::Reply::status_code(523);  // the service's front cannot reach it: Offline
    });
    service.on("/login/profile", profile_of_token);
    state.auth_task.reset();
    state.provider_settings.telegram.opener = nullptr;
    required = AuthBackend(evm::TelegramAuthBackend{.auth_base_url = service.base_url()});
    store(id, AuthData("Alex-token", std::nullopt, UserInfo("uuid-Alex", "Alex")));
    store(id, AuthData("Bob-token", std::nullopt, UserInfo("uuid-Bob", "Bob")));
    config.set_selected_auth_profile({id, "Alex"});
    gui.frame();
    finish_login();
    ASSERT_EQ(state.auth_status, AuthStatus::Authorized);

    state.press_add(config, runtime, gui.context(), required);  // "+": a new sign-in
    ASSERT_TRUE(hold.wait_for_requests(1));
    if (c.pick_bob) {
      config.set_selected_auth_profile({id, "Bob"});
      gui.frame();  // the pick is noticed
    }
    hold.release();
    settle_logins();
    gui.frame();

    const std::string chosen = c.pick_bob ? "Bob" : "Alex";
    EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{id, chosen}));
    EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
    EXPECT_TRUE(state.auth_storage.get_by_id(id, chosen)->second) << "the chosen account was never checked";
    const auto launched = state.launch_account(config, required);
    ASSERT_TRUE(launched.has_value());
    EXPECT_EQ(launched->access_token, chosen + "-token");
    if (c.pick_bob) {
      std::vector<std::string> tokens;
      for (const auto& r : service.requests_to("/login/profile")) {
        tokens.emplace_back(r.header("Authorization").value_or(""));
      }
      EXPECT_NE(std::find(tokens.begin(), tokens.end(), "Bearer Bob-token"), tokens.end());
    }
  }
}

TEST_F(Panel, RefreshAndAnInstanceChangeStartAHeldCheckAgain) {
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"refresh", [this] { state.on_instance_changed(config, runtime, gui.context(), required); }},
      {"another instance with the same account", [this] {
         config.selected_instance_name = "B";
         gui.frame();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReplies hold;
    test_support::TestServer service;
    const std::string id = "telegram_" + service.base_url();
    hold.install(service, "/login/profile", profile_of_token);
    store(id, AuthData("Alex-token", std::nullopt, UserInfo("uuid-Alex", "Alex")));
    config.selected_instance_name = "A";
    config.auth_profiles["A"] = config.auth_profiles["B"] = AuthProfile{id, "Alex"};
    state.auth_task.reset();
    gui.frame();
    ASSERT_TRUE(state.auth_task.has_value());
    ASSERT_TRUE(hold.wait_for_requests(1));
    const auto* provider = state.auth_message_provider.get();

    c.act();
    EXPECT_NE(state.auth_message_provider.get(), provider) << "no new check was started";
    hold.release();
    ASSERT_TRUE(hold.wait_for_requests(2)) << "the check was not sent again";
    settle_login();
    EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
    EXPECT_EQ(service.requests_to("/login/profile").size(), 2u);
  }
}

// ---- a sign-in host that cannot be reached ----

// How a check of a stored account ends when its service cannot be reached,
// and whether the launch then starts the game with the stored tokens.
TEST_F(Panel, ACheckThatFindsNoConnectionLaunchesTheStoredAccountOffline) {
  test_support::UnresponsiveListener unanswered;  // connection attempts go unanswered (a firewall that drops them)
  test_support::TestServer silent;                // takes the connection and never answers
  silent.on("/login/profile", test_support::Behaviour::DelayHead);
  struct Case {
    const char* name;
    std::string base;
    AuthStatus status;
    bool launches;  // with the stored tokens
  };
  const std::vector<Case> cases = {
      {"connection attempts unanswered", unanswered.url(""), AuthStatus::Offline, true},
      {"connection refused", test_support::refused_url(""), AuthStatus::Offline, true},
      {"connection taken, no answer", silent.base_url(), AuthStatus::Timeout, false},
  };
  state.provider_settings.telegram.limits = {.head = 300ms, .whole = 600ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "telegram_" + c.base;
    state.auth_task.reset();
    store(id, AuthData("Alex-token", std::nullopt, UserInfo("uuid-Alex", "Alex")));
    config.set_selected_auth_profile({id, "Alex"});
    gui.frame();  // the stored token is checked
    ASSERT_TRUE(state.auth_task.has_value());
    finish_login();
    EXPECT_EQ(state.auth_status, c.status);
    const auto launched = state.launch_account(config, required);
    EXPECT_EQ(launched.has_value(), c.launches);
    if (launched) {
      EXPECT_EQ(launched->access_token, "Alex-token");
    }
  }
}

// ---- how long a sign-in of this run counts ----

// The Microsoft side of one account: every token exchange issues a new game
// token, which the profile endpoint accepts until the test lets the day pass;
// the refresh grant can be refused.
class ExpiringGameTokens {
 public:
  explicit ExpiringGameTokens(microsoft_test::FakeServices& fake) {
    fake.server.on("/authentication/login_with_xbox", [this](const test_support::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      const std::string token = "game-" + std::to_string(++issued_);
      valid_.push_back(token);
      return test_support::Reply::json(R"({"username":"u","access_token":")" + token +
                                       R"(","token_type":"Bearer","expires_in":86400})");
    });
    fake.server.on("/minecraft/profile", [this](const test_support::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      const std::string auth(request.header("Authorization").value_or(""));
      if (std::ranges::find(valid_, auth.substr(std::string_view("Bearer ").size())) == valid_.end()) {
        return test_support::Reply::status_code(401);
      }
      return test_support::Reply::json(R"({"id":"uuid-Alex","name":"Alex"})");
    });
    fake.server.on("/oauth20_token.srf", [this](const test_support::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      if (refuse_refresh_) {
        return test_support::Reply::status_code(400, R"({"error":"invalid_grant","error_description":"d"})")
            .with_header("Content-Type", "application/json");
      }
      return test_support::Reply::json(
          R"({"token_type":"bearer","access_token":"ms","refresh_token":"ms-refresh","expires_in":3600})");
    });
  }
  // The tokens issued so far have run out at the services.
  void run_out() {
    std::lock_guard lock(mutex_);
    valid_.clear();
  }
  // A token issued in an earlier run, taken until `expire`.
  void accept(std::string token) {
    std::lock_guard lock(mutex_);
    valid_.push_back(std::move(token));
  }
  void expire(const std::string& token) {
    std::lock_guard lock(mutex_);
    std::erase(valid_, token);
  }
  void refuse_refresh(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_refresh_ = refuse;
  }

 private:
  std::mutex mutex_;
  int issued_ = 0;
  std::vector<std::string> valid_;
  bool refuse_refresh_ = false;
};

// A sign-in of this run counts as long as its token lives (the game
// services' "expires_in", a day here), less a margin; after that, an
// instance change, Refresh and a launch check the account again from its
// stored tokens, by the refresh grant (the services still take a game token
// in its last minutes, so a profile request would say nothing of how long it
// lives on), and a refused check is a failed login, with nothing to launch.
// A new run's check of stored tokens gets a fresh game token the same way,
// so a launch soon after never gets one whose life has ended.
TEST_F(Panel, ASignInCountsWhileItsTokenLivesAndIsThenCheckedAgain) {
  auto now = std::chrono::system_clock::now();
  state.clock = [&now] { return now; };
  struct Trigger {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Trigger> triggers = {
      {"instance change", [this] {
         config.selected_instance_name = config.selected_instance_name == "A" ? "B" : "A";
         gui.frame();
       }},
      {"refresh", [this] { state.on_instance_changed(config, runtime, gui.context(), required); }},
      // The frame in which the launch button is pressed.
      {"launch", [this] { gui.frame(); }},
  };
  struct Case {
    const char* name;
    std::chrono::minutes later;
    bool over;     // its counted life is over
    bool ran_out;  // the token has run out at the services
    bool refused;  // and the refresh grant is refused
    std::size_t refreshes;
    AuthStatus status;
    const char* launched;  // the token a launch gets once the check is over (null: none)
  };
  const std::vector<Case> cases = {
      {"within its life", 23h, false, false, false, 0, AuthStatus::Authorized, "game-1"},
      {"its counted life over, the services still take it", 23h + 57min, true, false, false, 1,
       AuthStatus::Authorized, "game-2"},
      {"past its life", 24h, true, true, false, 1, AuthStatus::Authorized, "game-2"},
      {"past its life, refresh refused", 24h, true, true, true, 1, AuthStatus::UnknownError, nullptr},
  };
  for (const Trigger& t : triggers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ", " + c.name);
      microsoft_test::FakeServices fake;
      ExpiringGameTokens tokens(fake);
      state.provider_settings.microsoft = fake.settings();
      state.auth_task.reset();
      // Signed in during this run: the stored token was refused and refreshed to "game-1".
      store("microsoft", AuthData("stale", "ms-refresh", UserInfo("uuid-Alex", "Alex")));
      config.selected_instance_name = "A";
      config.auth_profiles["A"] = config.auth_profiles["B"] = AuthProfile{"microsoft", "Alex"};
      gui.frame();
      if (!state.auth_task) state.on_instance_changed(config, runtime, gui.context(), required);
      settle_logins();
      ASSERT_EQ(state.auth_status, AuthStatus::Authorized);
      const auto signed_in = state.launch_account(config, required);
      ASSERT_TRUE(signed_in.has_value());
      ASSERT_EQ(signed_in->access_token, "game-1");
      const std::size_t refreshes = fake.server.requests_to("/oauth20_token.srf").size();
      const std::size_t profiles = fake.server.requests_to("/minecraft/profile").size();

      now += c.later;
      if (c.ran_out) tokens.run_out();
      tokens.refuse_refresh(c.refused);
      t.act();
      // What a launch in this frame gets: never a token past its life.
      const auto at_once = state.launch_account(config, required);
      EXPECT_EQ(at_once ? at_once->access_token : "none", c.over ? "none" : "game-1");
      EXPECT_EQ(state.auth_status == AuthStatus::Authorized, !c.over);
      settle_logins();
      EXPECT_EQ(fake.server.requests_to("/oauth20_token.srf").size() - refreshes, c.refreshes);
      if (!c.over) {
        EXPECT_EQ(fake.server.requests_to("/minecraft/profile").size(), profiles) << "the account was checked";
      }
      EXPECT_EQ(state.auth_status, c.status);
      const auto launched = state.launch_account(config, required);
      EXPECT_EQ(launched ? launched->access_token : "none", c.launched ? c.launched : "none");
    }
  }

  // A new run: the stored game token has 10 minutes left at the services.
  {
    SCOPED_TRACE("new run, stored token 10 minutes from its end");
    microsoft_test::FakeServices fake;
    ExpiringGameTokens tokens(fake);
    tokens.accept("stored-game");
    state.provider_settings.microsoft = fake.settings();
    state.auth_task.reset();
    store("microsoft", AuthData("stored-game", "ms-refresh", UserInfo("uuid-Alex", "Alex")));
    config.selected_instance_name = "A";
    config.auth_profiles["A"] = AuthProfile{"microsoft", "Alex"};
    gui.frame();
    if (!state.auth_task) state.on_instance_changed(config, runtime, gui.context(), required);
    settle_logins();
    EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
    EXPECT_EQ(fake.server.requests_to("/oauth20_token.srf").size(), 1u) << "the stored tokens were not renewed";
    now += 10min;
    tokens.expire("stored-game");
    now += 5min;
    gui.frame();
    settle_logins();
    const auto launched = state.launch_account(config, required);
    EXPECT_EQ(launched ? launched->access_token : "none", "game-1");
  }
}

// A Microsoft sign-in of an account that owns no copy of the game ends at
// once, and the panel says why, in the player's language, until the next login.
TEST_F(Panel, ASignInWithoutAGameProfileSaysSo) {
  microsoft_test::FakeServices fake;
  fake.server.on("/oauth20_connect.srf",
                 test_support::Reply::json(R"({"device_code":"dev","user_code":"ABCD",)"
                                           R"("verification_uri":"https://microsoft.example/link","interval":1})"));
  fake.server.on("/oauth20_token.srf", test_support::Reply::json(
                                           R"({"access_token":"ms","token_type":"bearer","refresh_token":"r"})"));
  fake.server.on("/minecraft/profile", test_support::Reply::status_code(404));
  state.provider_settings.microsoft = fake.settings();
  required = evm::MicrosoftAuthBackend{};
  gui.frame();
  state.press_add(config, runtime, gui.context(), required);
  settle_logins();
  EXPECT_EQ(state.auth_status, AuthStatus::UnknownError);
  EXPECT_EQ(fake.server.requests_to("/minecraft/profile").size(), 1u);
  EXPECT_TRUE(state.auth_storage.get_all_entries().empty());
  for (Lang lang : {Lang::English, Lang::Russian}) {
    config.lang = lang;
    gui.frame();
    EXPECT_TRUE(shown(LangMessage::NoGameProfile{}.to_string(lang))) << gui.describe();
  }
  EXPECT_EQ(LangMessage::NoGameProfile{}.to_string(Lang::English), "This account has no game profile");
  // A new login takes the notice away (until it ends the same way).
  state.press_add(config, runtime, gui.context(), required);
  gui.frame();
  EXPECT_FALSE(shown(LangMessage::NoGameProfile{}.to_string(Lang::Russian))) << gui.describe();
  settle_logins();
}

// A new sign-in that fails says why under the account row (no connection,
// a time-out, a refusal, no game profile), in the player's language, for
// the instance and back-end it was started for: with no account selected
// (an instance without a back-end: "+", Microsoft, "Add and authenticate"),
// and with another account selected (an instance that requires Microsoft:
// "+"), whose own status stays as it was. A
// pick of another instance (one with an offline account) takes the reason
// away, and it does not come back with the first instance.
TEST_F(Panel, AFailedNewSignInSaysWhyForItsInstanceOnly) {
  struct Failure {
    const char* name;
    std::function<LangMessage()> reason;
    std::function<void(microsoft_test::FakeServices&, launcher::auth::microsoft::MicrosoftSettings&)> serve;
  };
  const auto device_code = test_support::Reply::json(
      R"({"device_code":"dev","user_code":"ABCD","verification_uri":"https://microsoft.example/link","interval":1})");
  const Failure failures[] = {
      {"no connection", [] { return LangMessage::SignInNoConnection{}; },
       [](microsoft_test::FakeServices&, launcher::auth::microsoft::MicrosoftSettings& settings) {
         settings.login_url = test_support::refused_url("");
       }},
      {"time-out", [] { return LangMessage::SignInTimedOut{}; },
       [](microsoft_test::FakeServices& fake, launcher::auth::microsoft::MicrosoftSettings& settings) {
         fake.server.on("/oauth20_connect.srf",
                        test_support::Reply::json("{}").with(test_support::Behaviour::DelayHead));
         settings.limits = {.head = 300ms, .whole = 600ms};
       }},
      {"refused", [] { return LangMessage::SignInRefused{}; },
       [](microsoft_test::FakeServices& fake, launcher::auth::microsoft::MicrosoftSettings&) {
         fake.server.on("/oauth20_connect.srf",
                        test_support::Reply::status_code(400, R"({"error":"invalid_client"})"));
       }},
      {"no game profile", [] { return LangMessage::NoGameProfile{}; },
       [device_code](microsoft_test::FakeServices& fake, launcher::auth::microsoft::MicrosoftSettings&) {
         fake.server.on("/oauth20_connect.srf", device_code);
         fake.server.on("/oauth20_token.srf", test_support::Reply::json(R"({"access_token":"ms","token_type":"bearer",)"
                                                                        R"("refresh_token":"r"})"));
         fake.server.on("/authentication/login_with_xbox",
                        test_support::Reply::json(R"({"username":"uuid-ish","access_token":"new-game-token",)"
                                                  R"("token_type":"Bearer","expires_in":86400,"roles":[]})"));
       }},
  };
  const AuthBackend microsoft = evm::MicrosoftAuthBackend{};
  store("offline", offline_account("Steve"));
  config.auth_profiles["B"] = AuthProfile{"offline", "Steve"};
  for (const bool another_selected : {false, true}) {
    if (another_selected) {
      store("microsoft", AuthData("alex-token", "alex-refresh", UserInfo("uuid-Alex", "Alex")));
      config.auth_profiles["A"] = AuthProfile{"microsoft", "Alex"};
    }
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(another_selected ? "Alex selected, " : "no account selected, ") + f.name);
      microsoft_test::FakeServices fake;
      // Alex's stored tokens are renewed (a Microsoft account's are, before
      // they count) to the services' game token, which is Alex's; the row's
      // failure is served only once Alex counts, so it meets the new
      // sign-in alone.
      fake.server.on("/oauth20_token.srf",
                     test_support::Reply::json(R"({"token_type":"bearer","access_token":"alex-ms",)"
                                               R"("refresh_token":"alex-refresh-2","expires_in":3600})"));
      fake.server.on("/minecraft/profile", [](const test_support::RecordedRequest& request) {
        if (request.header("Authorization").value_or("") == "Bearer game-token") {
          return test_support::Reply::json(R"({"id":"uuid-Alex","name":"Alex"})");
        }
        return test_support::Reply::status_code(404);
      });
      state.provider_settings.microsoft = fake.settings();
      config.lang = Lang::English;
      config.selected_instance_name = "A";
      const std::optional<AuthBackend> required_by_a =
          another_selected ? std::optional<AuthBackend>(microsoft) : std::nullopt;
      required = required_by_a;
      gui.frame();
      settle_logins();
      const AuthStatus before = state.auth_status;
      if (another_selected) {
        ASSERT_EQ(before, AuthStatus::Authorized);
      }
      const std::size_t profile_checks = fake.server.requests_to("/minecraft/profile").size();
      auto settings = fake.settings();
      f.serve(fake, settings);
      state.provider_settings.microsoft = settings;

      if (another_selected) {
        state.press_add(config, runtime, gui.context(), required);  // "+": a new sign-in
      } else {
        state.press_add(config, runtime, gui.context(), required);  // the add-account window
        state.add_account_type = AuthState::kTypeMicrosoft;
        state.press_add_and_authenticate(config, runtime, gui.context());
      }
      settle_logins();
      for (Lang lang : {Lang::English, Lang::Russian}) {
        config.lang = lang;
        gui.frame();
        EXPECT_TRUE(shown(f.reason().to_string(lang))) << gui.describe();
      }
      config.lang = Lang::English;
      EXPECT_EQ(state.auth_storage.get_id_nicknames("microsoft").size(), another_selected ? 1u : 0u);
      if (another_selected) {
        EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{"microsoft", "Alex"}));
        EXPECT_EQ(state.auth_status, before) << "the selected account's status changed";
        const std::size_t new_sign_in_checks = std::string(f.name) == "no game profile" ? 1 : 0;
        EXPECT_EQ(fake.server.requests_to("/minecraft/profile").size(), profile_checks + new_sign_in_checks)
            << "the selected account was checked again";
      }

      // Another instance, whose account is offline: the reason goes.
      config.selected_instance_name = "B";
      required = evm::OfflineAuthBackend{};
      gui.frame();
      settle_logins();
      gui.frame();
      EXPECT_TRUE(shown("Steve")) << gui.describe();
      EXPECT_FALSE(shown(f.reason().to_string(Lang::English))) << gui.describe();
      // And back: it stays gone.
      config.selected_instance_name = "A";
      required = required_by_a;
      gui.frame();
      settle_logins();
      gui.frame();
      EXPECT_FALSE(shown(f.reason().to_string(Lang::English))) << gui.describe();
    }
  }
  EXPECT_EQ(LangMessage::SignInNoConnection{}.to_string(Lang::English), "Sign-in failed: no connection");
}

// ---- taking results ----

TEST_F(Panel, FailedAndCancelledLoginsOnlyChangeTheStatus) {
  LogCapture log;
  config.set_selected_auth_profile({telegram_id, "Alex"});
  store(telegram_id, AuthData("stored", "refresh-secret", UserInfo("u", "Alex")));
  const std::string file_before = read_file(dir / "auth_data.json");
  gui.frame();  // notices the profile and checks the account
  finish_login();
  EXPECT_EQ(state.auth_status, AuthStatus::UnknownError);
  EXPECT_EQ(read_file(dir / "auth_data.json"), file_before);
  EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{telegram_id, "Alex"}));
  const auto errors = log.at(shared::logs::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "launcher::app::auth_state");
  EXPECT_TRUE(errors[0].message.starts_with("Auth error:\n")) << errors[0].message;
  EXPECT_NE(errors[0].message.find(telegram.url("/login/profile")), std::string::npos) << errors[0].message;
  EXPECT_EQ(errors[0].message.find("refresh-secret"), std::string::npos);
  EXPECT_EQ(errors[0].message.find("stored"), std::string::npos);

  // A cancelled login leaves Pending.
  state.press_add(config, runtime, gui.context(), std::optional<AuthBackend>(evm::OfflineAuthBackend{}));
  wait_for_nickname_request();
  state.auth_task->cancel();
  finish_login();
  EXPECT_EQ(state.auth_status, AuthStatus::Pending);
}

TEST_F(Panel, ASuccessfulElyByLoginKeepsTheSecretInTheCredentialStoreOnly) {
  state.add_account_open = true;
  AuthResult result;
  result.auth_backend = evm::ElyByAuthBackend{.client_id = "client", .client_secret = "client-secret"};
  result.auth_data = AuthData("access", std::nullopt, UserInfo("uuid", "Player"));
  result.status = AuthStatus::Authorized;
  result.instance_name = "A";
  state.apply_login_result(std::move(result), config);

  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  EXPECT_FALSE(state.add_account_open);
  EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{"elyby_client", "Player"}));
  EXPECT_EQ(credentials->get("elyby_client").value(), std::optional<std::string>("client-secret"));
  const std::string file = read_file(dir / "auth_data.json");
  EXPECT_NE(file.find("\"elyby_client\""), std::string::npos) << file;
  EXPECT_EQ(file.find("client-secret"), std::string::npos) << file;
  EXPECT_EQ(read_file(dir / "config.json").find("client-secret"), std::string::npos);

  // Checking it again rebuilds the back-end with the secret from the credential store.
  const AuthBackend rebuilt = state.backend_for_id("elyby_client", std::nullopt);
  EXPECT_EQ(rebuilt, AuthBackend(evm::ElyByAuthBackend{.client_id = "client", .client_secret = "client-secret"}));
  // Without one there, the instance's own back-end of that id supplies it.
  ASSERT_TRUE(credentials->remove("elyby_client"));
  const AuthBackend from_instance = evm::ElyByAuthBackend{.client_id = "client", .client_secret = "from-metadata"};
  EXPECT_EQ(state.backend_for_id("elyby_client", from_instance), from_instance);
  EXPECT_EQ(state.backend_for_id("elyby_client", std::nullopt),
            AuthBackend(evm::ElyByAuthBackend{.client_id = "client", .client_secret = ""}));
}

TEST_F(Panel, ALoginWithoutASelectedInstanceStillStoresTheAccount) {
  LogCapture log;
  config.selected_instance_name.reset();
  AuthResult result;
  result.auth_backend = evm::OfflineAuthBackend{};
  result.auth_data = offline_account("Steve");
  result.status = AuthStatus::Authorized;
  state.apply_login_result(std::move(result), config);
  EXPECT_TRUE(config.auth_profiles.empty());
  EXPECT_TRUE(launcher::auth::AuthStorage::load(dir.path()).get_by_id("offline", "Steve"));
  const auto warnings = log.at(shared::logs::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Failed to set selected auth profile: no selected instance name");
}

// ---- the buttons ----

TEST_F(Panel, MinusRemovesTheSelectedAccountAndPlusStartsOrOpens) {
  gui.frame();
  gui.click_text("-");  // disabled without a profile
  EXPECT_FALSE(std::filesystem::exists(dir / "auth_data.json"));

  store("offline", offline_account("Steve"));
  store("offline", offline_account("Other"));
  config.set_selected_auth_profile({"offline", "Steve"});
  gui.frame();
  finish_login();
  gui.click_text("-");
  EXPECT_EQ(config.get_selected_auth_profile(), nullptr);
  EXPECT_FALSE(state.auth_storage.get_by_id("offline", "Steve"));
  EXPECT_EQ(read_file(dir / "auth_data.json").find("Steve"), std::string::npos);
  EXPECT_NE(read_file(dir / "auth_data.json").find("Other"), std::string::npos);

  // "+" without a required back-end opens the add-account window afresh.
  state.add_account_type = AuthState::kTypeTelegram;
  state.elyby_client_id = state.elyby_client_secret = state.telegram_auth_base_url = state.offline_nickname = "typed";
  gui.click_text("+");
  EXPECT_TRUE(state.add_account_open);
  EXPECT_EQ(state.add_account_type, AuthState::kTypeMicrosoft);
  EXPECT_EQ(state.elyby_client_id + state.elyby_client_secret + state.telegram_auth_base_url + state.offline_nickname,
            "");
  EXPECT_FALSE(state.auth_task.has_value());

  // With a required back-end: a fresh interactive login, even with a stored account.
  required = evm::OfflineAuthBackend{};
  config.set_selected_auth_profile({"offline", "Other"});
  gui.frame();
  if (state.auth_task) finish_login();
  gui.click_text("+");
  ASSERT_TRUE(state.auth_task.has_value());
  EXPECT_EQ(state.auth_status, AuthStatus::Pending);
  wait_for_nickname_request();  // interactive: it asks for a nickname instead of using the stored one
}

TEST_F(Panel, RemovingTheLastAccountOfAnElyByBackendDeletesItsSecret) {
  const std::string id = "elyby_client";
  ASSERT_TRUE(credentials->set(id, "client-secret"));
  ASSERT_TRUE(credentials->set("elyby_other", "other-secret"));
  store(id, AuthData("t1", std::nullopt, UserInfo("u1", "First")));
  store(id, AuthData("t2", std::nullopt, UserInfo("u2", "Second")));
  store("elyby_other", AuthData("t3", std::nullopt, UserInfo("u3", "Third")));

  config.set_selected_auth_profile({id, "First"});
  gui.frame();
  settle_login();
  gui.click_text("-");
  EXPECT_EQ(credentials->get(id).value(), std::optional<std::string>("client-secret")) << "Second still uses it";

  config.set_selected_auth_profile({id, "Second"});
  gui.frame();
  settle_login();
  gui.click_text("-");
  EXPECT_EQ(credentials->get(id).value(), std::nullopt);
  EXPECT_EQ(credentials->get("elyby_other").value(), std::optional<std::string>("other-secret"));
}

TEST_F(Panel, AuthorizeButtonIsDisabledWhileALoginRuns) {
  required = evm::OfflineAuthBackend{};
  gui.frame();
  gui.click_text("Add offline account");
  ASSERT_TRUE(state.auth_task.has_value());
  wait_for_nickname_request();
  const auto* provider = state.auth_message_provider.get();
  gui.click_text("Add offline account");
  EXPECT_EQ(state.auth_message_provider.get(), provider) << "a second login was started";

  // Nicknames the rule refuses leave the window's button disabled.
  state.offline_nickname = "ab";
  gui.frame();
  gui.click_text("Add account");
  EXPECT_TRUE(runtime.block_on(state.auth_message_provider->is_offline_nickname_requested()));
  state.offline_nickname.clear();
  gui.click(gui.find_text("Enter nickname").front().center());  // focus goes to the field beside the label
  gui.click(ImVec2(gui.find_text("Enter nickname").front().max.x + 40, gui.find_text("Enter nickname").front().center().y));
  gui.type("Player_1");
  EXPECT_EQ(state.offline_nickname, "Player_1");
  gui.click_text("Add account");
  finish_login();
  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  const auto stored = state.auth_storage.get_by_id("offline", "Player_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first.user_info.uuid, "5426d833-7025-3c24-84fb-6442620f53a9");
  EXPECT_EQ(*config.get_selected_auth_profile(), (AuthProfile{"offline", "Player_1"}));
  gui.frame();
  EXPECT_FALSE(shown("Enter nickname"));
  EXPECT_EQ(state.row_form(required), AccountRowForm::BackendAccounts);
}

// The nickname window takes what is typed at once, without a click on its field.
TEST_F(Panel, TheNicknameWindowTakesTypingAtOnce) {
  required = evm::OfflineAuthBackend{};
  gui.frame();
  gui.click_text("Add offline account");
  wait_for_nickname_request();
  gui.frame();
  gui.frame();
  ASSERT_TRUE(shown("Enter nickname")) << gui.describe();
  gui.type("Player_1");
  gui.frame();
  EXPECT_EQ(state.offline_nickname, "Player_1");
}

// ---- the windows ----

TEST_F(Panel, AddAccountWindowShowsTheRowsOfItsTypeAndStartsTheLogin) {
  gui.frame();
  gui.click_text("+");
  settle();
  ASSERT_TRUE(shown("Add account")) << gui.describe();
  EXPECT_TRUE(shown("Select account"));
  EXPECT_FALSE(shown("Client ID:"));

  struct Case {
    const char* type;
    std::vector<const char*> rows;
  };
  const std::vector<Case> cases = {{"Ely.by", {"Client ID:", "Client Secret:"}},
                                   {"Telegram", {"Auth Base URL:"}},
                                   {"Offline", {}},
                                   {"Microsoft", {}}};
  std::string current = "Microsoft";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The type combo's face is the second place the current type's name is drawn (after the row's own combo).
    gui.click(gui.find_text(current).back().center());
    gui.frame();
    gui.click(gui.find_text(c.type).back().center());
    gui.frame();  // the window fits its new rows
    current = c.type;
    for (const char* label : {"Client ID:", "Client Secret:", "Auth Base URL:"}) {
      const bool wanted = std::find(c.rows.begin(), c.rows.end(), std::string_view(label)) != c.rows.end();
      EXPECT_EQ(shown(label), wanted) << label << ": " << gui.describe();
    }
  }

  // Ely.by with what was typed: the secret is masked, and the login starts with the fields as typed.
  gui.click(gui.find_text("Microsoft").back().center());
  gui.frame();
  gui.click(gui.find_text("Ely.by").back().center());
  gui.frame();
  const auto secret_label = gui.find_text("Client Secret:").front();
  gui.click(ImVec2(secret_label.max.x + 40, secret_label.center().y));
  gui.type("hidden");
  EXPECT_EQ(state.elyby_client_secret, "hidden");
  EXPECT_FALSE(shown("hidden")) << "the secret is shown unmasked";
  EXPECT_EQ(state.add_account_backend(),
            AuthBackend(evm::ElyByAuthBackend{.client_id = "", .client_secret = "hidden"}));
  gui.click_text("Add and authenticate");
  EXPECT_FALSE(state.add_account_open);
  ASSERT_TRUE(state.auth_task.has_value());
  EXPECT_EQ(state.auth_status, AuthStatus::Pending);
  finish_login();
  EXPECT_FALSE(shown("Client Secret:"));
  EXPECT_EQ(state.elyby_client_secret, "hidden");  // kept until "+" opens the window again

  state.add_account_type = AuthState::kTypeTelegram;
  state.telegram_auth_base_url = "https://bot.example/";
  EXPECT_EQ(state.add_account_backend().get_id(), "telegram_https://bot.example/");
  state.add_account_type = AuthState::kTypeOffline;
  EXPECT_EQ(state.add_account_backend(), AuthBackend(evm::OfflineAuthBackend{}));
  state.add_account_type = AuthState::kTypeMicrosoft;
  EXPECT_EQ(state.add_account_backend(), AuthBackend(evm::MicrosoftAuthBackend{}));
}

TEST_F(Panel, ClosingTheNicknameWindowCancelsTheLoginAndChecksTheAccountAgain) {
  store("offline", offline_account("Steve"));
  config.set_selected_auth_profile({"offline", "Steve"});
  gui.frame();
  finish_login();
  state.press_add(config, runtime, gui.context(), std::optional<AuthBackend>(evm::OfflineAuthBackend{}));
  wait_for_nickname_request();
  ASSERT_TRUE(shown("Enter nickname"));
  state.offline_nickname = "Nobody";

  // The close control sits at the right end of the window's title bar.
  const auto title = gui.find_text("Authorization");
  ASSERT_EQ(title.size(), 1u) << gui.describe();
  ImGuiWindow* window = ImGui::FindWindowByName("Authorization###offline_nickname");
  ASSERT_NE(window, nullptr);
  gui.click(ImVec2(window->Pos.x + window->Size.x - ImGui::GetFontSize() / 2 - ImGui::GetStyle().FramePadding.x,
                   title.front().center().y));
  EXPECT_FALSE(runtime.block_on(state.auth_message_provider->is_offline_nickname_requested()));
  EXPECT_FALSE(state.auth_storage.get_by_id("offline", "Nobody"));
  // Checked again: Steve was authorised in this run.
  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  EXPECT_FALSE(state.auth_task.has_value());
  gui.frame();
  EXPECT_FALSE(shown("Enter nickname"));
}

TEST_F(Panel, AuthorisationWindowShowsTheLinkAndCancelReplacesTheProvider) {
  gui.frame();
  runtime.block_on(state.auth_message_provider->set_message(LangMessage::DeviceAuthMessage("https://login/?c=AB12", "AB12")));
  settle();
  ASSERT_TRUE(shown("Authorization")) << gui.describe();
  EXPECT_TRUE(shown("enter the code: AB12")) << gui.describe();
  gui.click_text("https://login/?c=AB12");
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://login/?c=AB12"}));

  // Both windows titled "Authorization" at once stay apart.
  state.press_add(config, runtime, gui.context(), std::optional<AuthBackend>(evm::OfflineAuthBackend{}));
  wait_for_nickname_request();
  runtime.block_on(state.auth_message_provider->set_message(LangMessage::AuthMessage("https://elyby/")));
  settle();
  EXPECT_EQ(gui.find_text("Authorization").size(), 2u) << gui.describe();
  gui.click_text("Cancel");
  EXPECT_FALSE(state.auth_task.has_value());
  EXPECT_FALSE(runtime.block_on(state.auth_message_provider->get_message()));
  gui.frame();
  EXPECT_FALSE(shown("Authorization")) << gui.describe();
}

}  // namespace

// ---- sign-in requests that never end ----

namespace limits_test {

// Sign-in request limits short enough for a test.
void shorten(launcher::auth::ProviderSettings& settings) {
  const launcher::auth::RequestLimits limits{.head = 300ms, .whole = 600ms};
  settings.microsoft.limits = settings.elyby.limits = settings.telegram.limits = limits;
}

TEST(SignInRequests, AServerThatNeverAnswersEndsTheLoginAsATimeOut) {
  using test_support::Behaviour;
  struct Case {
    const char* name;
    std::string path;  // the request that is never answered
    Behaviour behaviour;
    std::function<AuthBackend(const std::string& base)> backend;
    std::optional<AuthData> stored;
  };
  const auto microsoft = [](const std::string&) { return AuthBackend(evm::MicrosoftAuthBackend{}); };
  const auto elyby = [](const std::string&) {
    return AuthBackend(evm::ElyByAuthBackend{.client_id = "client", .client_secret = "secret"});
  };
  const auto telegram = [](const std::string& base) {
    return AuthBackend(evm::TelegramAuthBackend{.auth_base_url = base});
  };
  const AuthData stored("stored-token", std::nullopt, UserInfo("uuid", "Player"));
  const std::vector<Case> cases = {
      {"Microsoft device code", "/oauth20_connect.srf", Behaviour::DelayHead, microsoft, std::nullopt},
      {"Xbox Live", "/user/authenticate", Behaviour::DelayHead, microsoft, std::nullopt},
      {"game profile body", "/minecraft/profile", Behaviour::StallAfterHeaders, microsoft, stored},
      {"Ely.by account information", "/api/account/v1/info", Behaviour::DelayHead, elyby, stored},
      {"Telegram bot information", "/info", Behaviour::DelayHead, telegram, std::nullopt},
      {"Telegram login start body", "/login/start", Behaviour::StallAfterHeaders, telegram, std::nullopt},
      {"Telegram profile", "/login/profile", Behaviour::DelayHead, telegram, stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    shared::runtime::Runtime runtime{2, 1};
    test_support::HeadlessGui gui;
    microsoft_test::FakeServices fake;
    fake.server.on("/oauth20_connect.srf",
                   test_support::Reply::json(R"({"device_code":"dev","user_code":"ABCD",)"
                                             R"("verification_uri":"https://microsoft.example/link","interval":1})"));
    fake.server.on("/oauth20_token.srf",
                   test_support::Reply::json(R"({"access_token":"ms","token_type":"bearer","refresh_token":"r"})"));
    fake.server.on("/info", test_support::Reply::json(R"({"bot_username":"bot"})"));
    fake.server.on(c.path, test_support::Reply::json("{}").with(c.behaviour));

    launcher::config::Config config;
    config.data_directory = dir.path();
    config.selected_instance_name = "A";
    AuthState state{AuthMessageProvider::create(runtime, [] {}), launcher::auth::AuthStorage::load(dir.path()),
                    std::make_shared<shared::platform::MemoryCredentialStore>(), nullptr};
    state.provider_settings.microsoft = fake.settings();
    state.provider_settings.elyby.account_url = fake.server.base_url();
    state.provider_settings.elyby.opener = nullptr;
    state.provider_settings.telegram.opener = nullptr;
    shorten(state.provider_settings);

    state.start_login(runtime, config, gui.context(), c.stored, c.backend(fake.server.base_url()));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!state.auth_task->has_result() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(state.auth_task->has_result()) << "the login still waits";
    state.update(runtime, config);
    EXPECT_EQ(state.auth_status, AuthStatus::Timeout);
    EXPECT_FALSE(fake.server.requests_to(c.path).empty());
  }
}

}  // namespace limits_test

