#include "gui/frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <vector>

namespace launcher::gui {

namespace {

bool key_down(ImGuiKey key) {
  const ImGuiIO& io = ImGui::GetIO();
  const int index = io.KeyMap[key];
  return index >= 0 && index < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[index];
}

// Down now and not in the frame before (read before NewFrame updates the durations).
bool key_just_pressed(ImGuiKey key) {
  const ImGuiIO& io = ImGui::GetIO();
  return key_down(key) && io.KeysDownDuration[io.KeyMap[key]] < 0.0f;
}

const ImGuiID& focused_frame_key() {
  static const ImGuiID key = ImHashStr("##keyboard_focused_frame");
  return key;
}
const ImGuiID& tabbed_key() {
  static const ImGuiID key = ImHashStr("##keyboard_tabbed");
  return key;
}
// +1: the window was entered by Tab from the window before it in a chain; -1:
// by Shift+Tab from the one after it.
const ImGuiID& tab_entry_key() {
  static const ImGuiID key = ImHashStr("##keyboard_tab_entry");
  return key;
}

// Continues a Tab that left another window of a chain in the window that has
// the focus now: at its first control, or its last for Shift+Tab.
void enter_from_chain() {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = g.NavWindow;
  if (!window) return;
  const int dir = window->StateStorage.GetInt(tab_entry_key(), 0);
  if (dir == 0) return;
  window->StateStorage.SetInt(tab_entry_key(), 0);
  if (g.NavMoveSubmitted || g.NavId != 0) return;  // something else moved the focus meanwhile
  // With no focused control, a backward Tab goes through every control and
  // ends at the last; a forward one counts down to the first Tab stop.
  ImGui::NavMoveRequestSubmit(ImGuiDir_None, dir > 0 ? ImGuiDir_Down : ImGuiDir_Up, ImGuiNavMoveFlags_Tabbing,
                              ImGuiScrollFlags_KeepVisibleEdgeX | ImGuiScrollFlags_KeepVisibleEdgeY);
  g.NavTabbingDir = dir;
  g.NavTabbingResultFirst.Clear();
  g.NavTabbingCounter = dir > 0 ? 1 : -1;
}

// Which control a click activated, kept in the storage of the window that
// holds it: set whenever a control becomes active, so it always tells how
// the active control got active.
const ImGuiID& clicked_control_key() {
  static const ImGuiID key = ImHashStr("##clicked_control");
  return key;
}

bool any_click() {
  const ImGuiIO& io = ImGui::GetIO();
  for (bool clicked : io.MouseClicked) {
    if (clicked) return true;
  }
  return false;
}

// After the frame's controls: the control that became active in it (or was
// clicked again while active) was activated by that click, or by something
// else (a field focused as its window appears, Tab, Enter).
void note_activation() {
  ImGuiContext& g = *GImGui;
  if (g.ActiveId == 0 || !g.ActiveIdWindow) return;
  const bool clicked = any_click();
  if (!g.ActiveIdIsJustActivated && !clicked) return;
  g.ActiveIdWindow->StateStorage.SetInt(clicked_control_key(), clicked ? static_cast<int>(g.ActiveId) : 0);
}

// Whether the active control is the one the last click activated and the
// pointer is on it: a double-click there is the toolkit's to read (a text
// field selects a word).
bool clicked_into_active_control() {
  const ImGuiContext& g = *GImGui;
  if (g.ActiveId == 0 || !g.ActiveIdWindow || g.HoveredIdPreviousFrame != g.ActiveId) return false;
  return static_cast<ImGuiID>(g.ActiveIdWindow->StateStorage.GetInt(clicked_control_key(), 0)) == g.ActiveId;
}

// The second click of a double-click (the toolkit's double-click time and
// distance), and every further click of that run, presses nothing: a button
// that the first click replaced under the pointer (Kill by Launch, Download
// and launch by Cancel launch), or whose meaning the first click changed
// (the account "-" removes), is left alone, and a field that the first
// click's window opened keeps the keyboard, so that a double-click does what
// one click does. Only a control that the first click itself activated and
// that is still active under the pointer (a text field being edited, which
// selects on a double-click) gets it as the toolkit gives it. The
// double-click itself is still reported (`ImGui::IsMouseDoubleClicked`) for
// the controls that open on one.
void ignore_repeated_clicks() {
  ImGuiIO& io = ImGui::GetIO();
  if (clicked_into_active_control()) return;
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseClicked); ++button) {
    if (!io.MouseClicked[button] || io.MouseClickedCount[button] < 2) continue;
    io.MouseClicked[button] = false;
    // Read as "went down in this frame" too (`ImGui::IsMouseClicked`).
    if (io.MouseDownDuration[button] == 0.0f) io.MouseDownDuration[button] = FLT_MIN;
  }
}

}  // namespace

