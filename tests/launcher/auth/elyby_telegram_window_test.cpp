// Ely.by and Telegram-bot sign-in from the add-account window against fake
// services: clicked through in headless frames, and shown in a real window
// (under Xvfb) for screenshots of the window and of the login waiting in the
// browser. Also: a signed-in account of either back-end launches with the
// authlib-injector agent.
// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/auth_state.hpp"
#include "build_settings.hpp"
#include "elyby_fixture.hpp"
#include "gui/window.hpp"
#include "launch/launch.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_stubs.hpp"
#include "support/headless_gui.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
using namespace std::chrono_literals;
using elyby_test::browse;
using elyby_test::parse_published;
using elyby_test::Published;
using launcher::app::AuthState;
using launcher::app::AuthStatus;
using launcher::auth::AuthMessageProvider;
using launcher::config::AuthProfile;
using launcher::lang::LangMessage;
using test_support::Behaviour;
using test_support::Reply;

// The token sits inside "user", and the login has to take it from there: the Telegram test later
// expects the stored access token to be "tg-token".
constexpr const char* kTelegramToken = R"({"user":{"access_token":"tg-token"}})";
constexpr const char* kTelegramProfile = R"({"uuid":"7d9f0c1e5a2b4c3d8e9f0a1b2c3d4e5f","username":"Alex"})";

// The services a login from the window talks to: one fake for Ely.by's
// account server and one for a Telegram-bot login service.
struct Fakes {
  // One server for each service keeps their request records apart, so a test that counts or reads
  // token requests sees Ely.by's alone.
  test_support::TestServer elyby;
  test_support::TestServer telegram;

  // These are the default answers, enough for a login of either kind to succeed. A test that needs
  // another behaviour calls `on` again for the path before its login starts, as the Telegram tests
  // do for "/login/poll".
  Fakes() {
    elyby.on(elyby_test::kTokenPath, Reply::json(elyby_test::kBearer));
    elyby.on(elyby_test::kInfoPath, Reply::json(elyby_test::kInfo));
    telegram.on("/info", Reply::json(R"({"bot_username":"brelvix_bot"})"));
    telegram.on("/login/start", Reply::json(R"({"intermediate_token":"it-1","code":"c0de"})"));
    telegram.on("/login/poll", Reply::json(kTelegramToken));
    telegram.on("/login/profile", Reply::json(kTelegramProfile));
  }

  // Ely.by's address comes from the settings, while Telegram's base URL belongs to the account and
  // is typed into the form, so it is not set here. The opener is copied for Ely.by first and moved
  // for Telegram last; the other way round, Ely.by would be left with an empty pointer. A null
  // opener is passed for the real window.
  void point_at(AuthState& state, std::shared_ptr<shared::platform::Opener> opener) const {
    state.provider_settings.elyby.account_url = elyby.base_url();
    state.provider_settings.elyby.opener = opener;
    state.provider_settings.telegram.opener = std::move(opener);
  }
};

// Looks once for a message and returns at once when there is none, so callers poll it between
// frames. A message of another kind also gives nullopt.
std::optional<std::string> published_url(shared::runtime::Runtime& runtime, AuthState& state) {
  auto message = runtime.block_on(state.auth_message_provider->get_message());
  if (!message) return std::nullopt;
  if (const auto* m = message->get_if<LangMessage::AuthMessage>()) return m->url;
  return std::nullopt;
}

