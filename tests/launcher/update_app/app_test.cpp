// The update window's flow in headless frames, with the tasks played by the test.
#include "update_app/app.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <stdexcept>

#include "runtime/runtime.hpp"
#include "support/endless_task.hpp"
#include "support/headless_gui.hpp"
#include "support/launcher_process.hpp"
#include "support/test_server.hpp"
#include "launcher/self_update/fixture.hpp"

namespace {

using namespace update_test;
using launcher::lang::Lang;
using launcher::update_app::DownloadStatus;
using launcher::update_app::Sender;
using launcher::update_app::UpdateApp;
using launcher::update_app::UpdateServices;
using launcher::update_app::UpdateStatus;
using test_support::HeadlessGui;

// Stands in for the check, the download, the replacement and the exit.
struct FakeServices {
  std::optional<Sender<UpdateStatus>> check;
  std::optional<Sender<DownloadStatus>> download;
  update::ProgressBar progress;
  int checks = 0;
  int downloads = 0;
  std::vector<std::string> replaced;  // the archives handed to the replacement
  shared::Result<void> replace_result = {};
  std::function<shared::Result<void>()> replace_hook;  // in place of `replace_result`
  int exits = 0;
  // The window's clock, moved by the test.
  std::shared_ptr<std::chrono::steady_clock::time_point> clock =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // The download, a task of the window's group that runs until cancelled.
  std::shared_ptr<std::atomic<bool>> download_cancelled = std::make_shared<std::atomic<bool>>(false);

  UpdateServices services() {
    UpdateServices s;
    s.start_check = [this](launcher::update_app::TaskGroup&, Sender<UpdateStatus> sender, launcher::gui::Repaint) {
      ++checks;
      check.emplace(std::move(sender));
    };
    s.start_download = [this](launcher::update_app::TaskGroup& tasks, Sender<DownloadStatus> sender,
                              update::ProgressBar bar, launcher::gui::Repaint) {
      ++downloads;
      download.emplace(std::move(sender));
      progress = std::move(bar);
      tasks.spawn([](std::shared_ptr<std::atomic<bool>> cancelled) -> asio::awaitable<void> {
        try {
          co_await test_support::wait_for_cancellation<int>();
        } catch (...) {
          *cancelled = true;
        }
      }(download_cancelled));
    };
    s.replace_launcher = [this](update::UpdatePackage package) {
      replaced.push_back(package.archive.string());
      return replace_hook ? replace_hook() : replace_result;
    };
    s.exit_program = [this] { ++exits; };
    s.now = [clock = clock] { return *clock; };
    return s;
  }
};

class UpdateWindow : public ::testing::Test {
 protected:
  void open(Lang lang = Lang::English) {
    app = UpdateApp::create(gui.context(), lang, fake.services());
    gui.set_handler(*app);
  }
  bool drawn(std::string_view text) const { return !gui.find_text(text).empty(); }
  // Every text drawn in the last frame, joined.
  std::string screen() const { return gui.describe(); }
  // Whether `text` was drawn, maybe wrapped over several lines (blanks ignored).
  bool shown(std::string_view text) const {
    auto squeeze = [](std::string_view t) {
      std::string out;
      for (char c : t) {
        if (c != ' ' && c != '|') out.push_back(c);
      }
      return out;
    };
    return squeeze(screen()).find(squeeze(text)) != std::string::npos;
  }
  // Frames until the replacement, on its thread, has returned.
  bool replacement_returned() {
    return test_support::eventually([&] {
      gui.frame();
      return !app->replacing();
    });
  }
  // Closing takes effect before the next frame.
  bool closed() {
    gui.frame();
    return gui.closed();
  }

