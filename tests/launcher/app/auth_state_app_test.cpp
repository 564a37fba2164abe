// The account panel inside the real main window: a login that outlives the
// instance it was started for.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/launcher_app.hpp"
#include "runtime/runtime.hpp"
#include "support/app_services.hpp"
#include "support/headless_gui.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace evm = shared::version::extra_version_metadata;
using test_support::Reply;

// A poll reply of the Telegram-bot service that waits until the test lets it go.
struct HeldPoll {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool released = false;

  // Runs on the fake server's thread. The wait gives up the mutex, so `release` can take it
  // meanwhile. After ten seconds the reply goes out anyway, which keeps a test that failed before
  // `release` from hanging.
  Reply answer() {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [this] { return released; });
    return Reply::json(R"({"user":{"access_token":"new-token"}})");
  }
  // The flag, not the notification, is what counts: a poll that came in before this call returns
  // true at once, and false means ten seconds passed without one.
  bool wait_arrived() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return arrived; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(AuthStateInTheMainWindow, ALoginEndingAfterItsInstanceWasDeletedIsDropped) {
  test_support::TempDir dir;
  HeldPoll poll;  // outlives the service whose reply it holds
  test_support::TestServer service;
  service.on("/info", Reply::json(R"({"bot_username":"brelvix_bot"})"));
  service.on("/login/start", Reply::json(R"({"intermediate_token":"it","code":"c0de"})"));
  service.on("/login/poll", [&poll](const test_support::RecordedRequest&) { return poll.answer(); });
  // "Alex" appears only in this reply, so finding it in the saved config means the login's result
  // was written.
  service.on("/login/profile", Reply::json(R"({"uuid":"uuid-Alex","username":"Alex"})"));
  test_support::TestServer instances;
  instances.on_get("/data/version_manifest.json", Reply::json(R"({"versions":[]})"));
  test_support::HeadlessGui gui;

  launcher::config::Config config;
  config.data_directory = dir / "data";
  config.selected_instance_name = "A";
  auto services = test_support::app_services(instances.url("/data/version_manifest.json"), dir / "temp");
  auto made = launcher::app::LauncherApp::create(gui.context(), std::move(config), false, std::move(services));
  ASSERT_TRUE(made) << made.error().detailed();
  auto app = std::move(*made);
  gui.set_handler(*app);
  shared::version::version_manifest::VersionInfo info;
  info.id = "A";
  app->runtime->block_on(app->instance_storage.add_instance(info, app->config, app->runtime->blocking_executor()));

  // "+" for A's Telegram back-end: a new sign-in, waiting for the player in the bot.
  const std::optional<launcher::app::AuthBackend> backend =
      launcher::app::AuthBackend(evm::TelegramAuthBackend{.auth_base_url = service.base_url()});
  // Passing a back-end makes this start a sign-in directly; with none it would open the
  // add-account window.
  app->auth_state.press_add(app->config, *app->runtime, gui.context(), backend);
  // Pins the order: the login is already at the service when the instance goes. Without this wait
  // the deletion could come first and the late ending would not be tested.
  ASSERT_TRUE(poll.wait_arrived());

  app->delete_instance("A");
  poll.release();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The task is cleared by a frame that takes its result, so the loop has to draw as well as wait.
  while (app->auth_state.auth_task) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the login did not end";
    gui.frame();
    std::this_thread::sleep_for(1ms);
  }
  gui.frame();

  // Memory and disk are checked apart, since a profile could be dropped from one and remain in the
  // other.
  EXPECT_FALSE(app->config.auth_profiles.contains("A"));
  const std::string saved = test_support::read_file(dir / "data/config.json");
  EXPECT_EQ(saved.find("Alex"), std::string::npos) << saved;

  // A new instance of the same name starts without an account.
  app->runtime->block_on(app->instance_storage.add_instance(info, app->config, app->runtime->blocking_executor()));
  app->config.selected_instance_name = "A";
  gui.frame();
  // Profiles are keyed by instance name, so one left under the old "A" would be picked up by the
  // new instance here.
  EXPECT_EQ(app->config.get_selected_auth_profile(), nullptr);
}

}  // namespace