class SignInWindow : public ::testing::Test {
 protected:
  // "A" is the instance the window works on, and so the key under which the finished login must
  // appear in `auth_profiles`. The draw callback runs once for each `gui.frame()` and keeps
  // `this`, so the fixture must stay where it is.
  SignInWindow() {
    config.data_directory = dir.path();
    config.selected_instance_name = "A";
    fakes.point_at(state, opener);
    gui.set_draw([this] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({670, 450});
      ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
      // `update` comes before `render_ui`, so a login that has ended is taken in and drawn in the
      // same frame. `finish_login` relies on this when it runs just one frame.
      state.update(runtime, config);
      state.render_ui(runtime, config, std::nullopt, gui.context());
      ImGui::End();
    });
  }

  bool shown(std::string_view text) const { return !gui.find_text(text).empty(); }

  // "+", then the type picked in the window's combo box.
  void open_window_with_type(const char* type) {
    // The first frame draws the "+" that is then clicked. Two frames follow the click because a
    // new window becomes visible only in its second one.
    gui.frame();
    gui.click_text("+");
    gui.frame();
    gui.frame();
    ASSERT_TRUE(shown("Add account")) << gui.describe();
    // The combo box shows its present choice, "Microsoft", so a click on that text opens the list,
    // and the frame after it draws the entries. The last match is used for both clicks, in case
    // the same words also stand elsewhere in the window.
    gui.click(gui.find_text("Microsoft").back().center());
    gui.frame();
    gui.click(gui.find_text(type).back().center());
    gui.frame();
  }
  void type_into(const char* label, std::string_view text) {
    const auto found = gui.find_text(label);
    ASSERT_FALSE(found.empty()) << gui.describe();
    // The input field lies to the right of its label, so the click lands 40 pixels past the
    // label's right edge. It gives the field the focus that `type` needs.
    gui.click(ImVec2(found.front().max.x + 40, found.front().center().y));
    gui.type(text);
  }
  // Frames until the login has published its link.
  std::string wait_for_link() {
    // Frames must keep running here, since it is the window that starts and follows the login. The
    // function returns a string, so it can't use ASSERT macros, which need a void function; on
    // time-out it records a failure and returns "".
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      gui.frame();
      if (auto url = published_url(runtime, state)) {
        gui.frame();  // a new window is laid out unseen in its first frame and drawn in the second
        gui.frame();
        return *url;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no link published";
    return {};
  }
  // Waits for the task without drawing, then runs one frame in which the window takes the result.
  // Before that frame `auth_status` and the stored account are not yet up to date, so tests check
  // them only after this call.
  void finish_login() {
    ASSERT_TRUE(state.auth_task.has_value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!state.auth_task->has_result()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "login did not end";
      std::this_thread::sleep_for(1ms);
    }
    gui.frame();
  }

  // The order of these members matters: `state` is built from `runtime`, `dir`, `credentials` and
  // `opener`, so it stands after them. It is also destroyed before them, while the runtime its
  // login uses still exists.
  test_support::TempDir dir;
  shared::runtime::Runtime runtime{2, 1};
  test_support::HeadlessGui gui;
  launcher::config::Config config;
  std::shared_ptr<shared::platform::MemoryCredentialStore> credentials =
      std::make_shared<shared::platform::MemoryCredentialStore>();
  std::shared_ptr<test_support::RecordingOpener> opener = std::make_shared<test_support::RecordingOpener>();
  AuthState state{AuthMessageProvider::create(runtime, [] {}), launcher::auth::AuthStorage::load(dir.path()),
                  credentials, opener};
  Fakes fakes;
};

