// The window system's own times of a window's mouse button presses, where it
// gives them (X11: the server stamps each event when it happens). A press
// read late (a slow frame kept it in the queue) keeps the time it came.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

struct GLFWwindow;

namespace launcher::gui {

class PressTimes {
 public:
  // Notes the presses of `window` as they are read from the window system
  // (GUI thread; one window at a time per process).
  explicit PressTimes(GLFWwindow* window);
  ~PressTimes();
  PressTimes(const PressTimes&) = delete;
  PressTimes& operator=(const PressTimes&) = delete;

  // The time (milliseconds of the window system's clock) of the press of
  // `button` (GLFW's number) delivered now: the oldest one noted, presses
  // being delivered in the order they are read. None where the window system
  // gives no times, or when the noted presses do not match what is delivered.
  std::optional<std::uint32_t> take(int button);
  // Everything read has been delivered.
  void clear() { noted_.clear(); }

  // For the reader of events: a press of X button `x_button` at `time`.
  void note(unsigned long window, unsigned int x_button, std::uint32_t time);

 private:
  unsigned long window_ = 0;  // the window system's id of the window
  bool installed_ = false;
  std::deque<std::pair<int, std::uint32_t>> noted_;  // GLFW button, time
};

}  // namespace launcher::gui
