/*
 * Runs a real window while a test script drives it from a second thread. run_live_window wraps the
 * caller's frame handler in a Recorder, which after each frame stores the drawn texts, pixels,
 * frame count and clock under a mutex; the Driver given to the script reads copies of these and
 * sends input through xdotool. The click methods share one order: move the pointer, wait until
 * frames stop coming, then click. When the script returns, a stop flag and a requested repaint let
 * the window close, and the Recorder's destructor joins the script's thread.
 */
#include "support/live_window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>

namespace test_support {

namespace {

using namespace std::chrono_literals;

// No frame for this long: the window has nothing more to draw.
constexpr auto kQuietInterval = 400ms;

class Recorder;

class Driver final : public LiveDriver {
 public:
  Driver(std::string title, launcher::gui::WindowContext context, Recorder& recorder)
      : LiveDriver(std::move(title)), context_(std::move(context)), recorder_(recorder) {}
  DrawnTexts last() const override;
  launcher::gui::Image last_image() const override;
  int frames() const override;
  double frame_time() const override;
  launcher::gui::WindowContext context() const override { return context_; }

 private:
  launcher::gui::WindowContext context_;
  Recorder& recorder_;
};

// Forwards to the window's state and keeps what each frame drew.
class Recorder final : public launcher::gui::FrameHandler {
 public:
  Recorder(std::unique_ptr<launcher::gui::FrameHandler> inner, const launcher::gui::Fonts& fonts)
      : inner_(std::move(inner)), texts_(fonts), reading_(fonts) {}
  // The driving thread ends before the state goes (the window may close by itself).
  ~Recorder() override {
    // Blocks until the script returns. Destroying a std::thread that is still joinable would end
    // the whole process.
    if (driver_.joinable()) driver_.join();
  }
  void start(std::thread driver) { driver_ = std::move(driver); }
  void frame() override { inner_->frame(); }
  bool wants_close() override { return stop_ || inner_->wants_close(); }
  ImVec4 clear_color() const override { return inner_->clear_color(); }
  void rendered() override {
    inner_->rendered();
    // The slow reading happens before the lock is taken, into reading_, which only this method
    // touches, so the script's getters wait just for the copy. The lock makes the four values
    // change together, but two getter calls in a row may still see different frames.
    reading_.read();
    auto image = launcher::gui::read_framebuffer();
    std::lock_guard lock(mutex_);
    texts_ = reading_;
    image_ = std::move(image);
    ++frames_;
    time_ = ImGui::GetTime();
  }
  DrawnTexts texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  launcher::gui::Image image() const {
    std::lock_guard lock(mutex_);
    return image_;
  }
  int frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  double time() const {
    std::lock_guard lock(mutex_);
    return time_;
  }
  std::atomic<bool> stop_{false};

 private:
  std::unique_ptr<launcher::gui::FrameHandler> inner_;
  mutable std::mutex mutex_;
  DrawnTexts texts_;
  DrawnTexts reading_;
  launcher::gui::Image image_;
  int frames_ = 0;
  double time_ = 0;
  std::thread driver_;
};

DrawnTexts Driver::last() const { return recorder_.texts(); }
launcher::gui::Image Driver::last_image() const { return recorder_.image(); }
int Driver::frames() const { return recorder_.frames(); }
double Driver::frame_time() const { return recorder_.time(); }

}  // namespace

bool LiveDriver::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it gets one try even with a limit of zero; a
  // condition that blocks can run past the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool LiveDriver::quiet(std::chrono::milliseconds limit) {
  // No frame count is negative, so the first poll never matches and at least one full interval
  // passes. With 7 frames at the first poll, a second poll that still reads 7 succeeds, while 8
  // starts another 400 ms.
  int last_count = -1;
  return wait_for(
      [&] {
        const int now = frames();
        if (now == last_count) return true;
        last_count = now;
        std::this_thread::sleep_for(kQuietInterval);
        return false;
      },
      limit);
}

std::optional<DrawnText> LiveDriver::top(std::string_view text) const {
  auto found = last().find(text);
  if (found.empty()) return std::nullopt;
  // Points into the local list, hence the copy on return. Smaller y is higher up, and on a tie the
  // first one found stays.
  const DrawnText* best = &found[0];
  for (const auto& f : found) {
    if (f.min.y < best->min.y) best = &f;
  }
  return *best;
}

bool LiveDriver::xdotool(const std::string& commands) const {
  // The anchors make the whole title match, so a window whose title merely contains this one is
  // not picked.
  const std::string command = "xdotool search --sync --name '^" + title_ + "$' " + commands;
  return std::system(command.c_str()) == 0;
}

bool LiveDriver::click_at(ImVec2 pos) {
  if (!xdotool("mousemove --sync --window %1 " + std::to_string(static_cast<int>(pos.x)) + " " +
               std::to_string(static_cast<int>(pos.y)))) {
    return false;
  }
  // The move itself can cause frames, such as hover effects; the click waits until those are
  // drawn. Fractions of the position were cut off: 120.7 became 120.
  if (!quiet()) return false;
  // A real click at the pointer (XTEST), as a mouse or a touchpad tap gives it.
  return std::system("xdotool click 1") == 0;
}

