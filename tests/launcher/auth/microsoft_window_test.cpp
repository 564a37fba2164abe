// The authorisation window: its label, link and QR code, and Cancel; in
// headless frames and, for a screenshot, in a real window (under Xvfb).
// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/auth_state.hpp"
#include "gui/qr_code.hpp"
#include "gui/window.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_stubs.hpp"
#include "support/headless_gui.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
using namespace std::chrono_literals;
using launcher::app::AuthBackend;
using launcher::app::AuthState;
using launcher::app::AuthStatus;
using launcher::auth::AuthMessageProvider;
using launcher::lang::LangMessage;
using test_support::RecordingOpener;

// The query holds the same one-time code that show_device_message passes separately, so link and
// printed code agree for this link.
constexpr const char* kLink = "https://www.microsoft.com/link?otc=AB12CD34";

// Puts a device-code message straight into the state's provider, so the window can be drawn with
// no Microsoft login running. block_on returns only once the message is set, so the next frame
// sees it. The code is AB12CD34 for every link, even one whose query carries another code.
void show_device_message(AuthState& state, shared::runtime::Runtime& runtime, const std::string& link) {
  LangMessage::DeviceAuthMessage device(link, "AB12CD34");
  LangMessage message(std::move(device));
  runtime.block_on(state.auth_message_provider->set_message(std::move(message)));
}

// Runs an AuthState inside a 670 by 450 main window without a display. Members are built in
// declaration order: dir, runtime and opener have to stay above state, whose initialiser uses
// them.
class MicrosoftAuthWindow : public ::testing::Test {
 protected:
  MicrosoftAuthWindow() {
    config.data_directory = dir.path();
    config.selected_instance_name = "A";
    // The callback reads the members through this, so what a test changes in state or config
    // between two frames shows up in the next one.
    gui.set_draw([this] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({670, 450});
      ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
      state.update(runtime, config);
      state.render_ui(runtime, config, required, gui.context());
      ImGui::End();
    });
  }
  bool shown(std::string_view text) const { return !gui.find_text(text).empty(); }

  test_support::TempDir dir;
  shared::runtime::Runtime runtime{2, 1};
  test_support::HeadlessGui gui;
  launcher::config::Config config;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  // Credentials go to an in-memory store and links to the recording opener, so a test can read
  // back what would have been opened.
  AuthState state{AuthMessageProvider::create(runtime, [] {}), launcher::auth::AuthStorage::load(dir.path()),
                  std::make_shared<shared::platform::MemoryCredentialStore>(), opener};
  std::optional<AuthBackend> required;
};

TEST_F(MicrosoftAuthWindow, ShowsCodeAndLinkOpensTheLinkAndKeepsTheQrPerLink) {
  show_device_message(state, runtime, kLink);
  // An auto-sized ImGui window measures its content in one frame and takes that size in the next,
  // hence two frames before looking for text.
  gui.frame();
  gui.frame();
  EXPECT_TRUE(shown("Or open the link manually and enter the code: AB12CD34")) << gui.describe();
  ASSERT_TRUE(shown(kLink)) << gui.describe();
  EXPECT_EQ(state.auth_qr.png(), launcher::gui::qr_code_png(kLink).value());
  EXPECT_EQ(state.auth_qr.builds(), 1);  // not rebuilt every frame

  gui.click_text(kLink);
  EXPECT_EQ(opener->opened(), std::vector<std::string>{kLink});

  // A second login with another link shows that link's picture.
  show_device_message(state, runtime, "https://www.microsoft.com/link?otc=ZZZZ");
  gui.frame();
  EXPECT_EQ(state.auth_qr.png(), launcher::gui::qr_code_png("https://www.microsoft.com/link?otc=ZZZZ").value());

  // A plain-http link from a server is shown but not opened.
  show_device_message(state, runtime, "http://example.com/link");
  gui.frame();
  gui.click_text("http://example.com/link");
  // The count is still the one from the https click above, so this click added nothing.
  EXPECT_EQ(opener->opened().size(), 1u);

  // A link too long for a QR code: no picture, the window still works.
  // Its first lines are shown, in a window (sized to them a frame later)
  // that stays inside the main window.
  show_device_message(state, runtime, "https://h/" + std::string(3000, 'x'));
  gui.frame();
  gui.frame();
  // Empty also means that the picture of the previous link was dropped.
  EXPECT_TRUE(state.auth_qr.png().empty());
  const auto cancel = gui.find_text("Cancel");
  ASSERT_FALSE(cancel.empty()) << gui.describe();
  // 450 is the height of the main window, so the button's lower edge must not pass it.
  EXPECT_LE(cancel.back().max.y, 450) << gui.describe();
  EXPECT_FALSE(gui.find_text("xxxx\u2026").empty()) << gui.describe();
}

