// The real main window under Xvfb, against a loopback instance server offering three instances.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/launcher_app.hpp"
#include "auth/auth_storage.hpp"
#include "auth/elyby/elyby.hpp"
#include "gui/window.hpp"
#include "runtime/runtime.hpp"
#include "support/app_script.hpp"
#include "support/app_services.hpp"
#include "support/digest.hpp"
#include "support/endless_task.hpp"
#include "support/launcher_process.hpp"
#include "support/live_window.hpp"
#include "support/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "version/instance_storage.hpp"

namespace fs = std::filesystem;
using namespace launcher::app;
using launcher::config::Config;
using launcher::gui::WindowContext;
using test_support::TempDir;
using test_support::TestServer;

namespace {

// The three instances; "Vanilla 1.20.1" has a real version document so its metadata is ready.
// `extra`, when given, is the extra metadata of "Vanilla 1.20.1".
struct InstanceServer {
  TestServer server;
  explicit InstanceServer(const std::string& extra = "") {
    auto doc = test_support::read_file(fs::path(BRELVIX_SOURCE_DIR) / "tests/shared/version/data/modern_1.20.1.json");
    server.on_get("/versions/1.20.1.json", test_support::Reply::json(doc));
    std::string extra_entry;
    if (!extra.empty()) {
      server.on_get("/versions/1.20.1_extra.json", test_support::Reply::json(extra));
      extra_entry = R"(","extra_metadata_url":")" + server.url("/versions/1.20.1_extra.json") +
                    R"(","extra_metadata_sha1":")" + test_support::sha1(extra);
    }
    std::string manifest = R"({"versions":[)"
                           R"({"id":"1.20.1","name":"Vanilla 1.20.1","url":")" +
                           server.url("/versions/1.20.1.json") + R"(","sha1":")" + test_support::sha1(doc) +
                           extra_entry + R"("},{"id":"forge-47","name":"Forge Pack","url":")" + server.url("/missing.json") +
                           R"(","sha1":"0000000000000000000000000000000000000000"},)"
                           R"({"id":"fabric-0.15","name":"Fabric Pack","url":")" +
                           server.url("/missing.json") + R"(","sha1":"0000000000000000000000000000000000000000"}]})";
    server.on_get("/data/version_manifest.json", test_support::Reply::json(manifest));
  }
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

AppServices services_for(const InstanceServer& s, const TempDir& dir) {
  return test_support::app_services(s.server.url("/data/version_manifest.json"), dir / "temp");
}

// The configuration of a first start on `dir` with the server's "Vanilla 1.20.1" selected.
Config vanilla_selected(const TempDir& dir, launcher::lang::Lang lang = launcher::lang::Lang::English) {
  Config config;
  config.data_directory = dir / "data";
  config.selected_instance_name = "Vanilla 1.20.1";
  config.lang = lang;
  return config;
}

// Stores the offline accounts `names` and, unless `selected` is empty, makes
// that one the choice of "Vanilla 1.20.1".
bool store_offline_accounts(Config& config, const std::vector<std::string>& names, const std::string& selected) {
  auto storage = launcher::auth::AuthStorage::load(config);
  for (const auto& name : names) {
    storage.insert("offline", launcher::auth::AuthData(name, std::nullopt, {"uuid-" + name, name}));
  }
  if (!selected.empty()) config.auth_profiles["Vanilla 1.20.1"] = {.auth_backend_id = "offline", .username = selected};
  return static_cast<bool>(storage.try_save(config.get_launcher_dir()));
}

// The account row's "-": on the line of the account name drawn top-most.
std::optional<test_support::DrawnText> remove_account_button(const test_support::DrawnTexts& drawn,
                                                             const std::string& account) {
  auto name = drawn.find(account);
  if (name.empty()) return std::nullopt;
  const auto top = *std::min_element(name.begin(), name.end(), [](const auto& a, const auto& b) { return a.min.y < b.min.y; });
  for (const auto& m : drawn.find("-")) {
    if (std::abs(m.center().y - top.center().y) < 4) return m;
  }
  return std::nullopt;
}

#define SKIP_WITHOUT_DISPLAY() \
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display"

TEST(MainWindowOnDisplay, ScreenshotsInEnglishAndRussianWithAnInstanceSelected) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    test_support::AppScriptRun run;
    std::string java_line;  // the launch panel's status line as the shot shows it
    ImVec4 window_fill{};
    auto result = test_support::run_app_script(
        run, [&](WindowContext context) { return LauncherApp::create(context, config, false, services_for(s, dir)); },
        {{lang == launcher::lang::Lang::English ? "main_window_en.png" : "main_window_ru.png", nullptr,
          [&](LauncherApp& a) {
            auto metadata = a.metadata_state.get_version_metadata(a.config);
            if (!metadata) return false;
            java_line = java_status_line(java_target_of(*metadata).java_version, a.java_state.status,
                                         a.java_state.download_java_task.has_value())
                            .message.to_string(lang);
            window_fill = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            return a.manifest_state.status == FetchStatus::Fetched && a.metadata_state.status == MetadataStatus::Ready &&
                   !a.java_state.check_java_task && a.java_state.status != JavaStatus::Checking;
          }}});
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(run.done) << "the instance list and metadata never became ready";
    ASSERT_EQ(run.shots.size(), 1u);
    const auto& shot = run.shots[0];
    EXPECT_EQ(shot.width, 670);
    EXPECT_EQ(shot.height, 450);
    EXPECT_TRUE(test_support::is_not_blank(shot));

    // The launch panel is centred in the central panel, which stands in the
    // middle of the window (equal margins left and right).
    const auto found = run.drawn[0].find(java_line);
    ASSERT_EQ(found.size(), 1u) << java_line << " in " << run.drawn[0].describe();
    EXPECT_NEAR(found[0].center().x, shot.width / 2.0f, 1.5f) << java_line;

    // Outside the central panel the window fill shows, also in the corners.
    for (auto [x, y] : {std::pair{4, 4}, std::pair{60, 200}, std::pair{665, 60}}) {
      const std::uint8_t* px = &shot.rgba[(static_cast<std::size_t>(y) * shot.width + x) * 4];
      EXPECT_NEAR(px[0], window_fill.x * 255, 1.5) << x << "," << y;
      EXPECT_NEAR(px[1], window_fill.y * 255, 1.5) << x << "," << y;
      EXPECT_NEAR(px[2], window_fill.z * 255, 1.5) << x << "," << y;
    }
  }
}

// The windows that open over the main window, and the instance selector open
// on names that hold "##" and "###" and a long one, shown whole.
TEST(MainWindowOnDisplay, ScreenshotsOfTheSettingsWindowsTheSelectorAndTheDeleteWindow) {
  SKIP_WITHOUT_DISPLAY();
  InstanceServer s;
  TempDir dir;
  Config config = vanilla_selected(dir);
  const std::vector<std::string> names{"Pack ##beta", "Pack ###delta", "Pack ##gamma",
                                       "A modpack with a rather long name, 1.20.1 (many mods)"};
  auto ready = [](LauncherApp& a) {
    return a.manifest_state.status == FetchStatus::Fetched && a.metadata_state.status == MetadataStatus::Ready;
  };
  // Opens a combo box of a window as a click on it would.
  auto open_combo = [](const char* window_name, const char* combo_id) {
    return [window_name, combo_id] {
      ImGuiWindow* window = ImGui::FindWindowByName(window_name);
      if (window) ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, window->GetID(combo_id)));
    };
  };
  test_support::AppScriptRun run;
  auto result = test_support::run_app_script(
      run, [&](WindowContext context) { return LauncherApp::create(context, config, false, services_for(s, dir)); },
      {{"", nullptr, ready},
       {"settings_windows.png",
        [](LauncherApp& a) {
          a.settings.settings_open = true;
          auto metadata = a.metadata_state.get_version_metadata(a.config);
          if (metadata) a.settings.open_instance_settings(a.config, {metadata->name, metadata->get_java_version()});
        },
        [&](LauncherApp& a) { return ready(a) && a.settings.settings_open && a.settings.instance_settings_open; }},
       {"selector_open.png",
        [&](LauncherApp& a) {
          a.settings.settings_open = false;
          a.settings.instance_settings_open = false;
          for (const auto& name : names) {
            shared::version::version_manifest::VersionInfo info;
            info.id = name;
            a.runtime->block_on(a.instance_storage.add_instance(info, a.config, a.runtime->blocking_executor()));
          }
        },
        [&](LauncherApp& a) { return ready(a) && ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId); },
        open_combo("##central_panel", "##instance_selector")},
       {"delete_window.png",
        [](LauncherApp& a) {
          ImGui::ClosePopupsOverWindow(nullptr, false);
          a.new_instance_state.delete_window_open = true;
          a.new_instance_state.instance_to_delete = "Pack ##gamma";
        },
        [&](LauncherApp& a) { return ready(a) && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId); }}});
  ASSERT_TRUE(result) << result.error().detailed();
  ASSERT_TRUE(run.done) << "the windows never showed";
  ASSERT_EQ(run.drawn.size(), 3u);
  EXPECT_FALSE(run.drawn[0].find("Instance settings").empty()) << run.drawn[0].describe();
  EXPECT_FALSE(run.drawn[0].find("Hide launcher after launch").empty()) << run.drawn[0].describe();
  for (const auto& name : names) {
    EXPECT_FALSE(run.drawn[1].find(name).empty()) << name << " in " << run.drawn[1].describe();
  }
  EXPECT_FALSE(run.drawn[2].find("Pack ##gamma").empty()) << run.drawn[2].describe();
  EXPECT_FALSE(run.drawn[2].find("Delete instance").empty()) << run.drawn[2].describe();
}