TEST_F(SignInWindow, ElyByAccountSignsInThroughTheBrowserRedirect) {
  open_window_with_type("Ely.by");
  type_into("Client ID:", "brelvix-client");
  type_into("Client Secret:", "client-secret");
  gui.click_text("Add and authenticate");
  const std::string link = wait_for_link();
  EXPECT_TRUE(shown("Authorization")) << gui.describe();
  // The long link is drawn whole, broken into lines inside the main window,
  // and "Copy link" puts it on the clipboard.
  std::string drawn_link;
  for (const auto& t : gui.drawn_texts()) {
    // Collects the pieces of the link in drawing order. Texts under four characters are skipped
    // because a short label such as "+" could be found inside the link by chance and spoil the
    // joined string, which must equal the link exactly.
    if (t.text.size() < 4 || link.find(t.text) == std::string::npos) continue;
    drawn_link += t.text;
    EXPECT_TRUE(t.min.x >= 0 && t.max.x <= 670 && t.max.y <= 450)
        << t.text << " at (" << t.min.x << "," << t.min.y << ")-(" << t.max.x << "," << t.max.y << ")";
  }
  EXPECT_EQ(drawn_link, link) << gui.describe();
  ASSERT_TRUE(gui.click_text("Copy link")) << gui.describe();
  EXPECT_STREQ(ImGui::GetClipboardText(), link.c_str());
  EXPECT_EQ(opener->opened(), std::vector<std::string>{link});

  const auto published = parse_published(link);
  ASSERT_TRUE(published.has_value()) << link;
  // The answer comes after the code has been exchanged for a token, so the 302 already shows that
  // the token request succeeded. `browse` blocks until then, which is fine because the login runs
  // on the runtime's threads.
  EXPECT_EQ(elyby_test::status_line(browse(published->port, "/?code=abc&state=" + published->state)),
            "HTTP/1.1 302 Found");
  finish_login();
  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  // The provider's id is "elyby_" plus the client ID. The same id keys the profile, the client
  // secret in the credential store and, together with the user name, the stored account, so the
  // three checks below have to agree on it.
  EXPECT_EQ(config.auth_profiles.at("A"), (AuthProfile{"elyby_brelvix-client", "ErickSkrauch"}));
  EXPECT_EQ(credentials->get("elyby_brelvix-client").value(), std::optional<std::string>("client-secret"));
  ASSERT_TRUE(state.auth_storage.get_by_id("elyby_brelvix-client", "ErickSkrauch").has_value());
  EXPECT_EQ(state.auth_storage.get_by_id("elyby_brelvix-client", "ErickSkrauch")->first.access_token, "ely-token");
  // The secret read from the form must reach the service in the body of the first token request.
  EXPECT_NE(fakes.elyby.requests_to(elyby_test::kTokenPath).at(0).body.find("client_secret=client-secret"),
            std::string::npos);
  EXPECT_FALSE(shown("Authorize in the browser")) << "the authorisation window stays after the login";
}

TEST_F(SignInWindow, TelegramAccountSignsInThroughTheBotService) {
  // The poll answers 300 ms late, so the login is still waiting while the frames pick up its link.
  // With an instant answer it could be over before the link is looked at.
  fakes.telegram.on("/login/poll", Reply::json(kTelegramToken).with(Behaviour::DelayHead, 300ms));
  open_window_with_type("Telegram");
  type_into("Auth Base URL:", fakes.telegram.base_url());
  gui.click_text("Add and authenticate");
  const std::string link = wait_for_link();
  // The link is put together from two replies: the bot's name from "/info" and the code from
  // "/login/start".
  EXPECT_EQ(link, "https://t.me/brelvix_bot?start=c0de");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{link});
  finish_login();
  EXPECT_EQ(state.auth_status, AuthStatus::Authorized);
  // For Telegram the id holds the whole base URL, which is how a launch later finds the
  // authentication address from the profile alone.
  const std::string id = "telegram_" + fakes.telegram.base_url();
  EXPECT_EQ(config.auth_profiles.at("A"), (AuthProfile{id, "Alex"}));
  ASSERT_TRUE(state.auth_storage.get_by_id(id, "Alex").has_value());
  EXPECT_EQ(state.auth_storage.get_by_id(id, "Alex")->first.access_token, "tg-token");
}

// ---- launching with the account ----

TEST(SignInLaunch, TelegramAndElyByAccountsLaunchWithTheAgentFirst) {
  namespace launch = launcher::launch;
  test_support::TempDir dir;
  launcher::config::Config config;
  config.data_directory = dir.path();
  config.selected_instance_name = "Survival";
  config.java_paths["Survival"] = "/usr/bin/java";
  launch::LaunchMetadata metadata;
  metadata.name = "Survival";
  metadata.id = "1.20.1";
  metadata.parent_id = "1.20.1";
  metadata.main_class = "Game";
  metadata.arguments = shared::version::version_metadata::Arguments{};
  launcher::auth::AuthData account("token", std::nullopt, launcher::auth::UserInfo("u", "Alex"));
  // Both jars hold a few letters of text: preparing the command needs the files in place but does
  // not run them.
  test_support::write_file(dir / "libraries/authlib-injector.jar", "agent");
  test_support::write_file(dir / "versions/1.20.1/1.20.1.jar", "client");
  const std::string agent = "-javaagent:" + (dir / "libraries/authlib-injector.jar").string() + "=";

  struct Case {
    std::string id;
    std::string auth_url;
  };
  // The two ids lead to their address in different ways. The Telegram id carries it after
  // "telegram_", while "elyby_client" holds only a client ID, so the address has to come from the
  // build's setting.
  for (const Case& c : {Case{"telegram_http://127.0.0.1:9/tg/", "http://127.0.0.1:9/tg/"},
                        Case{"elyby_client", std::string(build_config::elyby_site_url)}}) {
    SCOPED_TRACE(c.id);
    config.auth_profiles["Survival"] = AuthProfile{c.id, "Alex"};
    const auto url = launch::selected_auth_url(config);
    ASSERT_EQ(url, std::optional<std::string>(c.auth_url));
    auto command = launch::prepare_launch(metadata, config, account, true, url);
    ASSERT_TRUE(command.has_value()) << command.error().detailed();
    ASSERT_FALSE(command->jvm_options.empty());
    // The agent must be the very first JVM option, not merely present, so `front` is compared
    // instead of searching the list.
    EXPECT_EQ(command->jvm_options.front(), agent + c.auth_url);
  }
}

