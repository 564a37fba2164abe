// The account row and the nickname window in a real window (under Xvfb),
// saved as screenshots in build/screenshots/ to be looked at.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "app/auth_state.hpp"
#include "auth/offline.hpp"
#include "gui/window.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
using launcher::app::AuthBackend;
using launcher::app::AuthState;
using launcher::app::AuthStatus;
using launcher::auth::AuthData;
using launcher::auth::UserInfo;
using launcher::config::AuthProfile;
using launcher::gui::Image;
using launcher::gui::WindowContext;
using launcher::lang::Lang;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define SKIP_WITHOUT_DISPLAY()                                 \
  if (std::getenv("DISPLAY") == nullptr) {                    \
    GTEST_SKIP() << "no X display (run under scripts/test)"; \
  }

// The name doubles as the access token, there is no refresh token, and the UUID is derived from
// the name, so no service is needed to make an account.
AuthData offline_account(const std::string& name) {
  return AuthData(name, std::nullopt, UserInfo(launcher::auth::offline_uuid(name), name));
}

// One picture to take. `prepare` has no default and is called unconditionally, so a scene with
// nothing to set up still assigns an empty lambda; calling an unset std::function throws. `ready`
// may be left alone when the first frames already show the right thing.
struct Scene {
  std::optional<AuthBackend> required;
  // Prepares the state once the window (and so the repaint handle) exists.
  std::function<void(AuthState&, launcher::config::Config&, shared::runtime::Runtime&, const WindowContext&)> prepare;
  // True once the scene shows what it is meant to show.
  std::function<bool(AuthState&, shared::runtime::Runtime&)> ready = [](AuthState&, shared::runtime::Runtime&) {
    return true;
  };
};

// The main window's size, with the account row where the central panel draws it.
class PanelWindow final : public launcher::gui::FrameHandler {
 public:
  // Keeps references to `scene` and `shot`, so both must outlive the window; `shot` is how the
  // picture gets back to the caller.
  PanelWindow(WindowContext context, const std::filesystem::path& dir, Lang lang, const Scene& scene, Image& shot)
      : context_(std::move(context)),
        scene_(scene),
        shot_(shot),
        state_(launcher::auth::AuthMessageProvider::create(runtime_, [] {}), launcher::auth::AuthStorage::load(dir),
               std::make_shared<shared::platform::MemoryCredentialStore>(), nullptr) {
    config_.data_directory = dir;
    // Scenes must use this same name as the key in `auth_profiles` and in a LoginFailure, or their
    // account or reason would belong to another instance.
    config_.selected_instance_name = "Instance";
    config_.lang = lang;
    scene_.prepare(state_, config_, runtime_, context_);
  }

  void frame() override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::TextUnformatted("Instance row");
    ImGui::Separator();
    state_.update(runtime_, config_);
    ImGui::TextUnformatted("Status block");
    state_.render_ui(runtime_, config_, scene_.required, context_);
    ImGui::End();
    // Counts ready frames in a row; one that is not ready starts again from 0. It is evaluated
    // after drawing, and a new ImGui window is laid out unseen in its first frame, so a single
    // ready frame does not prove that the state is on screen.
    ready_frames_ = scene_.ready(state_, runtime_) ? ready_frames_ + 1 : 0;
    context_.request_repaint();  // keep drawing until the shot is taken
  }
  void rendered() override {
    // Taken on the third ready frame in a row. The empty check keeps a picture already taken from
    // being replaced.
    if (ready_frames_ == 3 && shot_.rgba.empty()) shot_ = launcher::gui::read_framebuffer();
  }
  // The picture is what ends the window, so a scene's `ready` has to become true and stay so for
  // three frames.
  bool wants_close() override { return !shot_.rgba.empty(); }

 private:
  WindowContext context_;
  const Scene& scene_;
  Image& shot_;
  // Declared before `state_`, whose initializer uses it: members are built in declaration order
  // and destroyed in reverse, so the runtime also outlives the state.
  shared::runtime::Runtime runtime_{2, 1};
  launcher::config::Config config_;
  AuthState state_;
  int ready_frames_ = 0;
};