// A delete that failed: the delete window shows the whole error, a long
// path and the system's reason, wrapped to the main window's width, in both
// languages.
TEST(MainWindowOnDisplay, TheDeleteWindowShowsAWholeErrorInsideTheWindow) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    const std::string path = (dir / "a folder with a rather long name for the data of the launcher" /
                              "and one more below it/data/instances/Vanilla 1.20.1").string();
    const std::string error = path + ": Device or resource busy (os error 16)";
    test_support::AppScriptRun run;
    auto result = test_support::run_app_script(
        run, [&](WindowContext context) { return LauncherApp::create(context, config, false, services_for(s, dir)); },
        {{lang == launcher::lang::Lang::English ? "delete_error_en.png" : "delete_error_ru.png",
          [&](LauncherApp& a) {
            a.new_instance_state.delete_window_open = true;
            a.new_instance_state.instance_to_delete = "Vanilla 1.20.1";
            a.new_instance_state.delete_error = error;
          },
          [&](LauncherApp& a) { return a.manifest_state.status == FetchStatus::Fetched && !a.metadata_state.task; }}});
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(run.done) << "the window never settled";
    ASSERT_EQ(run.drawn.size(), 1u);
    const auto& drawn = run.drawn[0];
    // The system's reason, at the end of the chain (its words may fall on two lines).
    EXPECT_FALSE(drawn.find("busy").empty()) << drawn.describe();
    EXPECT_FALSE(drawn.find("16)").empty()) << drawn.describe();
    // Each line ends inside the main window (where the grown window stands
    // is the window placement's concern).
    for (const auto& text : drawn.texts()) {
      EXPECT_TRUE(text.min.x >= 0 && text.max.x <= 670)
          << "\"" << text.text << "\" leaves the window: x " << text.min.x << " to " << text.max.x;
    }
  }
}

// The main window with a copy of what the driving thread asks about, taken
// after each frame.
class ObservedApp final : public launcher::gui::FrameHandler {
 public:
  explicit ObservedApp(std::unique_ptr<LauncherApp> app) : app(std::move(app)) {}
  void frame() override {
    app->frame();
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
      ++releases;
      // A frame whose click saved slowly (a busy disk's fsync).
      if (const int ms = hold_release_frame_ms.exchange(0); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
  }
  ImVec4 clear_color() const override { return app->clear_color(); }
  void rendered() override {
    // Everything started at creation has ended: nothing wakes the window by itself.
    settled = app->manifest_state.status == FetchStatus::Fetched && !app->manifest_state.task &&
              app->metadata_state.status == MetadataStatus::Ready && !app->metadata_state.task &&
              !app->java_state.check_java_task;
    accounts = static_cast<int>(app->auth_state.auth_storage.get_all_entries().size());
    if (app->config.hide_launcher_after_launch != hide_after_launch) {
      hide_after_launch = app->config.hide_launcher_after_launch;
      ++hide_toggles;
    }
    if (app->new_instance_state.create_task || app->new_instance_state.create_status != CreateStatus::NoError) {
      creation_started = true;
    }
    std::lock_guard lock(mutex);
    // Every window open, with its place (the main window's two panels included).
    shown_windows.clear();
    for (const ImGuiWindow* window : GImGui->Windows) {
      if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_ChildWindow)) continue;
      const float bar = window->TitleBarHeight();
      const float font = bar - 2 * GImGui->Style.FramePadding.y;
      shown_windows[window->Name] = {
          window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y),
          (window->Flags & ImGuiWindowFlags_NoTitleBar) == 0,
          ImVec2(window->Pos.x + window->Size.x - GImGui->Style.FramePadding.x - font / 2, window->Pos.y + bar / 2)};
    }
    new_instance_name = app->new_instance_state.instance_name;
    nickname = app->auth_state.offline_nickname;
    // Every login starts with a fresh message provider.
    if (const void* provider = app->auth_state.auth_message_provider.get(); provider != login_provider) {
      login_provider = provider;
      ++logins;
    }
    if (app->new_instance_state.new_instance_window_open && !new_instance_open) ++new_instance_opens;
    new_instance_open = app->new_instance_state.new_instance_window_open;
    ImGuiWindow* central = ImGui::FindWindowByName("##central_panel");
    focused_new_instance_button = central && GImGui->NavWindow == central && !GImGui->NavDisableHighlight &&
                                  GImGui->NavId == central->GetID("+##new_instance_button");
    focused_window = GImGui->NavWindow ? GImGui->NavWindow->Name : "";
    focused_id = GImGui->NavId;
  }
  std::pair<std::string, ImGuiID> focus() {
    std::lock_guard lock(mutex);
    return {focused_window, focused_id};
  }
  std::string focused_window;
  ImGuiID focused_id = 0;
  std::string typed() {
    std::lock_guard lock(mutex);
    return new_instance_name;
  }
  std::unique_ptr<LauncherApp> app;
  std::atomic<bool> settled{false};
  std::atomic<bool> focused_new_instance_button{false};
  std::atomic<int> releases{0};
  // When set, the next frame in which a click acts lasts this much longer.
  std::atomic<int> hold_release_frame_ms{0};
  std::atomic<int> accounts{-1};
  bool hide_after_launch = true;  // the configuration's default
  std::atomic<int> hide_toggles{0};
  std::atomic<bool> creation_started{false};
  struct Shown {
    ImVec2 min, max;
    bool titled = false;
    ImVec2 close;  // the middle of its close button
  };
  std::map<std::string, Shown> shown_windows;
  std::map<std::string, Shown> windows() {
    std::lock_guard lock(mutex);
    return shown_windows;
  }
  // The window whose name ends with `id` ("###settings_window"), if shown.
  std::optional<Shown> window(const std::string& id) {
    for (const auto& [name, shown] : windows()) {
      if (name.ends_with(id)) return shown;
    }
    return std::nullopt;
  }
  // The middle of a shown window's close button (drawn as lines, not text).
  std::optional<ImVec2> close_button(const std::string& id) {
    auto w = window(id);
    if (!w || !w->titled) return std::nullopt;
    return w->close;
  }
  std::string typed_nickname() {
    std::lock_guard lock(mutex);
    return nickname;
  }
  std::mutex mutex;
  std::string new_instance_name;
  std::string nickname;
  const void* login_provider = nullptr;
  std::atomic<int> logins{-1};  // the first frame counts the provider made at creation
  bool new_instance_open = false;
  std::atomic<int> new_instance_opens{0};
};

std::string window_title() { return "Brelvix main window " + std::to_string(::getpid()); }