  HeadlessGui gui{{300, 150}};
  FakeServices fake;
  std::unique_ptr<UpdateApp> app;
  LogWatch log;
};

TEST_F(UpdateWindow, ChecksDownloadsAndReplacesOneStepPerFrame) {
  open();
  EXPECT_EQ(fake.checks, 1);
  gui.frame();
  EXPECT_TRUE(drawn("Checking for updates...")) << screen();
  gui.frame();
  EXPECT_EQ(fake.downloads, 0);

  fake.check->send(UpdateStatus::NeedDownloading);
  gui.frame();
  EXPECT_EQ(fake.downloads, 1);
  EXPECT_EQ(app->update_status(), UpdateStatus::NeedDownloading);
  // The bar before the reply: no label, nothing counted.
  EXPECT_TRUE(drawn("0.00 / 0.00 MB")) << screen();
  EXPECT_FALSE(drawn("Downloading update...")) << screen();

  fake.progress->set_length(3 * 1048576);
  fake.progress->set_message(launcher::lang::LangMessage::DownloadingUpdate{});
  fake.progress->inc(1048576);
  gui.frame();
  EXPECT_TRUE(drawn("Downloading update...")) << screen();
  EXPECT_TRUE(drawn("1.00 / 3.00 MB")) << screen();

  const auto repaints = gui.context().repaint().request_count();
  fake.download->send(DownloadStatus::downloaded({"archive", std::nullopt}));
  gui.frame();
  // The frame that receives the archive says so and replaces nothing yet...
  EXPECT_TRUE(drawn("Launching...")) << screen();
  EXPECT_TRUE(fake.replaced.empty());
  EXPECT_GT(gui.context().repaint().request_count(), repaints);  // ...and asks for the next frame.
  gui.frame();
  // ...which hands the archive over once.
  ASSERT_TRUE(replacement_returned());
  EXPECT_EQ(fake.replaced, (std::vector<std::string>{"archive"}));
  gui.frame();
  EXPECT_FALSE(drawn("Launching...")) << screen();
  EXPECT_EQ(fake.replaced.size(), 1u);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(UpdateWindow, TakesAtMostOneMessagePerFrame) {
  open();
  fake.check->send(UpdateStatus::CheckFailed);
  fake.check->send(UpdateStatus::NoConnection);
  gui.frame();
  EXPECT_TRUE(drawn("Error checking for updates")) << screen();
  EXPECT_TRUE(drawn("Proceed to launcher")) << screen();
  gui.frame();
  EXPECT_TRUE(drawn("No connection to update server")) << screen();
  EXPECT_FALSE(drawn("Error checking for updates")) << screen();
}

TEST_F(UpdateWindow, FailedReplacementsAndDownloads) {
  struct Case {
    std::string name;
    std::optional<DownloadStatus::Kind> sent;  // none: Downloaded, then the replacement fails
    shared::Error replace_error;
    std::string shown;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"permission refused", {}, shared::Error::system(EACCES, "/Applications"),
       "Error: read-only mode. If running from a disk image, copy to Applications", false},
      // A move across file systems says where, in the log.
      {"cross-device rename", {}, shared::Error::system(EXDEV, "/media/games/Brelvix Launcher.app")
                                      .context("Failed to swap \"/home/u/.work/update.app\" and \"/media/games/Brelvix Launcher.app\""),
       "Error: read-only mode.", true},
      {"read-only file system", {}, shared::Error::system(EROFS), "Error downloading update", true},
      {"outside a bundle", {}, shared::Error::text("Invalid bundle directory: \"/work/build\""),
       "Error downloading update", true},
      {"download failed", DownloadStatus::DownloadFailed, shared::Error::text(""), "Error downloading update", false},
      {"no connection", DownloadStatus::NoConnection, shared::Error::text(""), "No connection to update server",
       false},
      {"download read-only", DownloadStatus::ReadOnly, shared::Error::text(""), "Error: read-only mode.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeServices{};
    fake.replace_result = shared::fail(c.replace_error);
    const auto logged_before = log.messages().size();
    open();
    fake.check->send(UpdateStatus::NeedDownloading);
    gui.frame();
    fake.download->send(c.sent ? DownloadStatus(*c.sent) : DownloadStatus::downloaded({"a", {}}));
    gui.frame();
    gui.frame();
    ASSERT_TRUE(replacement_returned());
    EXPECT_TRUE(shown(c.shown)) << screen();
    EXPECT_TRUE(drawn("Proceed to launcher")) << screen();
    const auto messages = log.messages();
    ASSERT_EQ(messages.size() - logged_before, c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(messages.back(), "ERROR - Error replacing launcher:\n" + c.replace_error.detailed());
    }
  }
}

// The replacement waits for the new copy to reach its window: meanwhile
// this window keeps drawing "Launching...", so no desktop takes it for a
// hung program, and it shows the outcome when the wait ends.
TEST_F(UpdateWindow, TheWindowKeepsDrawingWhileTheNewCopyStarts) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> frames_went_on{false};
  bool drawn_meanwhile = false;
  fake.replace_hook = [&]() -> shared::Result<void> {
    // (A bound only so that a window that waits here cannot hang the test.)
    released.wait_for(std::chrono::seconds(10));
    drawn_meanwhile = frames_went_on;
    return shared::fail_text("The new launcher did not reach its window within 60 s");
  };
  open();
  fake.check->send(UpdateStatus::NeedDownloading);
  gui.frame();
  fake.download->send(DownloadStatus::downloaded({"archive", std::nullopt}));
  gui.frame();
  for (int i = 0; i < 3; ++i) {
    gui.frame();
    EXPECT_TRUE(drawn("Launching...")) << screen();
    EXPECT_FALSE(drawn("Proceed to launcher")) << screen();
  }
  frames_went_on = true;
  release.set_value();
  ASSERT_TRUE(replacement_returned());
  EXPECT_TRUE(drawn_meanwhile) << "the frame waited for the new copy";
  EXPECT_TRUE(drawn("Error downloading update")) << screen();
  EXPECT_TRUE(drawn("Proceed to launcher")) << screen();
}

// When the download offers the way on: after a short while, or at once when
// its rate so far promises more than a few minutes to the end.
TEST(UpdateWindowOffer, WhenTheDownloadOffersTheWayOnToTheLauncher) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::chrono::steady_clock::duration running;
    std::uint64_t position, length;
    bool offered;
  };
  constexpr std::uint64_t MB = 1048576;
  const std::vector<Case> cases = {
      {"at the start", seconds(0), 0, 4 * MB, false},
      {"a trickle, too early to tell", seconds(1), 100, 4 * MB, false},
      {"a trickle (100 B/s for 4 MB)", seconds(3), 300, 4 * MB, true},
      {"a fast one", seconds(3), 2 * MB, 4 * MB, false},
      {"nothing yet, no rate to judge", seconds(10), 0, 4 * MB, false},
      {"just under the minutes", seconds(10), 1 * MB, 18 * MB + MB / 2, false},
      {"just over the minutes", seconds(10), 1 * MB, 20 * MB, true},
      {"no announced length", seconds(10), 3 * MB, 0, false},
      {"a short while has passed", seconds(20), 3 * MB, 4 * MB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcher::update_app::offers_proceed(c.running, c.position, c.length), c.offered);
  }
}

