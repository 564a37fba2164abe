#include "gui/press_times.hpp"

#include <GLFW/glfw3.h>

#if defined(__linux__) && __has_include(<X11/Xlib.h>) && __has_include(<X11/Xproto.h>)
#define BRELVIX_X11_PRESS_TIMES 1
#include <X11/Xlib.h>
#include <X11/Xproto.h>

// GLFW's native access (its own header also wants the RandR headers) and
// Xlib's hook on the conversion of each event it reads from the server
// (declared in its internal header, which C++ cannot include).
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);
extern "C" Bool (*XESetWireToEvent(Display*, int, Bool (*)(Display*, XEvent*, xEvent*)))(Display*, XEvent*, xEvent*);
#endif

namespace launcher::gui {

#if BRELVIX_X11_PRESS_TIMES
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
// The one window whose presses are noted, and Xlib's own conversion.
PressTimes* active = nullptr;
WireToEvent converted_by = nullptr;

Bool convert(Display* display, XEvent* event, xEvent* wire) {
  const Bool kept = converted_by ? converted_by(display, event, wire) : False;
  if (kept && active && event->type == ButtonPress) {
    active->note(event->xbutton.window, event->xbutton.button, static_cast<std::uint32_t>(event->xbutton.time));
  }
  return kept;
}

}  // namespace
#endif

PressTimes::PressTimes(GLFWwindow* window) {
#if BRELVIX_X11_PRESS_TIMES
  Display* display = glfwGetX11Display();
  if (!display || !window || active) return;
  window_ = glfwGetX11Window(window);
  if (!window_) return;
  active = this;
  converted_by = XESetWireToEvent(display, ButtonPress, &convert);
  installed_ = true;
#else
  (void)window;
#endif
}

PressTimes::~PressTimes() {
#if BRELVIX_X11_PRESS_TIMES
  if (!installed_) return;
  if (Display* display = glfwGetX11Display()) XESetWireToEvent(display, ButtonPress, converted_by);
  active = nullptr;
  converted_by = nullptr;
#endif
}

void PressTimes::note(unsigned long window, unsigned int x_button, std::uint32_t time) {
  if (window != window_) return;
  // GLFW's numbers: 1 left, 2 middle, 3 right; 4 to 7 scroll (no press);
  // from 8 on, after the three named ones.
  int button = -1;
  if (x_button == 1) button = GLFW_MOUSE_BUTTON_LEFT;
  else if (x_button == 2) button = GLFW_MOUSE_BUTTON_MIDDLE;
  else if (x_button == 3) button = GLFW_MOUSE_BUTTON_RIGHT;
  else if (x_button >= 8) button = static_cast<int>(x_button) - 5;
  if (button >= 0) noted_.emplace_back(button, time);
}

std::optional<std::uint32_t> PressTimes::take(int button) {
  if (noted_.empty()) return std::nullopt;
  const auto [noted_button, time] = noted_.front();
  noted_.pop_front();
  if (noted_button != button) {
    // Out of step with what is delivered: nothing noted is to be trusted.
    noted_.clear();
    return std::nullopt;
  }
  return time;
}

}  // namespace launcher::gui
