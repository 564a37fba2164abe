// A native window drawn with the immediate-mode GUI toolkit (GLFW, OpenGL 3,
// Dear ImGui).
//
//   struct Hello : gui::FrameHandler {
//     void frame() override {
//       ImGui::Begin("hello");
//       ImGui::TextUnformatted("Привет");
//       ImGui::End();
//     }
//   };
//   auto done = gui::run_window({.title = "Hello", .width = 300, .height = 150},
//                               [](gui::WindowContext) { return std::make_unique<Hello>(); });
//
// The loop sleeps until something happens and draws only when asked: after
// input, and after each repaint request (from any thread), two frames each,
// and more while the toolkit still settles what that input opened (a window
// appearing, a popup, a focus move, a fade; at most a second of frames).
// An idle window draws nothing. Everything that touches the window runs on the
// thread that called `run_window`, which must be the process's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <imgui.h>

#include "error.hpp"
#include "gui/glyphs.hpp"
#include "gui/image.hpp"
#include "gui/window_context.hpp"

namespace launcher::gui {

// Requests from outside the window's own code (a second launcher started on
// the same data folder) to show the running window, hidden or not, and bring
// it to the front. `request` may be called from any thread; the window that
// runs with these requests in its options takes them before its next frame,
// and one made while no window runs is taken by the next window.
class RaiseRequests {
 public:
  // Asks for the window and waits, at most `limit`, until a window has taken
  // the request: false when none took it meanwhile (its thread is stuck, or
  // no window runs). The request stays for the next window that takes one.
  bool request(std::chrono::milliseconds limit);
  // GUI thread: whether a request came since the last call; it then counts as taken.
  bool take();
  // Whether a request waits to be taken (any thread).
  bool pending() const;
  // For the window runner: `wake` ends its wait for events (any thread).
  void attach(std::function<void()> wake);
  void detach();
  // Set by the window runner once a window taking these requests has drawn
  // its first frame: from then on a request is answered by a window (the
  // next one takes it while none runs). Any thread.
  void mark_shown();
  bool shown() const;

 private:
  std::atomic<bool> shown_{false};
  mutable std::mutex mutex_;
  std::condition_variable taken_changed_;
  std::uint64_t requested_ = 0;  // requests made so far
  std::uint64_t taken_ = 0;      // of them, taken by a window
  std::function<void()> wake_;
};

struct WindowOptions {
  std::string title{};
  int width = 800;   // inner size in points
  int height = 600;
  bool resizable = true;
  std::shared_ptr<const Image> icon{};  // none: the system's default icon
  std::shared_ptr<RaiseRequests> raise{};  // none: nothing outside raises the window
  // Where characters the bundled fonts lack are drawn from (none: as their codes).
  std::shared_ptr<SystemFonts> system_fonts = SystemFonts::installed();
};

// The state of one window, called by the runner on the GUI thread.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // Draws one frame with the toolkit (between its NewFrame and Render).
  virtual void frame() = 0;
  // Asked after every frame; true ends the window.
  virtual bool wants_close() { return false; }
  // The colour the window is cleared with before each frame (RGBA, 0 to 1);
  // by default the style's window background.
  virtual ImVec4 clear_color() const { return ImGui::GetStyle().Colors[ImGuiCol_WindowBg]; }
  // Called after a frame has been rendered into the back buffer and before it
  // is shown: the place to read the framebuffer (`read_framebuffer`).
  virtual void rendered() {}
};

// Builds the window's state once the window exists (hidden until this returns).
using MakeFrameHandler = std::function<shared::Result<std::unique_ptr<FrameHandler>>(WindowContext)>;

// Opens the window, builds its state with `make` and runs the event loop until
// the window is closed (window controls, `WindowContext::close`, or the
// handler's `wants_close`). The state is destroyed before the window goes. The
// toolkit's failures (no display, no OpenGL 3) and `make`'s come back as errors.
shared::Result<void> run_window(const WindowOptions& options, const MakeFrameHandler& make);

// The pixels of the current framebuffer (GUI thread, inside `rendered`).
Image read_framebuffer();

// Hides the window whose frames this thread draws, if it draws one (the GUI
// thread, when it stops the program in a frame: the stop's message then
// stands alone). Any other thread: nothing.
void hide_this_threads_window();

}  // namespace launcher::gui