// A slow server never holds the window: the button comes during the
// download and cancels it on the way to the launcher.
TEST_F(UpdateWindow, ASlowDownloadOffersTheWayOnAndTheButtonCancelsIt) {
  open();
  fake.check->send(UpdateStatus::NeedDownloading);
  gui.frame();
  fake.progress->set_length(4280000);
  fake.progress->set_message(launcher::lang::LangMessage::DownloadingUpdate{});
  fake.progress->inc(100);
  *fake.clock += std::chrono::seconds(1);
  gui.frame();
  EXPECT_FALSE(drawn("Proceed to launcher")) << screen();
  fake.progress->inc(200);
  *fake.clock += std::chrono::seconds(2);
  gui.frame();
  EXPECT_TRUE(drawn("Downloading update...")) << screen();
  EXPECT_TRUE(drawn("0.00 / 4.08 MB")) << screen();
  EXPECT_TRUE(drawn("Proceed to launcher")) << screen();
  ASSERT_TRUE(gui.click_text("Proceed to launcher"));
  EXPECT_TRUE(*fake.download_cancelled) << "the download still runs";
  EXPECT_TRUE(closed());
  EXPECT_FALSE(app->exit_on_close());
  app->on_exit();
  EXPECT_EQ(fake.exits, 0);
}

