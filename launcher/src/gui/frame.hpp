// The start and end of every frame of every window (the GLFW runner and the
// tests' headless one), with the keyboard navigation the toolkit's version
// here lacks: Tab (Shift+Tab backwards) stops at every control, not only at
// text fields and sliders, and Enter presses the focused control as Space does.
//
//   gui::begin_frame();   // after the platform's new frame
//   ... draw the windows ...
//   gui::end_frame();     // then render the draw data
#pragma once

namespace launcher::gui {

// Replaces ImGui::NewFrame.
void begin_frame();
// Replaces ImGui::Render.
void end_frame();

}  // namespace launcher::gui