// Opens the real main window on `config` against the instance server `s`,
// and hands `drive` the window once everything started at creation has
// ended and nothing is drawn.
shared::Result<void> run_main_window(InstanceServer& s, const TempDir& dir, Config& config,
                                     const std::function<void(test_support::LiveDriver&, ObservedApp&)>& drive) {
  ObservedApp* observed = nullptr;
  return test_support::run_live_window(
      window_title(),
      [&](WindowContext context) -> shared::Result<std::unique_ptr<launcher::gui::FrameHandler>> {
        auto app = LauncherApp::create(context, config, false, services_for(s, dir));
        if (!app) return shared::fail(app.error());
        auto made = std::make_unique<ObservedApp>(std::move(*app));
        observed = made.get();
        return std::unique_ptr<launcher::gui::FrameHandler>(std::move(made));
      },
      [&](test_support::LiveDriver& d) {
        ASSERT_TRUE(d.wait_for([&] { return observed->settled.load(); })) << "start-up work never ended";
        ASSERT_TRUE(d.quiet());
        drive(d, *observed);
      });
}

// Closing the window right after deleting an instance of 50,000 files (a
// world's region files) does not wait for the removal: it stops after the
// file at hand and leaves the rest where deleted instances go, and the next
// start of the launcher removes that rest once its window is up.
TEST(MainWindowOnDisplay, ClosingTheWindowAfterABigDeleteLeavesTheRestToTheNextStart) {
  SKIP_WITHOUT_DISPLAY();
  InstanceServer s;
  TempDir dir;
  Config config;
  config.data_directory = test_support::data_dir_for_home(dir.path());
  config.selected_instance_name = "Vanilla 1.20.1";
  shared::version::version_manifest::VersionInfo pack;
  pack.id = "pack-1";
  pack.name = "Pack";
  test_support::write_file(config.data_directory / "local_instances.json",
                           launcher::version::serialize_instances({{pack, launcher::version::InstanceStatus::UpToDate}}));
  constexpr int kFiles = 50000;
  const fs::path world = config.data_directory / "instances/Pack/saves/world/region";
  for (int i = 0; i < kFiles; ++i) test_support::write_file(world / std::to_string(i / 1000) / (std::to_string(i) + ".mca"), "r");

  std::chrono::steady_clock::time_point closing;
  auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
    const std::string body = launcher::lang::LangMessage::SelectInstanceToDelete{}.to_string(config.lang);
    d.context().post([&] {
      observed.app->new_instance_state.delete_window_open = true;
      observed.app->new_instance_state.instance_to_delete = "Pack";
      observed.app->new_instance_state.delete_confirmed = true;
    });
    ASSERT_TRUE(d.wait_for([&] { return !d.last().find(body).empty(); })) << d.last().describe();
    ASSERT_TRUE(d.quiet());
    // The button, below the window's title.
    auto deletes = d.last().find(launcher::lang::LangMessage::Delete{}.to_string(config.lang));
    ASSERT_FALSE(deletes.empty()) << d.last().describe();
    const auto button = *std::max_element(deletes.begin(), deletes.end(),
                                          [](const auto& a, const auto& b) { return a.min.y < b.min.y; });
    ASSERT_TRUE(d.click_at(button.center()));
    // Deleted: the window closes; the main window is closed at once.
    ASSERT_TRUE(d.wait_for([&] { return d.last().find(body).empty(); })) << d.last().describe();
    closing = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(result) << result.error().detailed();
  const auto closed_in = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);
  RecordProperty("closed_in_ms", static_cast<int>(closed_in.count()));
  std::cout << "The window closed " << closed_in.count() << " ms after the delete\n";

  // What the closed window left: the moved folder, not yet empty.
  auto deleted = launcher::version::deleted_instances_dir(config.data_directory);
  ASSERT_TRUE(deleted) << deleted.error().detailed();
  const fs::path moved = *deleted / "Pack_0";
  EXPECT_FALSE(fs::exists(config.data_directory / "instances/Pack"));
  ASSERT_TRUE(fs::exists(moved)) << "the window waited for the whole removal before it closed";
  std::size_t left = 0;
  for (auto it = fs::recursive_directory_iterator(moved); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++left;
  }
  EXPECT_GT(left, 0u);
  std::cout << left << " of " << kFiles << " files left for the next start\n";

  // The next start removes them, after its first frame.
  test_support::LauncherProcess next(dir.path(), {}, {{"SPDLOG_LEVEL", "info,launcher::gui::window=debug"}});
  const std::string removed = "Removed what an earlier run left: " + moved.string();
  ASSERT_TRUE(next.wait_for_stderr(removed, std::chrono::seconds(120))) << "no removal logged";
  next.send_signal(SIGINT);
  auto run = next.wait();
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  const auto first_frame = run.stderr_text.find("First frame of \"Brelvix Launcher\" drawn");
  ASSERT_NE(first_frame, std::string::npos) << run.stderr_text;
  EXPECT_LT(first_frame, run.stderr_text.find(removed)) << run.stderr_text;
  EXPECT_FALSE(fs::exists(moved));
}

// A quick click (press and release arriving together, as touchpad taps and
// clicks on a busy window give them) on each control of the instance row shows what it opens
// within that click: nothing else asks the window to draw meanwhile.
TEST(MainWindowOnDisplay, AQuickClickOnTheInstanceRowShowsWhatItOpensAtOnce) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    const char* suffix = lang == launcher::lang::Lang::English ? "en" : "ru";
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      using launcher::lang::LangMessage;
      struct Control {
        std::string name;    // for the screenshot
        std::string target;  // the text clicked (the top-most place it is drawn)
        std::string shown;   // what the click opens
      };
      const Control controls[] = {
          {"selector", "Vanilla 1.20.1", "Forge Pack"},
          {"new_instance", "+", LangMessage::NewInstance{}.to_string(lang)},
          {"delete", "-", LangMessage::DeleteInstance{}.to_string(lang)},
          {"instance_settings", "\xE2\x9A\x99", LangMessage::InstanceSettings{}.to_string(lang)},
      };
      for (const auto& control : controls) {
        SCOPED_TRACE(control.name);
        auto target = d.top(control.target);
        ASSERT_TRUE(target) << control.target << " in " << d.last().describe();
        ASSERT_TRUE(d.tap_at(target->center()));
        EXPECT_TRUE(d.wait_for([&] { return !d.last().find(control.shown).empty(); }, std::chrono::seconds(10)))
            << control.shown << " never drawn; the last frame: " << d.last().describe();
        ASSERT_TRUE(d.quiet());
        test_support::write_screenshot(d.last_image(), "quick_click_" + control.name + "_" + suffix + ".png");
        // Closed again, for the next control.
        d.context().post([&] {
          observed.app->new_instance_state.new_instance_window_open = false;
          observed.app->new_instance_state.delete_window_open = false;
          observed.app->settings.instance_settings_open = false;
        });
        if (control.name == "selector") {
          ASSERT_TRUE(d.keys("Escape"));
        }
        ASSERT_TRUE(d.wait_for([&] { return d.last().find(control.shown).empty(); }));
        ASSERT_TRUE(d.quiet());
      }
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// Two clicks 80 ms apart on the account row's "-" remove the selected
// account only, not also the one the row selects in its place (the instance
// takes offline accounts only, so the row picks the first one at once).
TEST(MainWindowOnDisplay, ADoubleClickOnRemoveAccountRemovesOneAccount) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    const char* suffix = lang == launcher::lang::Lang::English ? "en" : "ru";
    InstanceServer s(R"({"auth_backend":{"type":"offline"}})");
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    ASSERT_TRUE(store_offline_accounts(config, {"Alex", "Steve", "Tom", "Zoe"}, "Steve"));
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      ASSERT_EQ(observed.accounts, 4);
      const auto remove = remove_account_button(d.last(), "Steve");
      ASSERT_TRUE(remove) << d.last().describe();
      const int releases_before = observed.releases;
      ASSERT_TRUE(d.double_click_at(remove->center()));
      ASSERT_TRUE(d.wait_for([&] { return observed.releases >= releases_before + 2; }));
      ASSERT_TRUE(d.quiet());
      EXPECT_EQ(observed.accounts, 3) << "a double-click removed more than one account";
      EXPECT_TRUE(d.last().find("Steve").empty()) << d.last().describe();
      test_support::write_screenshot(d.last_image(), std::string("account_row_after_double_click_") + suffix + ".png");
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// One click on the account row's "-" with the pointer left still: what it
// changed (the next account selected and checked, which enables the launch
// button) is drawn without any further input.
TEST(MainWindowOnDisplay, AClickOnRemoveAccountShowsTheNextAccountCheckedWithThePointerStill) {
  SKIP_WITHOUT_DISPLAY();
  using launcher::lang::LangMessage;
  InstanceServer s(R"({"auth_backend":{"type":"offline"}})");
  TempDir dir;
  Config config = vanilla_selected(dir);
  ASSERT_TRUE(store_offline_accounts(config, {"Alex", "Steve"}, "Steve"));
  auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
    const std::string launch = LangMessage::DownloadAndLaunch{}.to_string(launcher::lang::Lang::English);
    auto shown = [&](const std::string& account) {
      const auto drawn = d.last();
      const auto& texts = drawn.texts();
      const bool checked =
          std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.text == account; });
      const auto button = drawn.find(launch);
      return checked && button.size() == 1 && button[0].alpha == 1.0f;
    };
    ASSERT_TRUE(d.wait_for([&] { return shown("Steve"); })) << d.last().describe();
    const auto remove = remove_account_button(d.last(), "Steve");
    ASSERT_TRUE(remove) << d.last().describe();
    ASSERT_TRUE(d.click_at(remove->center()));
    ASSERT_TRUE(d.wait_for([&] { return observed.accounts == 1; }));
    EXPECT_TRUE(d.wait_for([&] { return shown("Alex"); }, std::chrono::seconds(10)))
        << "not drawn checked with the launch button enabled: " << d.last().describe();
  });
  ASSERT_TRUE(result) << result.error().detailed();
}