// ---- in a real window ----

// Shows the add-account window filled in, then the login waiting in the
// browser (two screenshots), then lets the login finish.
class SignInShot final : public launcher::gui::FrameHandler {
 public:
  enum class Kind { ElyBy, Telegram };
  // Lives in `shoot`, outside the handler, because the handler is handed over to `run_window`
  // while the results are needed afterwards. The plain fields are written from the window's
  // callbacks and read by `shoot` once the window has closed; only `login_taken` is shared with a
  // running thread, so only it is atomic.
  struct Shots {
    launcher::gui::Image window;
    launcher::gui::Image login;
    AuthStatus status = AuthStatus::Pending;
    std::string link;
    // Set by the window's thread once `login` is taken; the releaser reads it.
    std::atomic<bool> login_taken = false;
  };

  SignInShot(launcher::gui::WindowContext context, const std::filesystem::path& dir, Kind kind, Fakes& fakes,
             Shots& shots)
      : context_(std::move(context)),
        kind_(kind),
        shots_(shots),
        state_(AuthMessageProvider::create(runtime_, [] {}), launcher::auth::AuthStorage::load(dir),
               std::make_shared<shared::platform::MemoryCredentialStore>(), nullptr) {
    config_.data_directory = dir;
    config_.selected_instance_name = "Instance";
    fakes.point_at(state_, nullptr);
    // The form's fields are set after `press_add`, so nothing that opening the window does to the
    // form can replace them. They are assigned directly, without clicks, because a real window
    // gets no simulated input here.
    state_.press_add(config_, runtime_, context_, std::nullopt);
    if (kind_ == Kind::ElyBy) {
      state_.add_account_type = AuthState::kTypeElyBy;
      state_.elyby_client_id = "brelvix-client";
      state_.elyby_client_secret = "client-secret";
    } else {
      state_.add_account_type = AuthState::kTypeTelegram;
      state_.telegram_auth_base_url = fakes.telegram.base_url();
    }
  }
  ~SignInShot() override {
    // Destroying a thread that is still joinable ends the process. Only the Ely.by login starts
    // one, hence the check.
    if (browser_.joinable()) browser_.join();
  }

