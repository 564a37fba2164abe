// Real windows, on the X display of the test run (scripts/test runs the tests
// under Xvfb).
#include "gui/window.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "gui/symbols.hpp"
#include "support/live_window.hpp"
#include "support/screenshot.hpp"
#include "utils/icon.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::gui::FrameHandler;
using launcher::gui::Image;
using launcher::gui::symbols;
using launcher::gui::WindowContext;
using launcher::gui::WindowOptions;

// How long the loop must stay without frames to count as idle.
constexpr auto kQuietInterval = 200ms;
// Upper bound for anything the loop is expected to do.
constexpr auto kTimeout = 20s;

#define SKIP_WITHOUT_DISPLAY()                                 \
  if (std::getenv("DISPLAY") == nullptr) {                    \
    GTEST_SKIP() << "no X display (run under scripts/test)"; \
  }

template <class Predicate>
bool wait_for(Predicate done, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Draws a fixed screen and keeps the framebuffer of its second frame.
class Screen : public FrameHandler {
 public:
  Screen(WindowContext context, Image& shot, ImVec4& clear) : context_(std::move(context)), shot_(shot), clear_(clear) {}

  void frame() override {
    ImGui::SetNextWindowPos({20, 20}, ImGuiCond_Always);
    ImGui::SetNextWindowSize({420, 250}, ImGuiCond_Always);
    ImGui::Begin("Brelvix", nullptr, ImGuiWindowFlags_NoCollapse);
    ImGui::TextUnformatted("Brelvix Launcher — Latin text");
    ImGui::TextUnformatted("Выберите версию: Проверка файлов...");
    ImGui::Button(symbols("📂").c_str());
    ImGui::SameLine();
    ImGui::Button("⚙");
    ImGui::SameLine();
    ImGui::Button(symbols("🔄").c_str());
    ImGui::SameLine();
    ImGui::Button(symbols("🌐 Русский").c_str());
    ImGui::Button(symbols("📂 Открыть папку с логами").c_str());
    ImGui::PushFont(context_.fonts().italic);
    ImGui::TextUnformatted("server-only instance (курсив)");
    ImGui::PopFont();
    ImGui::End();
    ++frames_;
  }
  void rendered() override {
    if (frames_ != 2) return;
    shot_ = launcher::gui::read_framebuffer();
    clear_ = clear_color();
  }
  bool wants_close() override { return !shot_.rgba.empty(); }

 private:
  WindowContext context_;
  Image& shot_;
  ImVec4& clear_;
  int frames_ = 0;
};


Image screenshot(const WindowOptions& options, ImVec4& clear) {
  Image shot;
  auto result = launcher::gui::run_window(options, [&](WindowContext context) {
    return std::make_unique<Screen>(std::move(context), shot, clear);
  });
  EXPECT_TRUE(result.has_value()) << result.error().joined();
  return shot;
}

TEST(WindowOnDisplay, DrawsLatinCyrillicAndPictographsIntoWindowsOfTheRequestedSize) {
  SKIP_WITHOUT_DISPLAY();
  ImVec4 clear{};
  // The program opens the small update window first and the main one after it.
  const Image small = screenshot(
      launcher::utils::add_icon({.title = "Brelvix Launcher Updater", .width = 300, .height = 150}), clear);
  EXPECT_EQ(small.width, 300);
  EXPECT_EQ(small.height, 150);
  const Image shot = screenshot(
      launcher::utils::add_icon({.title = "Brelvix Launcher", .width = 670, .height = 450, .resizable = false}),
      clear);
  ASSERT_EQ(shot.width, 670);
  ASSERT_EQ(shot.height, 450);
  ASSERT_EQ(shot.rgba.size(), 670u * 450u * 4u);
  const auto path = test_support::write_screenshot(shot, "gui_shell.png");

  // Outside the inner window the clear colour shows (by default the style's window background).
  const auto pixel = [&](int x, int y, int channel) { return int{shot.rgba[(y * shot.width + x) * 4 + channel]}; };
  EXPECT_NEAR(pixel(660, 440, 0), clear.x * 255, 1.5) << path;
  EXPECT_NEAR(pixel(660, 440, 1), clear.y * 255, 1.5) << path;
  EXPECT_NEAR(pixel(660, 440, 2), clear.z * 255, 1.5) << path;
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < shot.rgba.size(); i += 4) {
    colours.insert(shot.rgba[i] << 16 | shot.rgba[i + 1] << 8 | shot.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 20u) << "blank screenshot " << path;  // anti-aliased text has many shades
}

// Counts its frames; the test drives it from another thread.
class Counter : public FrameHandler {
 public:
  void frame() override {
    ImGui::Begin("counter");
    ImGui::Text("frames: %d", frames.load());
    ImGui::End();
    frames.fetch_add(1);
  }
  std::atomic<int> frames{0};
};

TEST(WindowOnDisplay, IdleLoopDrawsNothingAndTwoFramesPerRepaintRequest) {
  SKIP_WITHOUT_DISPLAY();
  std::promise<std::pair<WindowContext, Counter*>> started;
  bool made = false;
  int idle_frames = -1;
  int frames_after_request = -1;

  std::thread driver([&] {
    auto [context, counter] = started.get_future().get();
    if (!counter) return;  // the window did not open
    auto& frames = counter->frames;
    wait_for([&] { return frames.load() >= 2; });
    // Settle: the first frames and whatever the window system sends on mapping.
    int last = -1;
    wait_for([&] {
      const int now = frames.load();
      if (now == last) return true;
      last = now;
      std::this_thread::sleep_for(kQuietInterval);
      return false;
    });
    // The X server may still deliver a late event of its own (focus, expose)
    // on a busy machine; a loop that redraws by itself never gives a quiet
    // round, so a few rounds are measured and one clean round is asked for.
    for (int round = 0; round < 10; ++round) {
      const int before = frames.load();
      std::this_thread::sleep_for(kQuietInterval);
      idle_frames = frames.load() - before;
      const int base = frames.load();
      context.repaint().request();  // from this thread
      wait_for([&] { return frames.load() >= base + 2; });
      std::this_thread::sleep_for(kQuietInterval);
      frames_after_request = frames.load() - base;
      if (idle_frames == 0 && frames_after_request == 2) break;
    }
    context.close();  // from this thread too
  });

  auto result = launcher::gui::run_window({.title = "Brelvix Launcher", .width = 670, .height = 450},
                                          [&](WindowContext context) {
                                            auto counter = std::make_unique<Counter>();
                                            made = true;
                                            started.set_value({context, counter.get()});
                                            return counter;
                                          });
  if (!made) started.set_value({WindowContext{}, nullptr});
  driver.join();
  ASSERT_TRUE(result.has_value()) << result.error().joined();
  EXPECT_EQ(idle_frames, 0);
  EXPECT_EQ(frames_after_request, 2);
}

// Three buttons; counts the presses of each.
class Buttons : public FrameHandler {
 public:
  void frame() override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("buttons", nullptr, ImGuiWindowFlags_NoDecoration);
    for (auto& count : pressed) {
      ImGui::PushID(&count);
      if (ImGui::Button("Press")) count.fetch_add(1);
      ImGui::PopID();
    }
    ImGui::End();
    frames.fetch_add(1);
  }
  std::array<std::atomic<int>, 3> pressed{};
  std::atomic<int> frames{0};
};