TEST_F(MicrosoftAuthWindow, CancelStopsTheLoginAndReturnsThePanelToPending) {
  state.press_authorize(evm::OfflineAuthBackend{}, config, runtime, gui.context());
  ASSERT_TRUE(state.auth_task.has_value());
  // Set by hand to something other than Pending, so the check after the click can pass only if
  // Cancel resets it.
  state.auth_status = AuthStatus::Timeout;
  // Holding the old pointer keeps that provider alive, so a new one cannot get the same address
  // and the comparison below stays meaningful.
  const auto before = state.auth_message_provider;
  show_device_message(state, runtime, kLink);
  gui.frame();
  gui.frame();
  ASSERT_TRUE(gui.click_text("Cancel"));
  EXPECT_EQ(state.auth_status, AuthStatus::Pending);
  // With a new provider in place, whatever still holds the old one can no longer put a message
  // into this window.
  EXPECT_NE(state.auth_message_provider, before);
  EXPECT_FALSE(runtime.block_on(state.auth_message_provider->get_message()).has_value());
  gui.frame();
  EXPECT_FALSE(shown(kLink)) << gui.describe();
  EXPECT_FALSE(shown("Cancel")) << gui.describe();
}

// Takes one picture of the window and then asks to close: frame() draws and counts, rendered()
// reads the pixels after the fourth frame, and wants_close() turns true once the image is filled.
// The message is set in the constructor, so the first frame already has a link to show.
class AuthWindowShot final : public launcher::gui::FrameHandler {
 public:
  AuthWindowShot(launcher::gui::WindowContext context, const std::filesystem::path& dir, launcher::gui::Image& shot)
      : context_(std::move(context)),
        shot_(shot),
        state_(AuthMessageProvider::create(runtime_, [] {}), launcher::auth::AuthStorage::load(dir),
               std::make_shared<shared::platform::MemoryCredentialStore>(), nullptr) {
    config_.data_directory = dir;
    config_.selected_instance_name = "Instance";
    show_device_message(state_, runtime_, kLink);
  }
  void frame() override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    // NoBringToFrontOnFocus keeps this full-size window from covering the authorisation window
    // when it gets the focus.
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    state_.render_ui(runtime_, config_, std::nullopt, context_);
    ImGui::End();
    ++frames_;
    // Asks for another frame each time, so the count reaches four without any user input.
    context_.request_repaint();
  }
  void rendered() override {
    if (frames_ == 4 && shot_.rgba.empty()) shot_ = launcher::gui::read_framebuffer();
  }
  bool wants_close() override { return !shot_.rgba.empty(); }

 private:
  launcher::gui::WindowContext context_;
  // The caller owns the image, which lets the picture outlive this handler.
  launcher::gui::Image& shot_;
  // Must stay above state_, whose initialiser already uses the runtime.
  shared::runtime::Runtime runtime_{2, 1};
  launcher::config::Config config_;
  AuthState state_;
  int frames_ = 0;
};

TEST(MicrosoftAuthWindowOnDisplay, ScreenshotWithLinkCodeAndQrCode) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/test)";
  test_support::TempDir dir;
  launcher::gui::Image shot;
  auto result = launcher::gui::run_window(
      {.title = "Brelvix Launcher", .width = 670, .height = 600, .resizable = false},
      [&](launcher::gui::WindowContext context) { return std::make_unique<AuthWindowShot>(std::move(context), dir.path(), shot); });
  ASSERT_TRUE(result.has_value()) << result.error().joined();
  ASSERT_FALSE(shot.rgba.empty());
  EXPECT_TRUE(test_support::is_not_blank(shot));
  const auto path = test_support::write_screenshot(shot, "auth_window_microsoft.png");
  // The picture on screen is a readable QR code of the link.
  const std::string command = "zbarimg --quiet --raw '" + path.string() + "' 2>/dev/null";
  // pclose runs on every way out of the test; unique_ptr skips the deleter when popen returned
  // null.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  EXPECT_NE(out.find(kLink), std::string::npos) << out;
}

}  // namespace