TEST_F(UpdateWindow, UpToDateClosesItselfAndStartUpGoesOn) {
  open();
  gui.frame();
  fake.check->send(UpdateStatus::UpToDate);
  gui.frame();
  EXPECT_TRUE(gui.drawn_texts().empty()) << screen();
  EXPECT_TRUE(closed());
  EXPECT_FALSE(app->exit_on_close());
  app->on_exit();
  EXPECT_EQ(fake.exits, 0);
}

TEST_F(UpdateWindow, TheButtonGoesOnAndTheWindowControlsEndTheProgram) {
  // Closed by its controls while checking: the program ends.
  open();
  gui.frame();
  app->on_exit();
  EXPECT_EQ(fake.exits, 1);

  // "Proceed to launcher" after an error: on to the main window.
  fake = FakeServices{};
  open();
  fake.check->send(UpdateStatus::NoConnection);
  EXPECT_FALSE(closed());
  ASSERT_TRUE(gui.click_text("Proceed to launcher"));
  EXPECT_TRUE(closed());
  app->on_exit();
  EXPECT_EQ(fake.exits, 0);
}

TEST_F(UpdateWindow, TabAndEnterPressTheButton) {
  open();
  fake.check->send(UpdateStatus::CheckFailed);
  EXPECT_FALSE(closed());
  gui.frame();
  gui.press_key(ImGuiKey_Tab);
  gui.press_key(ImGuiKey_Enter);
  EXPECT_TRUE(closed()) << screen();
  app->on_exit();
  EXPECT_EQ(fake.exits, 0);
}

TEST_F(UpdateWindow, RussianTextsWrapInsideTheWindowAndAreCentred) {
  open(Lang::Russian);
  fake.check->send(UpdateStatus::NeedDownloading);
  gui.frame();
  fake.download->send(DownloadStatus::ReadOnly);
  gui.frame();
  const auto& texts = gui.drawn_texts();
  ASSERT_GE(texts.size(), 4u) << screen();  // the text over several lines, then the button
  EXPECT_TRUE(shown("Ошибка: режим только для чтения. Если лаунчер запущен из образа диска, скопируйте в Applications"))
      << screen();
  for (const auto& t : texts) {
    EXPECT_GE(t.min.x, 0) << t.text;
    EXPECT_LE(t.max.x, 300) << t.text;
    EXPECT_NEAR(t.center().x, 150, 2) << t.text;
  }
  const auto button = gui.find_text("Перейти к лаунчеру");
  ASSERT_EQ(button.size(), 1u);
  // The block is centred vertically: as much room above the first line as below the button.
  const float above = texts.front().min.y;
  const float below = 150 - button[0].max.y;
  EXPECT_NEAR(above, below, 8) << screen();
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A window that goes while its download waits for the server stops the
// download: the connection closes, and nothing is left to resume on the
// runtime after it is gone.
TEST(UpdateTasks, StoppingTheGroupCancelsADownloadThatWaits) {
  test_support::TestServer server;
  server.on_get("/a.tar.gz", test_support::Reply::bytes(std::string(4096, 'a'))
                                 .with(test_support::Behaviour::StallMidBody, {}, 1024));
  auto runtime = std::make_unique<shared::runtime::Runtime>(2, 1);
  auto tasks = std::make_unique<launcher::update_app::TaskGroup>(*runtime);
  auto [sender, receiver] = launcher::update_app::unbounded_channel<DownloadStatus>();
  auto bar = std::make_shared<RecordingBar>();
  test_support::TempDir temp;
  update::UpdateSource source{.update_url = server.url("/a.tar.gz"),
                              .response_limit = 60s,
                              .temp_dir = [dir = temp.path()] { return shared::Result<fs::path>(dir); }};
  launcher::gui::Repaint repaint;
  launcher::update_app::start_download_task(*tasks, source, bar, std::move(sender), repaint);
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.requests == 1; }));

  LogWatch log;
  tasks->stop();
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));
  // The cancelled task still ends with its one status, not logged.
  auto status = receiver.try_receive();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->kind, DownloadStatus::DownloadFailed);
  EXPECT_FALSE(receiver.try_receive().has_value());
  EXPECT_EQ(repaint.request_count(), 1u);
  EXPECT_TRUE(log.messages().empty()) << log.messages().front();
  tasks.reset();
  runtime.reset();
  server.stop();
}