// Two clicks 1.5 s apart at the same spot are two clicks, whether the
// pointer stays still between them or moves by a pixel all the while (every
// movement draws a frame): the Settings checkbox toggles twice, and the
// account row's "-" removes the selected account, then the one it selects
// in its place.
TEST(MainWindowOnDisplay, TwoClicksASecondAndAHalfApartBothAct) {
  SKIP_WITHOUT_DISPLAY();
  for (const bool jiggle : {false, true}) {
    SCOPED_TRACE(jiggle ? "pointer moving" : "pointer still");
    InstanceServer s(R"({"auth_backend":{"type":"offline"}})");
    TempDir dir;
    Config config = vanilla_selected(dir);
    ASSERT_TRUE(store_offline_accounts(config, {"Alex", "Steve", "Tom", "Zoe"}, "Steve"));
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      using launcher::lang::LangMessage;
      // The Settings checkbox.
      d.context().post([&] { observed.app->settings.settings_open = true; });
      const std::string hide = LangMessage::HideLauncherAfterLaunch{}.to_string(launcher::lang::Lang::English);
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find(hide).empty(); })) << d.last().describe();
      ASSERT_TRUE(d.quiet());
      const auto label = d.top(hide);
      ASSERT_TRUE(label);
      const ImVec2 box(label->min.x - ImGui::GetStyle().ItemInnerSpacing.x - ImGui::GetFrameHeight() / 2,
                       label->center().y);
      int releases_before = observed.releases;
      const int toggles_before = observed.hide_toggles;
      ASSERT_TRUE(d.click_twice_at(box, std::chrono::milliseconds(1500), jiggle));
      ASSERT_TRUE(d.wait_for([&] { return observed.releases >= releases_before + 2; }));
      ASSERT_TRUE(d.quiet());
      const char* mode = jiggle ? " (pointer moving)" : " (pointer still)";
      EXPECT_EQ(observed.hide_toggles - toggles_before, 2) << "the checkbox did not toggle twice" << mode;
      d.context().post([&] { observed.app->settings.settings_open = false; });
      ASSERT_TRUE(d.wait_for([&] { return d.last().find(hide).empty(); }));
      ASSERT_TRUE(d.quiet());

      // The account row's "-", on the line of the selected account's name.
      ASSERT_EQ(observed.accounts, 4);
      const auto remove = remove_account_button(d.last(), "Steve");
      ASSERT_TRUE(remove) << d.last().describe();
      releases_before = observed.releases;
      ASSERT_TRUE(d.click_twice_at(remove->center(), std::chrono::milliseconds(1500), jiggle));
      ASSERT_TRUE(d.wait_for([&] { return observed.releases >= releases_before + 2; }));
      ASSERT_TRUE(d.quiet());
      EXPECT_EQ(observed.accounts, 2) << "the second click removed nothing" << mode;
      EXPECT_TRUE(d.last().find("Steve").empty()) << d.last().describe();
      EXPECT_TRUE(d.last().find("Alex").empty()) << d.last().describe();
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// The frame in which a click acts may be slow (it saves config.json or the
// account store, whose fsync a busy disk or a USB stick holds): the second
// press of a double-click then waits in the window system's queue while that
// frame is drawn. A table {Settings checkbox, account row's "-"} x {first
// click's frame held 600 ms, held 1.6 s (past the second of two clicks 1.5 s
// apart), not held}: a double-click (80 ms) acts once in every row, and two
// clicks 1.5 s apart act twice.
TEST(MainWindowOnDisplay, ASlowFrameNeitherSplitsADoubleClickNorJoinsTwoClicks) {
  SKIP_WITHOUT_DISPLAY();
  using namespace std::chrono_literals;
  using launcher::lang::LangMessage;
  for (const int hold_ms : {600, 1600, 0}) {
    SCOPED_TRACE("the first click's frame held " + std::to_string(hold_ms) + " ms");
    InstanceServer s(R"({"auth_backend":{"type":"offline"}})");
    TempDir dir;
    Config config = vanilla_selected(dir);
    ASSERT_TRUE(store_offline_accounts(config, {"Alex", "Bob", "Steve", "Tom", "Zoe"}, "Steve"));
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      // Two presses `gap` apart at `at`, the frame of the first one's click held.
      auto click_twice = [&](ImVec2 at, std::chrono::milliseconds gap) {
        const int releases_before = observed.releases;
        observed.hold_release_frame_ms = hold_ms;
        ASSERT_TRUE(d.click_twice_at(at, gap, false));
        ASSERT_TRUE(d.wait_for([&] { return observed.releases >= releases_before + 2; }));
        ASSERT_TRUE(d.quiet());
        observed.hold_release_frame_ms = 0;
      };

      // The Settings checkbox.
      d.context().post([&] { observed.app->settings.settings_open = true; });
      const std::string hide = LangMessage::HideLauncherAfterLaunch{}.to_string(launcher::lang::Lang::English);
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find(hide).empty(); })) << d.last().describe();
      ASSERT_TRUE(d.quiet());
      const auto label = d.top(hide);
      ASSERT_TRUE(label);
      const ImVec2 box(label->min.x - ImGui::GetStyle().ItemInnerSpacing.x - ImGui::GetFrameHeight() / 2,
                       label->center().y);
      struct Row {
        std::chrono::milliseconds gap;
        int acts;
      };
      for (const Row& row : {Row{80ms, 1}, Row{1500ms, 2}}) {
        SCOPED_TRACE("checkbox, presses " + std::to_string(row.gap.count()) + " ms apart, first frame held " +
                     std::to_string(hold_ms) + " ms");
        const int toggles_before = observed.hide_toggles;
        click_twice(box, row.gap);
        EXPECT_EQ(observed.hide_toggles - toggles_before, row.acts) << "toggles";
      }
      d.context().post([&] { observed.app->settings.settings_open = false; });
      ASSERT_TRUE(d.wait_for([&] { return d.last().find(hide).empty(); }));
      ASSERT_TRUE(d.quiet());

      // The account row's "-" (below the instance row's): the row selects the
      // first account left in the place of the one removed.
      auto account_remove = [&]() -> std::optional<test_support::DrawnText> {
        auto found = d.last().find("-");
        std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.min.y < y.min.y; });
        if (found.size() < 2) return std::nullopt;
        return found[1];
      };
      struct RemoveRow {
        std::chrono::milliseconds gap;
        int removed;
      };
      for (const RemoveRow& row : {RemoveRow{80ms, 1}, RemoveRow{1500ms, 2}}) {
        SCOPED_TRACE("account \"-\", presses " + std::to_string(row.gap.count()) + " ms apart, first frame held " +
                     std::to_string(hold_ms) + " ms");
        ASSERT_TRUE(d.quiet());
        const auto remove = account_remove();
        ASSERT_TRUE(remove) << d.last().describe();
        const int accounts_before = observed.accounts;
        click_twice(remove->center(), row.gap);
        EXPECT_EQ(accounts_before - observed.accounts, row.removed) << "accounts removed";
      }
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// A double-click (80 ms) on a button that opens a window with a text field
// does what one click does, and the field keeps what is typed next: the
// second click neither presses the button again nor takes the keyboard from
// the field.
TEST(MainWindowOnDisplay, ADoubleClickThatOpensAFieldActsOnceAndTheFieldTakesTyping) {
  SKIP_WITHOUT_DISPLAY();
  using launcher::lang::LangMessage;
  const auto en = launcher::lang::Lang::English;
  struct Case {
    std::string name;
    std::string extra;  // the instance's extra metadata (its account back-end)
    std::vector<std::string> accounts;
    std::function<void(LauncherApp&)> setup;
    std::function<std::optional<test_support::DrawnText>(const test_support::DrawnTexts&)> button;
    bool new_instance;  // the field is the new-instance window's name, else the nickname
  };
  auto nth = [](std::string text, std::size_t n) {
    return [text, n](const test_support::DrawnTexts& drawn) -> std::optional<test_support::DrawnText> {
      auto found = drawn.find(text);
      std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.min.y < b.min.y; });
      if (found.size() <= n) return std::nullopt;
      return found[n];
    };
  };
  const std::string offline = R"({"auth_backend":{"type":"offline"}})";
  const Case cases[] = {
      {"account_row_plus", offline, {"Steve"}, [](LauncherApp&) {}, nth("+", 1), false},
      {"instance_row_plus", "", {}, [](LauncherApp&) {}, nth("+", 0), true},
      {"add_offline_account", offline, {}, [](LauncherApp&) {}, nth(LangMessage::AddOfflineAccount{}.to_string(en), 0),
       false},
      {"add_and_authenticate", "", {},
       [](LauncherApp& a) {
         a.auth_state.add_account_open = true;
         a.auth_state.add_account_type = AuthState::kTypeOffline;
       },
       nth(LangMessage::AddAndAuthenticate{}.to_string(en), 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceServer s(c.extra);
    TempDir dir;
    Config config = vanilla_selected(dir, en);
    ASSERT_TRUE(store_offline_accounts(config, c.accounts, c.accounts.empty() ? "" : c.accounts[0]));
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      d.context().post([&] { c.setup(*observed.app); });
      ASSERT_TRUE(d.wait_for([&] { return c.button(d.last()).has_value(); })) << d.last().describe();
      ASSERT_TRUE(d.quiet());
      const auto button = c.button(d.last());
      ASSERT_TRUE(button);
      const int logins_before = observed.logins;
      ASSERT_TRUE(d.double_click_at(button->center()));
      // Both clicks have been read once the window they open is drawn and
      // the window has settled (on a busy machine the two may be read together).
      const std::string opened = c.new_instance ? LangMessage::NewInstance{}.to_string(en)
                                                : LangMessage::EnterNickname{}.to_string(en);
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find(opened).empty(); })) << d.last().describe();
      ASSERT_TRUE(d.quiet());
      ASSERT_TRUE(d.type("Herobrine"));
      if (c.new_instance) {
        EXPECT_TRUE(d.wait_for([&] { return observed.typed() == "Herobrine"; }, std::chrono::seconds(10)))
            << "the name field holds \"" << observed.typed() << "\"";
        EXPECT_EQ(observed.new_instance_opens, 1);
      } else {
        EXPECT_TRUE(d.wait_for([&] { return observed.typed_nickname() == "Herobrine"; }, std::chrono::seconds(10)))
            << "the nickname field holds \"" << observed.typed_nickname() << "\"";
        EXPECT_EQ(observed.logins - logins_before, 1) << "logins started";
      }
      ASSERT_TRUE(d.quiet());
      test_support::write_screenshot(d.last_image(), "typed_after_double_click_" + c.name + ".png");
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// The delete window, shown a while, grows when a deletion fails and its
// reason is added below its button: it moves so that all of it, the reason
// included, stays inside the main window.
TEST(MainWindowOnDisplay, TheDeleteWindowsErrorStaysInsideTheMainWindow) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    const char* suffix = lang == launcher::lang::Lang::English ? "en" : "ru";
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      const std::string id = "###delete_instance_window";
      d.context().post([&] { observed.app->new_instance_state.delete_window_open = true; });
      ASSERT_TRUE(d.wait_for([&] { return observed.window(id).has_value(); }));
      ASSERT_TRUE(d.quiet());
      // Shown a while (a player's pointer draws frames over it).
      const int shown_at = d.frames();
      ASSERT_TRUE(d.wait_for([&] {
        d.context().request_repaint();
        return d.frames() >= shown_at + 10;
      }));
      ASSERT_TRUE(d.quiet());
      const auto before = observed.window(id);
      ASSERT_TRUE(before);
      d.context().post([&] {
        observed.app->new_instance_state.delete_error =
            "Failed to move " + (dir / "data/instances/Vanilla 1.20.1").string() +
            " out of the instances folder: Device or resource busy";
      });
      auto height = [](const ObservedApp::Shown& w) { return w.max.y - w.min.y; };
      ASSERT_TRUE(d.wait_for([&] {
        auto now = observed.window(id);
        return now && height(*now) > height(*before);
      })) << "the error did not grow the window";
      ASSERT_TRUE(d.quiet());
      test_support::write_screenshot(d.last_image(), std::string("delete_window_error_") + suffix + ".png");
      const auto after = observed.window(id);
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->min.x >= 0 && after->min.y >= 0 && after->max.x <= 670 && after->max.y <= 450)
          << "(" << after->min.x << "," << after->min.y << ")-(" << after->max.x << "," << after->max.y << ")";
      const auto busy = d.last().find("busy");
      ASSERT_EQ(busy.size(), 1u) << "the reason is not drawn: " << d.last().describe();
      EXPECT_TRUE(busy[0].min.x >= 0 && busy[0].min.y >= 0 && busy[0].max.x <= 670 && busy[0].max.y <= 450)
          << "the reason is drawn at (" << busy[0].min.x << "," << busy[0].min.y << ")-(" << busy[0].max.x << ","
          << busy[0].max.y << ")";
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// A quick tap on the close button of the Settings window and of the
// new-instance window takes the window off the screen within that tap,
// with the pointer left where it was.
TEST(MainWindowOnDisplay, AQuickTapOnAWindowsCloseButtonTakesItOffTheScreenAtOnce) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    const char* suffix = lang == launcher::lang::Lang::English ? "en" : "ru";
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      using launcher::lang::LangMessage;
      struct Window {
        std::string name;
        std::string id;
        std::string title;
        std::function<void(LauncherApp&)> open;
      };
      const Window windows[] = {
          {"settings", "###settings_window", LangMessage::Settings{}.to_string(lang),
           [](LauncherApp& a) { a.settings.settings_open = true; }},
          {"new_instance", "###new_instance_window", LangMessage::NewInstance{}.to_string(lang),
           [](LauncherApp& a) { a.new_instance_state.new_instance_window_open = true; }},
      };
      for (const auto& window : windows) {
        SCOPED_TRACE(window.name);
        d.context().post([&] { window.open(*observed.app); });
        ASSERT_TRUE(d.wait_for([&] { return observed.close_button(window.id).has_value(); }));
        ASSERT_TRUE(d.quiet());
        const auto close = observed.close_button(window.id);
        ASSERT_TRUE(close);
        ASSERT_FALSE(d.last().find(window.title).empty()) << d.last().describe();
        ASSERT_TRUE(d.tap_at(*close));
        EXPECT_TRUE(d.wait_for([&] { return d.last().find(window.title).empty(); }, std::chrono::seconds(10)))
            << "still drawn after the tap: " << d.last().describe();
        ASSERT_TRUE(d.quiet());
        test_support::write_screenshot(d.last_image(), "after_tap_on_close_" + window.name + "_" + suffix + ".png");
        // Closed in the state too (not only off the screen).
        d.context().post([&] {
          EXPECT_FALSE(observed.app->settings.settings_open);
          EXPECT_FALSE(observed.app->new_instance_state.new_instance_window_open);
        });
      }
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// Windows that can be open beside each other, opened one after another as
// a player would (the sync window or its progress, the sign-in or the
// nickname window: one of each pair), in both languages at the window's one
// size: none covers another one open, nor the row or bar whose controls it
// belongs to.
TEST(MainWindowOnDisplay, WindowsOpenTogetherCoverNeitherEachOtherNorTheirControls) {
  SKIP_WITHOUT_DISPLAY();
  using launcher::lang::LangMessage;
  using Shown = ObservedApp::Shown;
  enum class Controls { InstanceRow, AccountRow, LaunchPanel, BottomBar };
  struct Window {
    std::string name;
    std::string id;  // the end of its toolkit name
    Controls belongs_to;
    std::function<void(LauncherApp&)> open;
    // Once it is shown: what makes it grow, and the controls it must then keep clear too.
    std::function<void(LauncherApp&)> grow{};
    std::vector<Controls> keep_clear{};
    // Once it is shown: what makes it smaller (folded to its title bar);
    // and, once every window of the scene is open, what makes it grow again.
    std::function<void(LauncherApp&)> shrink{};
    std::function<void(LauncherApp&)> grow_last{};
  };
  const Window settings{"settings", "###settings_window", Controls::BottomBar,
                        [](LauncherApp& a) { a.settings.settings_open = true; }};
  const Window instance_settings{"instance_settings", "###instance_settings_window", Controls::InstanceRow,
                                 [](LauncherApp& a) {
                                   if (auto metadata = a.metadata_state.get_version_metadata(a.config)) {
                                     a.settings.open_instance_settings(a.config,
                                                                       {metadata->name, metadata->get_java_version()});
                                   }
                                 }};
  // With the Java path the Java check stored for the instance: a JDK deep in
  // the home folder.
  const Window instance_settings_long_path{
      "instance_settings_long_path", "###instance_settings_window", Controls::InstanceRow, [](LauncherApp& a) {
        if (auto metadata = a.metadata_state.get_version_metadata(a.config)) {
          a.config.java_paths[metadata->name] =
              "/home/minecraft-player/.local/share/java-runtimes/eclipse-temurin-17.0.9+9-jdk-linux-x64/"
              "jdk-17.0.9+9/bin/java";
          a.settings.open_instance_settings(a.config, {metadata->name, metadata->get_java_version()});
        }
      }};
  const Window new_instance{"new_instance", "###new_instance_window", Controls::InstanceRow,
                            [](LauncherApp& a) { a.new_instance_state.new_instance_window_open = true; }};
  // With its catalogs loaded, as tall and wide as a player sees it.
  const Window new_instance_loaded{"new_instance_loaded", "###new_instance_window", Controls::InstanceRow,
                                   [](LauncherApp& a) {
                                     auto& n = a.new_instance_state;
                                     test_support::load_one_game_version(n);
                                     n.instance_name = "My modpack";
                                     n.new_instance_window_open = true;
                                   }};
  const Window delete_instance{"delete", "###delete_instance_window", Controls::InstanceRow,
                               [](LauncherApp& a) { a.new_instance_state.delete_window_open = true; }};
  const Window sync_options{"sync", "#sync_window", Controls::BottomBar,
                            [](LauncherApp& a) { a.instance_sync_state.window_open = true; }};
  const Window sync_progress{"sync_progress", "#sync_progress", Controls::BottomBar, [](LauncherApp& a) {
                               a.instance_sync_state.sync_task = test_support::endless_task<SyncOutcome>(*a.runtime);
                             }};
  const Window java_download{"java", "#java_download", Controls::LaunchPanel, [](LauncherApp& a) {
                               a.java_state.download_java_task =
                                   test_support::endless_task<JavaDownloadResult>(*a.runtime);
                             }};
  const Window add_account{"add_account", "###add_account", Controls::AccountRow,
                           [](LauncherApp& a) { a.auth_state.add_account_open = true; }};
  const Window sign_in{"sign_in", "###auth_window", Controls::AccountRow, [](LauncherApp& a) {
                         a.runtime->block_on(a.auth_state.auth_message_provider->set_message(
                             LangMessage::AuthMessage("https://login.example/authorize?client_id=launcher")));
                       }};
  // An Ely.by sign-in's link (about 200 characters), drawn whole.
  const std::string elyby_link = launcher::auth::elyby::authorization_url(
      launcher::auth::elyby::ElyBySettings{.account_url = "https://account.ely.by"}, "brelvix-launcher", "http://127.0.0.1:45873/",
      "5f0c3a9e2b7d41c68e1a4f2d9b3c7e05");
  const Window sign_in_elyby{"sign_in_elyby", "###auth_window", Controls::AccountRow, [&](LauncherApp& a) {
                               a.runtime->block_on(a.auth_state.auth_message_provider->set_message(
                                   LangMessage::AuthMessage(elyby_link)));
                             }};
  // A Microsoft sign-in (a short link and a code) stands above the instance
  // row, whose buttons stay free for the windows opened beside it.
  const Window sign_in_microsoft{"sign_in_microsoft", "###auth_window", Controls::AccountRow,
                                 [](LauncherApp& a) {
                                   a.runtime->block_on(a.auth_state.auth_message_provider->set_message(
                                       LangMessage::DeviceAuthMessage("https://www.microsoft.com/link?otc=AB12CD34",
                                                                      "AB12CD34")));
                                 },
                                 {},
                                 {Controls::InstanceRow}};
  // Grown by the two fields of Ely.by once shown: placed again, keeping the
  // instance row clear as its place does.
  const Window add_account_elyby{"add_account_elyby", "###add_account", Controls::AccountRow,
                                 [](LauncherApp& a) { a.auth_state.add_account_open = true; },
                                 [](LauncherApp& a) { a.auth_state.add_account_type = AuthState::kTypeElyBy; },
                                 {Controls::InstanceRow}};
  // The same grown beside other windows: it may then stand over the
  // instance row, as the sign-in window does.
  const Window add_account_elyby_beside{"add_account_elyby", "###add_account", Controls::AccountRow,
                                        [](LauncherApp& a) { a.auth_state.add_account_open = true; },
                                        [](LauncherApp& a) { a.auth_state.add_account_type = AuthState::kTypeElyBy; }};
  // An Ely.by sign-in folded to its title bar by the player and unfolded again.
  const Window sign_in_elyby_unfolded{"sign_in_elyby_unfolded", "###auth_window", Controls::AccountRow,
                                      [&](LauncherApp& a) {
                                        a.runtime->block_on(a.auth_state.auth_message_provider->set_message(
                                            LangMessage::AuthMessage(elyby_link)));
                                      },
                                      {},
                                      {},
                                      [](LauncherApp&) { ImGui::SetWindowCollapsed("###auth_window", true); },
                                      [](LauncherApp&) { ImGui::SetWindowCollapsed("###auth_window", false); }};
  const Window nickname{"nickname", "###offline_nickname", Controls::AccountRow, [](LauncherApp& a) {
                          a.auth_state.add_account_type = AuthState::kTypeOffline;
                          a.auth_state.press_add_and_authenticate(a.config, *a.runtime, a.context);
                        }};
  // In the order they open. The sign-in window (its QR code) is too big for
  // any place the bottom bar's windows leave, so the others open after it.
  const std::vector<std::vector<Window>> scenes = {
      {new_instance, delete_instance, instance_settings, settings},
      {sync_options, nickname, add_account, new_instance},
      {sync_progress, java_download, nickname, delete_instance},
      {sign_in, instance_settings, sync_options, add_account},
      {sign_in, settings, java_download},
      {new_instance, instance_settings_long_path},
      {instance_settings_long_path, new_instance},
      {new_instance_loaded, instance_settings_long_path},
      {instance_settings_long_path, new_instance_loaded},
      {sign_in, new_instance},
      {sign_in, new_instance_loaded},
      {sign_in, delete_instance},
      {sign_in_elyby, new_instance},
      {sign_in_elyby, new_instance_loaded},
      {sign_in_elyby, delete_instance},
      {new_instance, sign_in_elyby},
      {new_instance_loaded, sign_in_elyby},
      {sign_in_microsoft, new_instance},
      {new_instance, sign_in_microsoft},
      {delete_instance, sign_in_microsoft},
      {add_account_elyby},
      {new_instance, add_account_elyby_beside},
      {new_instance_loaded, add_account_elyby_beside},
      {delete_instance, add_account_elyby_beside},
      {new_instance, sign_in_elyby_unfolded},
      {sign_in_elyby_unfolded, new_instance},
      {delete_instance, sign_in_elyby_unfolded},
  };
  auto overlap = [](const Shown& a, ImVec2 min, ImVec2 max) {
    return a.min.x < max.x && min.x < a.max.x && a.min.y < max.y && min.y < a.max.y;
  };
  auto describe = [](const std::map<std::string, Shown>& all) {
    std::string text;
    for (const auto& [name, w] : all) {
      text += name + " (" + std::to_string(static_cast<int>(w.min.x)) + "," + std::to_string(static_cast<int>(w.min.y)) +
              ")-(" + std::to_string(static_cast<int>(w.max.x)) + "," + std::to_string(static_cast<int>(w.max.y)) +
              ")\n";
    }
    return text;
  };
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    const char* suffix = lang == launcher::lang::Lang::English ? "en" : "ru";
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      // The rows as the main window shows them before any window opens.
      const auto panels = observed.windows();
      ASSERT_TRUE(panels.contains("##central_panel") && panels.contains("##bottom_panel")) << describe(panels);
      const Shown central = panels.at("##central_panel");
      const Shown bar = panels.at("##bottom_panel");
      auto minus = d.last().find("-");
      ASSERT_GE(minus.size(), 2u) << d.last().describe();
      std::sort(minus.begin(), minus.end(), [](const auto& a, const auto& b) { return a.min.y < b.min.y; });
      const float row_height = ImGui::GetFrameHeight();
      auto row_at = [&](const test_support::DrawnText& t) {
        const float middle = (t.min.y + t.max.y) / 2;
        return std::pair{ImVec2(central.min.x, middle - row_height / 2), ImVec2(central.max.x, middle + row_height / 2)};
      };
      const auto instance_row = row_at(minus[0]);
      const auto account_row = row_at(minus[1]);
      const auto launch_text = d.top(LangMessage::DownloadAndLaunch{}.to_string(lang));
      ASSERT_TRUE(launch_text) << d.last().describe();
      const std::pair launch_panel{ImVec2(central.min.x, launch_text->min.y - 20),
                                   ImVec2(central.max.x, launch_text->max.y + 20)};
      auto controls = [&](Controls c) {
        switch (c) {
          case Controls::InstanceRow: return instance_row;
          case Controls::AccountRow: return account_row;
          case Controls::LaunchPanel: return launch_panel;
          case Controls::BottomBar: break;
        }
        return std::pair{bar.min, bar.max};
      };
      const std::string java_title = LangMessage::DownloadingJava{}.to_string(lang);
      auto find = [&](const Window& w) -> std::optional<Shown> {
        for (const auto& [name, shown] : observed.windows()) {
          if (name.ends_with(w.id) || (w.name == "java" && name == java_title)) return shown;
        }
        return std::nullopt;
      };
      // `w`, shown, made to grow or shrink by `change`.
      auto resize = [&](const Window& w, const std::function<void(LauncherApp&)>& change, bool grows) {
        const Shown before = *find(w);
        d.context().post([&] { change(*observed.app); });
        ASSERT_TRUE(d.wait_for([&] {
          auto now = find(w);
          const float height = now ? now->max.y - now->min.y : 0, was = before.max.y - before.min.y;
          return now && (grows ? height > was : height < was);
        })) << w.name << (grows ? " did not grow: " : " did not shrink: ") << describe(observed.windows());
        ASSERT_TRUE(d.quiet());
      };
      for (const auto& scene : scenes) {
        std::string scene_name;
        for (const auto& w : scene) scene_name += (scene_name.empty() ? "" : "+") + w.name;
        SCOPED_TRACE(scene_name + " " + suffix);
        for (const auto& w : scene) {
          d.context().post([&] { w.open(*observed.app); });
          ASSERT_TRUE(d.wait_for([&] { return find(w).has_value(); })) << w.name << ": " << describe(observed.windows());
          ASSERT_TRUE(d.quiet());
          if (w.shrink) resize(w, w.shrink, false);
          if (w.grow) resize(w, w.grow, true);
          if (::testing::Test::HasFatalFailure()) return;
        }
        for (const auto& w : scene) {
          if (w.grow_last) resize(w, w.grow_last, true);
          if (::testing::Test::HasFatalFailure()) return;
        }
        const auto all = observed.windows();
        test_support::write_screenshot(d.last_image(), "windows_" + scene_name + "_" + suffix + ".png");
        for (std::size_t i = 0; i < scene.size(); ++i) {
          const Shown here = *find(scene[i]);
          const auto [min, max] = controls(scene[i].belongs_to);
          EXPECT_FALSE(overlap(here, min, max)) << scene[i].name << " covers its controls\n" << describe(all);
          for (Controls c : scene[i].keep_clear) {
            const auto [clear_min, clear_max] = controls(c);
            EXPECT_FALSE(overlap(here, clear_min, clear_max))
                << scene[i].name << " covers the controls its place keeps clear\n" << describe(all);
          }
          EXPECT_TRUE(here.min.x >= 0 && here.min.y >= 0 && here.max.x <= 670 && here.max.y <= 450)
              << scene[i].name << " leaves the window\n" << describe(all);
          for (std::size_t j = i + 1; j < scene.size(); ++j) {
            const Shown there = *find(scene[j]);
            EXPECT_FALSE(overlap(here, there.min, there.max))
                << scene[i].name << " and " << scene[j].name << " cover each other\n" << describe(all);
          }
        }
        // Everything closed again for the next scene.
        d.context().post([&] {
          auto& a = *observed.app;
          a.settings.settings_open = false;
          a.settings.instance_settings_open = false;
          a.new_instance_state.new_instance_window_open = false;
          a.new_instance_state.delete_window_open = false;
          a.instance_sync_state.window_open = false;
          a.instance_sync_state.sync_task.reset();
          a.java_state.download_java_task.reset();
          a.auth_state.add_account_open = false;
          a.auth_state.add_account_type = AuthState::kTypeMicrosoft;
          a.auth_state.cancel_login(a.config, *a.runtime, a.context, std::nullopt);
          a.runtime->block_on(a.auth_state.auth_message_provider->clear());
        });
        EXPECT_TRUE(d.wait_for(
            [&] {
              for (const auto& w : scene) {
                if (find(w)) return false;
              }
              return true;
            },
            std::chrono::seconds(10)))
            << "left open: " << describe(observed.windows());
        ASSERT_TRUE(d.quiet());
      }
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// Enter in the one text field of the nickname window adds the account, as
// the window's button does; in the new-instance window it starts the
// creation once the window offers it.
TEST(MainWindowOnDisplay, EnterInTheNicknameAndNewInstanceFieldsDoesWhatTheButtonDoes) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    const char* suffix = lang == launcher::lang::Lang::English ? "en" : "ru";
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      using launcher::lang::LangMessage;
      // The nickname window, as "Add and authenticate" for an offline account opens it.
      ASSERT_EQ(observed.accounts, 0);
      d.context().post([&] {
        auto& a = *observed.app;
        a.auth_state.add_account_open = true;
        a.auth_state.add_account_type = AuthState::kTypeOffline;
        a.auth_state.press_add_and_authenticate(a.config, *a.runtime, a.context);
      });
      const std::string nickname_label = LangMessage::EnterNickname{}.to_string(lang);
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find(nickname_label).empty(); })) << d.last().describe();
      ASSERT_TRUE(d.quiet());
      ASSERT_TRUE(d.type("Steve"));
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find("Steve").empty(); }, std::chrono::seconds(10)))
          << d.last().describe();
      ASSERT_TRUE(d.quiet());
      test_support::write_screenshot(d.last_image(), std::string("nickname_typed_") + suffix + ".png");
      ASSERT_TRUE(d.keys("Return"));
      EXPECT_TRUE(d.wait_for([&] { return observed.accounts == 1; }, std::chrono::seconds(10)))
          << "Enter added no account: " << d.last().describe();
      EXPECT_TRUE(d.wait_for([&] { return d.last().find(nickname_label).empty(); }, std::chrono::seconds(10)))
          << d.last().describe();

      // The new-instance window with its catalogs loaded.
      d.context().post([&] {
        auto& n = observed.app->new_instance_state;
        test_support::load_one_game_version(n);
        n.new_instance_window_open = true;
      });
      const std::string title = LangMessage::NewInstance{}.to_string(lang);
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find(title).empty(); })) << d.last().describe();
      ASSERT_TRUE(d.quiet());
      ASSERT_TRUE(d.type("MyPack"));
      ASSERT_TRUE(d.wait_for([&] { return observed.typed() == "MyPack"; }, std::chrono::seconds(10)));
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find(LangMessage::CreateInstance{}.to_string(lang)).empty(); },
                             std::chrono::seconds(10)))
          << d.last().describe();
      ASSERT_TRUE(d.quiet());
      EXPECT_FALSE(observed.creation_started);
      ASSERT_TRUE(d.keys("Return"));
      EXPECT_TRUE(d.wait_for([&] { return observed.creation_started.load(); }, std::chrono::seconds(10)))
          << "Enter started no creation: " << d.last().describe();
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// The new-instance window opened from the keyboard (Tab to "+", Enter) or by
// a click takes what is typed next into its name field.
TEST(MainWindowOnDisplay, TypingGoesToTheNewInstanceFieldHoweverTheWindowWasOpened) {
  SKIP_WITHOUT_DISPLAY();
  using launcher::lang::Lang;
  for (auto [by_keyboard, lang] : {std::pair{true, Lang::English}, std::pair{true, Lang::Russian},
                                   std::pair{false, Lang::English}}) {
    SCOPED_TRACE(by_keyboard ? "Tab and Enter" : "click");
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    const std::string title = launcher::lang::LangMessage::NewInstance{}.to_string(lang);
    auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
      if (by_keyboard) {
        for (int tab = 0; tab < 30 && !observed.focused_new_instance_button; ++tab) {
          ASSERT_TRUE(d.keys("Tab"));
          d.wait_for([&] { return observed.focused_new_instance_button.load(); }, std::chrono::milliseconds(1500));
        }
        ASSERT_TRUE(observed.focused_new_instance_button) << "Tab never reached \"+\"";
        ASSERT_TRUE(d.keys("Return"));
      } else {
        auto plus = d.top("+");
        ASSERT_TRUE(plus) << d.last().describe();
        ASSERT_TRUE(d.click_at(plus->center()));
      }
      ASSERT_TRUE(d.wait_for([&] { return !d.last().find(title).empty(); })) << d.last().describe();
      ASSERT_TRUE(d.quiet());
      ASSERT_TRUE(d.type("MyPack"));
      EXPECT_TRUE(d.wait_for([&] { return observed.typed() == "MyPack"; }, std::chrono::seconds(10)))
          << "the field holds \"" << observed.typed() << "\"";
      ASSERT_TRUE(d.quiet());
      if (by_keyboard) {
        test_support::write_screenshot(d.last_image(), lang == Lang::English ? "new_instance_typed_en.png"
                                                                             : "new_instance_typed_ru.png");
      }
    });
    ASSERT_TRUE(result) << result.error().detailed();
  }
}