bool LiveDriver::tap_at(ImVec2 pos) {
  if (!xdotool("mousemove --sync --window %1 " + std::to_string(static_cast<int>(pos.x)) + " " +
               std::to_string(static_cast<int>(pos.y)))) {
    return false;
  }
  if (!quiet()) return false;
  std::atomic<bool> busy{false};
  // The flag goes up before the sleep starts. Clicking right after post() could be too early, with
  // the window's thread still free to read the press on its own; once the flag is seen, the click
  // falls inside the sleep.
  context().post([&busy] {
    busy = true;
    std::this_thread::sleep_for(kQuietInterval);
  });
  if (!wait_for([&] { return busy.load(); })) return false;
  return std::system("xdotool click 1") == 0;
}

bool LiveDriver::double_click_at(ImVec2 pos, std::chrono::milliseconds gap) {
  if (!xdotool("mousemove --sync --window %1 " + std::to_string(static_cast<int>(pos.x)) + " " +
               std::to_string(static_cast<int>(pos.y)))) {
    return false;
  }
  if (!quiet()) return false;
  return std::system(("xdotool click --repeat 2 --delay " + std::to_string(gap.count()) + " 1").c_str()) == 0;
}

bool LiveDriver::click_twice_at(ImVec2 pos, std::chrono::milliseconds gap, bool jiggle) {
  if (!xdotool("mousemove --sync --window %1 " + std::to_string(static_cast<int>(pos.x)) + " " +
               std::to_string(static_cast<int>(pos.y)))) {
    return false;
  }
  if (!quiet()) return false;
  if (!jiggle) {
    return std::system(("xdotool click --repeat 2 --delay " + std::to_string(gap.count()) + " 1").c_str()) == 0;
  }
  // Counted before the first click, so that the wait below ends on a frame drawn after this point,
  // and its clock is where the gap starts: a frame at 12.0 s and a gap of 300 ms put the second
  // click at 12.3 s or later.
  const int frames_before = frames();
  if (std::system("xdotool click 1") != 0) return false;
  if (!wait_for([&] { return frames() > frames_before; })) return false;
  const double second_at = frame_time() + std::chrono::duration<double>(gap).count();
  // A move every millisecond or so, from two movers so that one covers the
  // other's start: the window draws back to back, as it does on a screen
  // that makes each frame wait for its refresh.
  std::string moves = "xdotool";
  // One run makes 100 steps right and 100 back, so it ends with no net movement.
  for (int i = 0; i < 100; ++i) moves += " mousemove_relative -- 1 0 sleep 0.001 mousemove_relative -- -1 0 sleep 0.001";
  std::atomic<bool> moving{true};
  std::atomic<bool> failed{false};
  auto mover = [&] {
    while (moving && !failed) {
      if (std::system(moves.c_str()) != 0) failed = true;
    }
  };
  std::thread first(mover), second(mover);
  while (frame_time() < second_at && !failed) std::this_thread::sleep_for(1ms);
  // Stops new runs only; the joins let the current ones finish, which brings the pointer back to
  // its pixel before the second click. A failed mover also ends the wait above, and then no second
  // click is sent.
  moving = false;
  first.join();
  second.join();
  if (failed) return false;
  return std::system("xdotool click 1") == 0;
}

bool LiveDriver::keys(const std::string& names) const {
  // Focus comes first in the same xdotool call, because the keys go to whichever window has the
  // keyboard.
  return xdotool("windowfocus --sync key --delay 60 " + names);
}

bool LiveDriver::type(const std::string& text) const {
  return xdotool("windowfocus --sync type --delay 60 '" + text + "'");
}

shared::Result<void> run_live_window(const std::string& title, const launcher::gui::MakeFrameHandler& make,
                                     const std::function<void(LiveDriver&)>& drive) {
  return launcher::gui::run_window(
      {.title = title, .width = 670, .height = 450, .resizable = false},
      [&](launcher::gui::WindowContext context) -> shared::Result<std::unique_ptr<launcher::gui::FrameHandler>> {
        auto inner = make(context);
        if (!inner) return shared::fail(std::move(inner.error()));
        auto recorder = std::make_unique<Recorder>(std::move(*inner), context.fonts());
        // The Recorder stays at the same heap address when its unique_ptr is moved out below, so
        // the thread can keep using this pointer until the destructor joins it.
        Recorder* raw = recorder.get();
        raw->start(std::thread([&title, &drive, context, raw] {
          Driver d(title, context, *raw);
          // Nothing is there to look at or click before the first frame (a
          // slow machine or a sanitizer may take seconds to draw it).
          if (d.wait_for([&] { return d.frames() > 0; }, std::chrono::minutes(2))) {
            drive(d);
          } else {
            ADD_FAILURE() << "the window \"" << title << "\" never drew its first frame";
          }
          // Set before the repaint is requested, so that an idle window woken by it finds the flag
          // in wants_close(). This also runs after a missing first frame, so the window closes
          // then too.
          raw->stop_ = true;
          context.request_repaint();
        }));
        return std::unique_ptr<launcher::gui::FrameHandler>(std::move(recorder));
      });
}

}  // namespace test_support