void check_and_save(const Image& shot, const std::string& name) {
  ASSERT_EQ(shot.width, 670);
  ASSERT_EQ(shot.height, 450);
  const auto dir = std::filesystem::path(BRELVIX_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  // The last argument is the row length in bytes, 670 * 4 = 2680 for tightly packed RGBA. The file
  // is written before the colour check, so a picture that fails it can still be looked at.
  ASSERT_NE(stbi_write_png(path.c_str(), shot.width, shot.height, 4, shot.rgba.data(), shot.width * 4), 0);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < shot.rgba.size(); i += 4) {
    // Packs red, green and blue into one number, so (255, 128, 0) becomes 0xFF8000. Alpha is left
    // out: a plain area counts as one colour whatever its opacity.
    colours.insert(shot.rgba[i] << 16 | shot.rgba[i + 1] << 8 | shot.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 20u) << "blank screenshot " << path;
}

// Each language gets its own directory, window and AuthState, so nothing carries over between the
// two pictures. The scene itself is shared, and its `prepare` runs once for each.
void shoot(const Scene& scene, const std::string& name) {
  for (Lang lang : {Lang::English, Lang::Russian}) {
    test_support::TempDir dir;
    Image shot;
    auto result = launcher::gui::run_window(
        {.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false}, [&](WindowContext context) {
          return std::make_unique<PanelWindow>(std::move(context), dir.path(), lang, scene, shot);
        });
    ASSERT_TRUE(result.has_value()) << result.error().joined();
    check_and_save(shot, name + (lang == Lang::English ? "_en.png" : "_ru.png"));
  }
}

TEST(AuthPanelOnDisplay, AllAccountsRow) {
  SKIP_WITHOUT_DISPLAY();
  Scene scene;
  scene.prepare = [](AuthState& state, launcher::config::Config& config, shared::runtime::Runtime&,
                     const WindowContext&) {
    state.auth_storage.insert("offline", offline_account("Steve"));
    state.auth_storage.insert("telegram_https://bot.example", offline_account("Alex"));
    const AuthProfile profile{"offline", "Steve"};
    config.auth_profiles["Instance"] = profile;
    // Marks the profile as already noticed, so that `update` does not take it for a new pick and
    // start a check that would replace the status set below.
    state.last_auth_profile = profile;
    state.auth_status = AuthStatus::Authorized;
  };
  shoot(scene, "auth_row_all_accounts");
}

TEST(AuthPanelOnDisplay, BackendAccountsRow) {
  SKIP_WITHOUT_DISPLAY();
  Scene scene;
  scene.required = evm::TelegramAuthBackend{.auth_base_url = "https://bot.example"};
  scene.prepare = [](AuthState& state, launcher::config::Config& config, shared::runtime::Runtime&,
                     const WindowContext&) {
    // The id is "telegram_" plus the required back-end's base URL. With any other id the required
    // back-end would have no stored account, and the row would be the authorise button.
    state.auth_storage.insert("telegram_https://bot.example", offline_account("Alex"));
    const AuthProfile profile{"telegram_https://bot.example", "Alex"};
    config.auth_profiles["Instance"] = profile;
    state.last_auth_profile = profile;
    state.auth_status = AuthStatus::Timeout;
  };
  shoot(scene, "auth_row_backend_accounts");
}

TEST(AuthPanelOnDisplay, AuthorizeButtonRow) {
  SKIP_WITHOUT_DISPLAY();
  Scene scene;
  scene.required = evm::ElyByAuthBackend{.client_id = "launcher", .client_secret = "s"};
  scene.prepare = [](AuthState&, launcher::config::Config&, shared::runtime::Runtime&, const WindowContext&) {};
  shoot(scene, "auth_row_authorize_button");
}

// A Microsoft sign-in that found no game profile: the line under the button.
TEST(AuthPanelOnDisplay, AuthorizeButtonWithTheReasonOfAFailedSignIn) {
  SKIP_WITHOUT_DISPLAY();
  Scene scene;
  scene.required = evm::MicrosoftAuthBackend{};
  scene.prepare = [](AuthState& state, launcher::config::Config&, shared::runtime::Runtime&, const WindowContext&) {
    state.auth_status = AuthStatus::UnknownError;
  };
  // Once the row has seen its selection (a sign-in's reason is for the selection it was made for).
  scene.ready = [](AuthState& state, shared::runtime::Runtime&) {
    // Runs after the frame was drawn, so the first ready frame still lacks the reason; the second
    // draws it, and the third is the one captured.
    if (!state.login_failure) {
      state.login_failure =
          AuthState::LoginFailure{"Instance", "microsoft", launcher::lang::LangMessage::NoGameProfile{}};
    }
    return true;
  };
  shoot(scene, "auth_row_no_game_profile");
}

TEST(AuthPanelOnDisplay, OfflineNicknameWindow) {
  SKIP_WITHOUT_DISPLAY();
  Scene scene;
  scene.required = evm::OfflineAuthBackend{};
  scene.prepare = [](AuthState& state, launcher::config::Config& config, shared::runtime::Runtime& runtime,
                     const WindowContext& context) {
    // Starts a real login on the runtime. Its nickname request arrives from there some time later,
    // not within this call.
    state.press_authorize(evm::OfflineAuthBackend{}, config, runtime, context);
    state.offline_nickname = "Steve";
  };
  scene.ready = [](AuthState& state, shared::runtime::Runtime& runtime) {
    // Until the login has asked for a nickname the window is not up, and the count of ready frames
    // stays at 0.
    return runtime.block_on(state.auth_message_provider->is_offline_nickname_requested());
  };
  shoot(scene, "auth_offline_nickname_window");
}

}  // namespace