void begin_frame() {
  ImGuiIO& io = ImGui::GetIO();
  const bool keyboard = (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) != 0;
  const bool tab = keyboard && key_just_pressed(ImGuiKey_Tab);
  if (keyboard) {
    // Enter presses the focused control (the toolkit maps it only to text input).
    if (key_down(ImGuiKey_Enter) || key_down(ImGuiKey_KeyPadEnter)) io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
    // Tab shows the focus, so that Enter and Space then act on it.
    if (tab) GImGui->NavDisableHighlight = false;
  }
  ImGui::NewFrame();
  ignore_repeated_clicks();
  enter_from_chain();
  // The toolkit goes on from the focused control only while that one is
  // active (a text field being edited), and otherwise starts over at the
  // window's first control. The first Tab in a window that has just got the
  // focus does start there; the next ones go on from the focused control (the
  // one reached with Tab, or clicked since), as Shift+Tab does.
  ImGuiContext& g = *GImGui;
  if (ImGuiWindow* window = g.NavWindow) {
    ImGuiStorage& storage = window->StateStorage;
    const ImGuiID focused_frame = focused_frame_key();
    // Tabbed in since it has had the focus without a break.
    bool tabbed = storage.GetInt(focused_frame, -1) == g.FrameCount - 1 && storage.GetBool(tabbed_key(), false);
    if (tab && tabbed && !io.KeyShift && g.NavTabbingDir == 0 && g.NavId != 0 &&
        (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) {
      g.NavTabbingDir = +1;
    }
    storage.SetInt(focused_frame, g.FrameCount);
    storage.SetBool(tabbed_key(), tabbed || tab);
  }
  // Every control a Tab stop. Reaching a button with Tab only focuses it: the
  // toolkit activates a Tab stop by its text input, which buttons do not have.
  ImGui::PushItemFlag(ImGuiItemFlags_Inputable, true);
}

void end_frame() {
  note_activation();
  ImGui::PopItemFlag();
  ImGui::Render();
}

void chain_tab_order(std::initializer_list<const char*> window_names) {
  ImGuiContext& g = *GImGui;
  // Only a Tab from a focused control (the one that entered a window from
  // another has none, and must not be passed on again).
  if (!g.NavWindow || g.NavId == 0 || !g.NavMoveScoringItems || (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) == 0 ||
      (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi) != 0) {
    return;
  }
  // The request is still looking for its control after every control of the
  // window was drawn: forward, it went past the last one; backward, there was
  // none before the focused one. Either way the toolkit would wrap around
  // inside the window.
  int dir = 0;
  if (g.NavTabbingDir > 0 && g.NavTabbingCounter == 1) dir = +1;
  if (g.NavTabbingDir < 0) dir = -1;
  if (dir == 0) return;
  std::vector<ImGuiWindow*> windows;
  for (const char* name : window_names) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (window && window->Active) windows.push_back(window);
  }
  const auto here = std::find(windows.begin(), windows.end(), g.NavWindow);
  if (here == windows.end() || windows.size() < 2) return;
  const auto n = static_cast<std::ptrdiff_t>(windows.size());
  ImGuiWindow* next = windows[static_cast<std::size_t>(((here - windows.begin()) + dir + n) % n)];
  ImGui::NavMoveRequestCancel();
  next->NavLastIds[0] = 0;  // the focus enters it without a focused control
  ImGui::FocusWindow(next);
  next->StateStorage.SetInt(tab_entry_key(), dir);
  // Tabbed into: the next Tab goes on from the control it reaches.
  next->StateStorage.SetInt(focused_frame_key(), g.FrameCount);
  next->StateStorage.SetBool(tabbed_key(), true);
}

bool settling() {
  const ImGuiContext& g = *GImGui;
  for (const ImGuiWindow* window : g.Windows) {
    if (!window->Active) continue;
    if (window->Hidden || window->HiddenFramesCanSkipItems > 0 || window->HiddenFramesCannotSkipItems > 0 ||
        window->HiddenFramesForRenderOnly > 0 || window->AutoFitFramesX > 0 || window->AutoFitFramesY > 0) {
      return true;
    }
  }
  for (const ImGuiPopupData& popup : g.OpenPopupStack) {
    if (popup.Window == nullptr) return true;  // opened, not drawn yet
  }
  if (g.NavMoveSubmitted || g.NavMoveForwardToNextFrame || g.NavInitRequest || g.NavNextActivateId != 0) return true;
  // Ctrl+Tab's highlight fades out after the switch, its dimming with it.
  if (g.NavWindowingTargetAnim != nullptr && g.NavWindowingTarget == nullptr) return true;
  return g.DimBgRatio > 0.0f && g.DimBgRatio < 1.0f;
}

}  // namespace launcher::gui