// Tab keys from the X server go through the central panel and on to the
// bottom bar, then back; after Ctrl+Tab (the toolkit's window switch, which
// dims the window while it is held) nothing stays dimmed once it settles.
TEST(MainWindowOnDisplay, TabReachesTheBottomBarAndCtrlTabLeavesNothingDimmed) {
  SKIP_WITHOUT_DISPLAY();
  InstanceServer s;
  TempDir dir;
  Config config = vanilla_selected(dir);
  auto result = run_main_window(s, dir, config, [&](test_support::LiveDriver& d, ObservedApp& observed) {
    const auto fill = d.last_image();
    ASSERT_FALSE(fill.rgba.empty());
    const std::vector<std::uint8_t> corner(fill.rgba.begin(), fill.rgba.begin() + 3);  // outside both panels
    std::vector<std::string> windows;
    for (int tab = 0; tab < 20; ++tab) {
      ASSERT_TRUE(d.keys("Tab"));
      ASSERT_TRUE(d.quiet());
      windows.push_back(observed.focus().first);
    }
    std::string seen;
    for (const auto& w : windows) seen += w + ", ";
    EXPECT_EQ(windows.front(), "##central_panel") << seen;
    const auto bottom = std::find(windows.begin(), windows.end(), "##bottom_panel");
    ASSERT_NE(bottom, windows.end()) << "Tab never reached the bottom bar: " << seen;
    EXPECT_NE(std::find(bottom, windows.end(), "##central_panel"), windows.end())
        << "Tab never came back from the bottom bar: " << seen;

    ASSERT_TRUE(d.keys("ctrl+Tab"));
    ASSERT_TRUE(d.quiet());
    const auto after = d.last_image();
    ASSERT_FALSE(after.rgba.empty());
    test_support::write_screenshot(after, "after_ctrl_tab.png");
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(after.rgba[c], corner[c], 1.5) << "the window stayed dimmed";
  });
  ASSERT_TRUE(result) << result.error().detailed();
}

