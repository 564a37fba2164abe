// A real window under Xvfb driven from a second thread through the X server
// (xdotool), as a player would: quick clicks (press and release arriving
// together), key taps. What each frame drew is kept for the driving thread.
//
//   auto result = test_support::run_live_window(
//       "Brelvix test window", [&](WindowContext context) { return make_state(context); },
//       [&](test_support::LiveDriver& d) {
//         ASSERT_TRUE(d.quiet());
//         auto button = d.top("Delete");
//         ASSERT_TRUE(button && d.click_at(button->center()));
//         EXPECT_TRUE(d.wait_for([&] { return !d.last().find("Delete instance").empty(); }));
//       });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/image.hpp"
#include "gui/window.hpp"
#include "support/headless_gui.hpp"

namespace test_support {

class LiveDriver {
 public:
  virtual ~LiveDriver() = default;
  // Polls `done` until it holds or `limit` has passed (generous: CI loads the machine).
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until no frame has been drawn for a while: the window has settled.
  bool quiet(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What the last frame drew, and its pixels; the number of frames so far.
  virtual DrawnTexts last() const = 0;
  virtual launcher::gui::Image last_image() const = 0;
  virtual int frames() const = 0;
  // The window's clock (seconds) as of its last frame.
  virtual double frame_time() const = 0;
  // The top-most place where `text` was drawn in the last frame.
  std::optional<DrawnText> top(std::string_view text) const;
  // Runs xdotool commands on the window ("%1" in them is the window).
  bool xdotool(const std::string& commands) const;
  // Moves the pointer to `pos` (window points), waits until the window has
  // settled, then clicks once.
  bool click_at(ImVec2 pos);
  // The same as a tap whose press and release reach the window together (a
  // touchpad tap, a quick click while the window is busy): the window's
  // thread is kept busy while both are sent, so it reads them at once.
  bool tap_at(ImVec2 pos);
  // Moves the pointer to `pos`, waits until the window has settled, then
  // clicks twice, `gap` apart (a double-click, by the toolkit's time and
  // distance, while `gap` stays below its double-click time).
  bool double_click_at(ImVec2 pos, std::chrono::milliseconds gap = std::chrono::milliseconds(80));
  // Moves the pointer to `pos`, waits until the window has settled, then
  // clicks twice `gap` apart, as a hand does: with the pointer left still, or
  // (`jiggle`) moved to and fro by a pixel all the while, so that the window
  // draws frame after frame between the clicks (the gap then ends when the
  // window's own clock says so).
  bool click_twice_at(ImVec2 pos, std::chrono::milliseconds gap, bool jiggle);
  // Gives the window the keyboard and taps the keys (xdotool key names).
  bool keys(const std::string& names) const;
  // Types text into the window.
  bool type(const std::string& text) const;
  virtual launcher::gui::WindowContext context() const = 0;
  const std::string& title() const { return title_; }

 protected:
  explicit LiveDriver(std::string title) : title_(std::move(title)) {}

 private:
  std::string title_;
};

// Opens a 670x450 fixed window titled `title`, makes its state with `make`,
// and runs `drive` on a second thread while it is open, from the moment its
// first frame has been drawn; the window closes when `drive` returns. Fails when the window or its state cannot be made.
shared::Result<void> run_live_window(const std::string& title, const launcher::gui::MakeFrameHandler& make,
                                     const std::function<void(LiveDriver&)>& drive);

}  // namespace test_support