// The same for the check: a window that goes while the version file is
// still on its way ends the check with its one status (the cancellation
// comes into the task as an exception), not logged.
TEST(UpdateTasks, StoppingTheGroupEndsACheckThatWaitsWithItsOneStatus) {
  test_support::TestServer server;
  server.on_get("/version_linux.txt", test_support::Reply::text("x").with(test_support::Behaviour::DelayHead));
  auto runtime = std::make_unique<shared::runtime::Runtime>(2, 1);
  auto tasks = std::make_unique<launcher::update_app::TaskGroup>(*runtime);
  auto [sender, receiver] = launcher::update_app::unbounded_channel<UpdateStatus>();
  update::UpdateSource source{.version_url = server.url("/version_linux.txt"),
                              .response_limit = 60s,
                              .request_limit = 60s};
  launcher::gui::Repaint repaint;
  launcher::update_app::start_check_task(*tasks, source, std::string(40, '0'), false,
                                         std::move(sender), repaint);
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.requests == 1; }));

  LogWatch log;
  tasks->stop();
  auto status = receiver.try_receive();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, UpdateStatus::CheckFailed);
  EXPECT_FALSE(receiver.try_receive().has_value());
  EXPECT_EQ(repaint.request_count(), 1u);
  EXPECT_TRUE(log.messages().empty()) << log.messages().front();
  tasks.reset();
  runtime.reset();
  server.stop();
}

// A bar that fails the way a bug would: by throwing.
class ThrowingBar final : public shared::progress::ProgressBar<launcher::lang::LangMessage> {
 public:
  void set_message(launcher::lang::LangMessage) const override {}
  void set_length(std::uint64_t) const override { throw std::runtime_error("the bar broke"); }
  void inc(std::uint64_t) const override {}
  void finish() const override {}
  void set_unit(shared::progress::ProgressUnit) const override {}
};

// An exception inside a task's work still sends its one status, so the
// window leaves its progress bar for "Error downloading update" and the button.
TEST(UpdateTasks, AnExceptionEndsATaskWithItsOneStatus) {
  test_support::TestServer server;
  server.on_get("/a.tar.gz", test_support::Reply::bytes("archive"));
  test_support::TempDir temp;
  LogWatch log;
  auto runtime = std::make_unique<shared::runtime::Runtime>(2, 1);
  auto tasks = std::make_unique<launcher::update_app::TaskGroup>(*runtime);
  auto [sender, receiver] = launcher::update_app::unbounded_channel<DownloadStatus>();
  update::UpdateSource source{.update_url = server.url("/a.tar.gz"),
                              .response_limit = 60s,
                              .temp_dir = [dir = temp.path()] { return shared::Result<fs::path>(dir); }};
  launcher::gui::Repaint repaint;
  launcher::update_app::start_download_task(*tasks, source, std::make_shared<ThrowingBar>(), std::move(sender),
                                            repaint);
  ASSERT_TRUE(test_support::eventually([&] { return repaint.request_count() > 0; }));
  auto status = receiver.try_receive();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->kind, DownloadStatus::DownloadFailed);
  EXPECT_FALSE(receiver.try_receive().has_value());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "ERROR - Unknown error downloading update:\nthe bar broke");
  tasks.reset();
  runtime.reset();
}

}  // namespace