// The sync progress window and the Java download window, open together,
// stand apart, each with its Cancel button (screenshots in both languages).
TEST(MainWindowOnDisplay, ScreenshotsOfTheSyncAndJavaWindowsOpenTogether) {
  SKIP_WITHOUT_DISPLAY();
  for (auto lang : {launcher::lang::Lang::English, launcher::lang::Lang::Russian}) {
    InstanceServer s;
    TempDir dir;
    Config config = vanilla_selected(dir, lang);
    test_support::AppScriptRun run;
    auto result = test_support::run_app_script(
        run, [&](WindowContext context) { return LauncherApp::create(context, config, false, services_for(s, dir)); },
        {{"", nullptr,
          [](LauncherApp& a) {
            return a.manifest_state.status == FetchStatus::Fetched && a.metadata_state.status == MetadataStatus::Ready;
          }},
         {lang == launcher::lang::Lang::English ? "sync_and_java_windows_en.png" : "sync_and_java_windows_ru.png",
          [](LauncherApp& a) {
            a.instance_sync_state.sync_task = test_support::endless_task<SyncOutcome>(*a.runtime);
            a.java_state.download_java_task = test_support::endless_task<JavaDownloadResult>(*a.runtime);
          },
          [](LauncherApp& a) { return a.instance_sync_state.sync_task && a.java_state.download_java_task; }}});
    ASSERT_TRUE(result) << result.error().detailed();
    ASSERT_TRUE(run.done) << "the windows never showed";
    const std::string cancel = launcher::lang::LangMessage::CancelDownload{}.to_string(lang);
    EXPECT_EQ(run.drawn[0].find(cancel).size(), 2u) << run.drawn[0].describe();
  }
}

