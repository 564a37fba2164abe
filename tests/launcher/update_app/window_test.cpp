// The real update window on the X display of the test run, against a
// loopback update server; screenshots go to build/screenshots/.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cerrno>
#include <mutex>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "build_version.hpp"
#include "config/build_config.hpp"
#include "gui/window.hpp"
#include "support/test_server.hpp"
#include "update_app/app.hpp"
#include "launcher/self_update/fixture.hpp"
#include "utils/icon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace update_test;
using launcher::gui::FrameHandler;
using launcher::gui::Image;
using launcher::gui::WindowContext;
using launcher::lang::Lang;
using launcher::update_app::DownloadStatus;
using launcher::update_app::UpdateApp;
using launcher::update_app::UpdateStatus;
using test_support::Behaviour;
using test_support::Reply;

#define SKIP_WITHOUT_DISPLAY()                                 \
  if (std::getenv("DISPLAY") == nullptr) {                    \
    GTEST_SKIP() << "no X display (run under scripts/test)"; \
  }

// Limits not under test, generous for a loaded machine: the server's waits
// here are held by the test (a stall lasts until the server stops), never
// ended by a limit, and the window closes as soon as it shows what is asked.
constexpr auto kTimeout = 120s;
constexpr std::string_view kOther = "ffffffffffffffffffffffffffffffffffffffff";

// Draws the update window; in the second frame in which `ready` holds (the
// first may still settle) it keeps the framebuffer and the window closes.
class Observed final : public FrameHandler {
 public:
  Observed(UpdateApp& app, std::function<bool(const UpdateApp&)> ready, Image* shot)
      : app_(app), ready_(std::move(ready)), shot_(shot) {}
  void frame() override {
    app_.frame();
    if (ready_(app_)) ++ready_frames_;
  }
  void rendered() override {
    if (ready_frames_ < 2 || done_) return;
    if (shot_) *shot_ = launcher::gui::read_framebuffer();
    done_ = true;
  }
  bool wants_close() override { return done_; }

 private:
  UpdateApp& app_;
  std::function<bool(const UpdateApp&)> ready_;
  Image* shot_;
  int ready_frames_ = 0;
  bool done_ = false;
};

struct WindowRun {
  Image shot;
  int exits = 0;  // calls of the exit once the window had closed
  UpdateStatus status = UpdateStatus::Checking;
  DownloadStatus::Kind download = DownloadStatus::Downloading;
};

std::filesystem::path write_png(const Image& image, const std::string& name) {
  const auto dir = std::filesystem::path(BRELVIX_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4);
  return path;
}

class UpdateWindowOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  update::UpdateSource source() const {
    const std::string base = server.url("/launcher");
    return {.version_url = update::version_url(base),
            .update_url = update::update_url(base, update::LAUNCHER_FILE_NAME()),
            .response_limit = kTimeout,
            .request_limit = kTimeout,
            .temp_dir = [dir = install.temp] { return shared::Result<fs::path>(dir); }};
  }
  void publish(std::string_view version, Reply archive) {
    server.on_get("/launcher/version_linux.txt", Reply::text(std::string(version) + "\n"));
    server.on_get("/launcher/brelvix_launcher_linux.tar.gz", std::move(archive));
  }

  // Opens the window with the real tasks, the replacement `replace` (by
  // default the real one on `install`) and a recorded exit. It closes once
  // `ready` has held for two frames (with a screenshot when `screenshot`),
  // by itself, or after kTimeout.
  WindowRun run(Lang lang, std::function<bool(const UpdateApp&)> ready, bool screenshot,
                std::optional<update::ReplaceOptions> replace = std::nullopt) {
    WindowRun result;
    auto services = launcher::update_app::real_services(source(), std::string(launcher::build_config::version), false,
                                                        replace ? std::move(*replace) : install.options());
    services.exit_program = [&result] { ++result.exits; };
    std::unique_ptr<UpdateApp> app;
    std::mutex mutex;
    std::optional<WindowContext> context;
    bool finished = false;

    // Keeps frames coming, so that `ready` is looked at, and ends a window
    // that never gets there.
    std::thread driver([&] {
      const auto deadline = std::chrono::steady_clock::now() + kTimeout;
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (finished) return;
          if (context && std::chrono::steady_clock::now() > deadline) context->close();
          if (context) context->request_repaint();
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    auto options = launcher::utils::add_icon(
        {.title = std::string(launcher::build_config::display_name) + " Updater", .width = 300, .height = 150});
    auto closed = launcher::gui::run_window(
        options, [&](WindowContext c) -> shared::Result<std::unique_ptr<FrameHandler>> {
          app = UpdateApp::create(c, lang, std::move(services));
          {
            std::lock_guard lock(mutex);
            context = c;
          }
          return std::unique_ptr<FrameHandler>(
              std::make_unique<Observed>(*app, std::move(ready), screenshot ? &result.shot : nullptr));
        });
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    driver.join();
    EXPECT_TRUE(closed.has_value()) << closed.error().detailed();
    if (!app) return result;
    result.status = app->update_status();
    result.download = app->download_status();
    app->on_exit();
    return result;
  }

  test_support::TestServer server;
  FakeInstall install;
};

TEST_F(UpdateWindowOnDisplay, ShowsTheCheckTheDownloadAndErrorsInBothLanguages) {
  SKIP_WITHOUT_DISPLAY();
  const std::string archive = text_of(make_tar_gz(bundle_entries()));
  for (const auto& [lang, suffix] : {std::pair{Lang::English, "en"}, std::pair{Lang::Russian, "ru"}}) {
    SCOPED_TRACE(suffix);
    // The server has not answered yet.
    server.on_get("/launcher/version_linux.txt", Reply::text("x").with(Behaviour::DelayHead));
    auto checking = run(lang, [](const UpdateApp& a) { return a.update_status() == UpdateStatus::Checking; }, true);
    ASSERT_EQ(checking.shot.width, 300);
    ASSERT_EQ(checking.shot.height, 150);
    write_png(checking.shot, fmt::format("update_checking_{}.png", suffix));
    EXPECT_EQ(checking.exits, 1);  // closed by other means than the button: the program would end

    // 1 MiB of 3 MiB has come at once, and the rest is held until the
    // server stops (well above any trickle rate, and no limit runs out).
    publish(kOther, Reply::bytes(std::string(3 * 1048576, 'z')).with(Behaviour::StallMidBody, {}, 1048576));
    auto downloading = run(
        lang,
        [](const UpdateApp& a) {
          auto state = a.progress_bar().state();
          return a.update_status() == UpdateStatus::NeedDownloading && state.message && state.position == 1048576;
        },
        true);
    ASSERT_FALSE(downloading.shot.rgba.empty());
    write_png(downloading.shot, fmt::format("update_download_{}.png", suffix));
    EXPECT_EQ(downloading.download, DownloadStatus::Downloading);

    // A slow server: 300 bytes of 4.08 MB, then nothing while the test
    // looks. The way on to the launcher is offered during the download.
    publish(kOther, Reply::bytes(std::string(4280000, 'z')).with(Behaviour::StallMidBody, {}, 300));
    auto slow = run(
        lang,
        [](const UpdateApp& a) {
          return a.download_status() == DownloadStatus::Downloading && a.progress_bar().state().position == 300 &&
                 a.last_view().button;
        },
        true);
    ASSERT_FALSE(slow.shot.rgba.empty());
    write_png(slow.shot, fmt::format("update_slow_download_{}.png", suffix));

    // The bundle cannot be moved: a permission refusal.
    publish(kOther, Reply::bytes(archive));
    auto refusing = install.options();
    refusing.rename = [](const fs::path& from, const fs::path&) -> shared::Result<void> {
      return shared::fail(shared::Error::system(EACCES, from.string()));
    };
    auto read_only = run(lang, [](const UpdateApp& a) { return a.download_status() == DownloadStatus::ReadOnly; },
                         true, std::move(refusing));
    ASSERT_FALSE(read_only.shot.rgba.empty());
    write_png(read_only.shot, fmt::format("update_read_only_{}.png", suffix));
    install.expect_old_bundle();
  }
}

TEST_F(UpdateWindowOnDisplay, UpdatesTheInstalledBundleAndStartsIt) {
  SKIP_WITHOUT_DISPLAY();
  publish(kOther, Reply::bytes(text_of(make_tar_gz(bundle_entries()))));
  auto updated = run(Lang::English, [this](const UpdateApp&) { return install.exits == 1; }, false,
                     install.options({"--launch"}));
  EXPECT_EQ(install.relaunches, 1);
  EXPECT_EQ(install.relaunched_args, std::vector<std::string>{"--launch"});
  EXPECT_EQ(install.relaunched_content, "#!/bin/sh\necho new\n");
  EXPECT_EQ(test_support::read_file(install.executable), "#!/bin/sh\necho new\n");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].path, "/launcher/version_linux.txt");
  EXPECT_EQ(server.requests()[1].path, "/launcher/brelvix_launcher_linux.tar.gz");
}

TEST_F(UpdateWindowOnDisplay, AnUpToDateBuildClosesTheWindowItself) {
  SKIP_WITHOUT_DISPLAY();
  publish(launcher::build_config::version, Reply::status_code(404));
  auto run_result = run(Lang::English, [](const UpdateApp&) { return false; }, false);
  EXPECT_EQ(run_result.status, UpdateStatus::UpToDate);
  EXPECT_EQ(run_result.exits, 0);  // start-up goes on to the main window
  EXPECT_EQ(server.requests_to("/launcher/brelvix_launcher_linux.tar.gz").size(), 0u);
}

}  // namespace
