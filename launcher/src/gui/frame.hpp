// The start and end of every frame of every window (the GLFW runner and the
// tests' headless one), with the keyboard navigation the toolkit's version
// here lacks: Tab (Shift+Tab backwards) stops at every control, not only at
// text fields and sliders, and Enter presses the focused control as Space does.
//
//   gui::begin_frame();   // after the platform's new frame
//   ... draw the windows ...
//   gui::end_frame();     // then render the draw data
#pragma once

#include <initializer_list>

namespace launcher::gui {

// Replaces ImGui::NewFrame.
void begin_frame();
// Replaces ImGui::Render.
void end_frame();
// One Tab order across panels drawn as windows of their own (the main
// window's central panel and bottom bar): Tab goes on from the last control
// of one of `window_names` to the first of the next, and from the last
// window's last control back to the first window's first; Shift+Tab the other
// way. Called in each frame after those windows have been drawn.
void chain_tab_order(std::initializer_list<const char*> window_names);
// After end_frame: whether the toolkit still has something to settle that
// only further frames show: a window or popup that appeared this frame (an
// auto-sized one is hidden in its first frame while it measures itself), a
// keyboard focus move or activation it applies in the next frame, a fade
// (Ctrl+Tab's highlight and dimming). The runner keeps drawing meanwhile.
bool settling();

}  // namespace launcher::gui