// Keys typed through the X server (xdotool sends each press and release
// together, so the window sees both between two frames).
TEST(WindowOnDisplay, TabAndEnterFromTheXServerPressTheFocusedButton) {
  SKIP_WITHOUT_DISPLAY();
  const std::string title = "Brelvix keyboard " + std::to_string(::getpid());
  std::promise<std::pair<WindowContext, Buttons*>> started;
  bool made = false;
  int xdotool_status = -1;
  bool second_pressed = false;
  std::array<int, 3> counts{-1, -1, -1};

  std::thread driver([&] {
    auto [context, buttons] = started.get_future().get();
    if (!buttons) return;
    wait_for([&] { return buttons->frames.load() >= 2; });
    // No window manager: the window gets the keyboard by being given the input focus.
    const std::string command = "xdotool search --sync --name '^" + title +
                                "$' windowfocus --sync key --delay 30 Tab Tab Return";
    xdotool_status = std::system(command.c_str());
    second_pressed = wait_for([&] { return buttons->pressed[1].load() > 0; });
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = buttons->pressed[i].load();
    context.close();
  });

  auto result = launcher::gui::run_window({.title = title, .width = 300, .height = 150}, [&](WindowContext context) {
    auto buttons = std::make_unique<Buttons>();
    made = true;
    started.set_value({context, buttons.get()});
    return buttons;
  });
  if (!made) started.set_value({WindowContext{}, nullptr});
  driver.join();
  ASSERT_TRUE(result.has_value()) << result.error().joined();
  ASSERT_EQ(xdotool_status, 0);
  EXPECT_TRUE(second_pressed);
  EXPECT_EQ(counts, (std::array<int, 3>{0, 1, 0}));
}

TEST(WindowOnDisplay, MissingDisplayIsAnErrorAndBuildsNoState) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  bool made = false;
  auto result = launcher::gui::run_window({.title = "x", .width = 100, .height = 100}, [&](WindowContext) {
    made = true;
    return std::make_unique<Counter>();
  });
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Failed to initialise the window system");
  EXPECT_FALSE(result.error().joined().empty());
  EXPECT_FALSE(made);
}

}  // namespace

namespace {

// A window whose first frame is slow to come (a loaded machine, a sanitizer).
class SlowFirstFrame : public FrameHandler {
 public:
  void frame() override {
    if (first_) std::this_thread::sleep_for(1500ms);
    first_ = false;
    // Sized from the start, so that its first frame shows it (a window that
    // sizes itself is hidden while it measures).
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("slow", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Drawn");
    ImGui::End();
  }

 private:
  bool first_ = true;
};

// The test driver of a live window looks at nothing before the window has
// drawn its first frame, however long that takes.
TEST(LiveWindowOnDisplay, TheDriverStartsOnceTheFirstFrameHasBeenDrawn) {
  SKIP_WITHOUT_DISPLAY();
  int frames_at_start = -1;
  bool drawn_at_start = false;
  auto result = test_support::run_live_window(
      "Brelvix slow window " + std::to_string(::getpid()),
      [](WindowContext) -> shared::Result<std::unique_ptr<FrameHandler>> { return std::make_unique<SlowFirstFrame>(); },
      [&](test_support::LiveDriver& d) {
        frames_at_start = d.frames();
        drawn_at_start = d.top("Drawn").has_value();
      });
  ASSERT_TRUE(result) << result.error().detailed();
  EXPECT_GE(frames_at_start, 1);
  EXPECT_TRUE(drawn_at_start);
}

}  // namespace