  void frame() override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::TextUnformatted("Instance row");
    ImGui::Separator();
    state_.update(runtime_, config_);
    state_.render_ui(runtime_, config_, std::nullopt, context_);
    ImGui::End();
    ++frames_;
    // The login goes through three steps, each held back by the one before: the form's image is
    // taken, the login starts and publishes its link, the second image is taken and the redirect
    // is sent. The flags make each step happen once although `frame` runs again and again.
    if (!shots_.window.rgba.empty() && !started_) {
      started_ = true;
      state_.press_add_and_authenticate(config_, runtime_, context_);
    }
    if (started_ && shots_.link.empty()) {
      if (auto url = published_url(runtime_, state_)) {
        shots_.link = *url;
        // Remembers when the link came, so that `rendered` can let the login's window settle for a
        // few frames before taking its image.
        linked_frame_ = frames_;
      }
    }
    if (!shots_.login.rgba.empty() && !finishing_) {
      finishing_ = true;
      if (kind_ == Kind::ElyBy) {
        auto published = parse_published(shots_.link);
        // `browse` blocks until the listener answers, so it gets its own thread and the window
        // goes on drawing. The address is copied into the lambda because `published` ends with
        // this block. Telegram needs no such request: its login goes on when the held poll is
        // released.
        if (published) browser_ = std::thread([p = *published] { browse(p.port, "/?code=abc&state=" + p.state); });
      }
    }
    shots_.status = state_.auth_status;
    // The steps are counted in frames and the login is polled from here, so another frame is asked
    // for even when no input arrives.
    context_.request_repaint();
  }
  void rendered() override {
    // The image is read after the frame has been drawn. Waiting for frame 4 gives the newly opened
    // window time to appear, and the check for an empty image keeps the first one.
    if (frames_ == 4 && shots_.window.rgba.empty()) shots_.window = launcher::gui::read_framebuffer();
    if (linked_frame_ > 0 && frames_ == linked_frame_ + 4 && shots_.login.rgba.empty()) {
      shots_.login = launcher::gui::read_framebuffer();
      // Set after the image is stored, since this flag lets the held Telegram poll answer and the
      // login end.
      shots_.login_taken = true;
    }
  }
  // The limit of 5000 frames closes the window when a login never succeeds; `shoot` then fails on
  // the missing image or on the status.
  bool wants_close() override { return shots_.status == AuthStatus::Authorized || frames_ > 5000; }

 private:
  launcher::gui::WindowContext context_;
  Kind kind_;
  Shots& shots_;
  // Declared before `state_`, whose initialiser already uses it, and so destroyed after it.
  shared::runtime::Runtime runtime_{2, 1};
  launcher::config::Config config_;
  AuthState state_;
  int frames_ = 0;
  int linked_frame_ = 0;
  bool started_ = false;
  bool finishing_ = false;
  std::thread browser_;
};

void shoot(SignInShot::Kind kind, const std::string& name) {
  // The skip returns from `shoot` only, which is enough because the tests below do nothing after
  // the call.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/test)";
  test_support::TempDir dir;
  Fakes fakes;
  SignInShot::Shots shots;
  // The Telegram service holds the poll until the login's screenshot is taken.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future is shared and captured by value, so the handler may run more than once: after the
  // release, each further wait returns at once.
  fakes.telegram.on("/login/poll", [released](const test_support::RecordedRequest&) {
    released.wait();
    return Reply::json(kTelegramToken);
  });
  // `run_window` keeps this thread busy until the window closes, so another one has to release the
  // poll. The 30 s limit lets the server's handler return even when no image is ever taken.
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!shots.login_taken && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    release.set_value();
  });
  auto result = launcher::gui::run_window(
      {.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false},
      [&](launcher::gui::WindowContext context) {
        return std::make_unique<SignInShot>(std::move(context), dir.path(), kind, fakes, shots);
      });
  // Joined before the checks, because an ASSERT returns early and would destroy a running thread.
  // When the window fails to open, this waits until the releaser's limit has passed.
  releaser.join();
  ASSERT_TRUE(result.has_value()) << result.error().joined();
  ASSERT_FALSE(shots.window.rgba.empty());
  ASSERT_FALSE(shots.login.rgba.empty());
  EXPECT_TRUE(test_support::is_not_blank(shots.window));
  EXPECT_TRUE(test_support::is_not_blank(shots.login));
  // Each run leaves two files, for example "signin_elyby_add_account.png" and
  // "signin_elyby_login.png".
  test_support::write_screenshot(shots.window, name + "_add_account.png");
  test_support::write_screenshot(shots.login, name + "_login.png");
  EXPECT_EQ(shots.status, AuthStatus::Authorized);
}

TEST(SignInWindowOnDisplay, ElyByLoginFromTheAddAccountWindow) { shoot(SignInShot::Kind::ElyBy, "signin_elyby"); }

TEST(SignInWindowOnDisplay, TelegramLoginFromTheAddAccountWindow) { shoot(SignInShot::Kind::Telegram, "signin_telegram"); }

}  // namespace
