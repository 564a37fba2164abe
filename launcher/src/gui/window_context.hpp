// Handles through which a window's state and its background work reach the
// window: repaint requests, work for the GUI thread, showing, hiding and
// closing. Both handles are cheap to copy, may be used from any thread, and
// stay safe to use after their window has closed (they then do nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "gui/style.hpp"

namespace launcher::gui {

namespace detail {
struct WindowShared;
}

// Asks the window to draw again. Every request is followed by two frames
// (the toolkit settles its layout in the second).
class Repaint {
 public:
  // A handle that belongs to no window: requests are only counted.
  Repaint();

  void request() const;
  // The number of requests made so far through this handle and its copies
  // (and through the window context they came from).
  std::uint64_t request_count() const;

 private:
  friend class WindowContext;
  explicit Repaint(std::shared_ptr<detail::WindowShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::WindowShared> shared_;
};

// What a window runner does for the window context; its functions are called
// on the GUI thread only.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void set_visible(bool visible) = 0;
  virtual bool visible() const = 0;
  virtual void close() = 0;
};

// The window as its state objects see it.
class WindowContext {
 public:
  // A context that belongs to no window: repaints are counted and actions
  // queued, nothing runs them.
  WindowContext();

  Repaint repaint() const { return Repaint(shared_); }
  void request_repaint() const { repaint().request(); }

  // Runs `action` on the GUI thread before the next frame and then draws
  // (twice, as for a repaint request). Actions run in the order posted.
  void post(std::function<void()> action) const;

  // Shows or hides the window, before the next frame. A hidden window draws no
  // frames; requests made meanwhile are drawn once it is shown again.
  void set_visible(bool visible) const;
  // Closes the window before the next frame, which ends its runner.
  void close() const;

  // GUI thread only: whether the window is visible now (false once closed).
  bool visible() const;
  // GUI thread only: the window's fonts (null fonts for a context of no window).
  const Fonts& fonts() const;

  // ---- for window runners (the GLFW runner and the tests' headless one) ----

  // Attaches the context to a window: `wake` interrupts the runner's wait for
  // events and is called from any thread; `control` acts on the window.
  void attach(std::function<void()> wake, WindowControl* control, Fonts fonts) const;
  // Detaches it: from now on requests and actions are dropped.
  void detach() const;
  // Runs the posted actions (GUI thread). Actions posted by them run next time.
  void run_posted() const;
  // Whether a repaint was requested since the last call, clearing the request.
  bool take_repaint_request() const;
  // The same without clearing it.
  bool repaint_requested() const;

 private:
  std::shared_ptr<detail::WindowShared> shared_;
};

}  // namespace launcher::gui