TEST(MainWindowOnDisplay, IdleWindowDrawsNothingAndUsesNoCpu) {
  SKIP_WITHOUT_DISPLAY();
  InstanceServer s;
  TempDir dir;
  Config config = vanilla_selected(dir);
  test_support::AppScriptRun run;
  int idle_frames = -1;
  double idle_cpu = -1;
  auto result = test_support::run_app_script(
      run, [&](WindowContext context) { return LauncherApp::create(context, config, false, services_for(s, dir)); },
      {{"", nullptr,
        [](LauncherApp& a) {
          // Everything started at creation has ended: nothing left to wake the window.
          return a.manifest_state.status == FetchStatus::Fetched && !a.manifest_state.task &&
                 a.metadata_state.status == MetadataStatus::Ready && !a.metadata_state.task &&
                 !a.java_state.check_java_task;
        }}},
      {.max_repaints = 1500}, [&] {
        // A late event of the window system on a busy machine may wake it once:
        // a few rounds, one of which must be quiet.
        for (int round = 0; round < 8 && idle_frames != 0; ++round) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          const int before = run.frames.load();
          const double cpu_before = cpu_seconds();
          std::this_thread::sleep_for(std::chrono::seconds(2));
          idle_frames = run.frames.load() - before;
          idle_cpu = cpu_seconds() - cpu_before;
        }
      });
  ASSERT_TRUE(result) << result.error().detailed();
  ASSERT_TRUE(run.done) << "the window's start-up work never ended";
  EXPECT_EQ(idle_frames, 0);
  // Two idle seconds cost next to nothing: no thread spins.
  EXPECT_LT(idle_cpu, 0.1);
}

}  // namespace
