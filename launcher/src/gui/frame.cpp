#include "gui/frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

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
  // The toolkit goes on from the focused control only while that one is
  // active (a text field being edited), and otherwise starts over at the
  // window's first control. The first Tab in a window that has just got the
  // focus does start there; the next ones go on from the focused control (the
  // one reached with Tab, or clicked since), as Shift+Tab does.
  ImGuiContext& g = *GImGui;
  if (ImGuiWindow* window = g.NavWindow) {
    ImGuiStorage& storage = window->StateStorage;
    const ImGuiID focused_frame = ImHashStr("##keyboard_focused_frame");
    const ImGuiID tabbed_key = ImHashStr("##keyboard_tabbed");
    // Tabbed in since it has had the focus without a break.
    bool tabbed = storage.GetInt(focused_frame, -1) == g.FrameCount - 1 && storage.GetBool(tabbed_key, false);
    if (tab && tabbed && !io.KeyShift && g.NavTabbingDir == 0 && g.NavId != 0 &&
        (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) {
      g.NavTabbingDir = +1;
    }
    storage.SetInt(focused_frame, g.FrameCount);
    storage.SetBool(tabbed_key, tabbed || tab);
  }
  // Every control a Tab stop. Reaching a button with Tab only focuses it: the
  // toolkit activates a Tab stop by its text input, which buttons do not have.
  ImGui::PushItemFlag(ImGuiItemFlags_Inputable, true);
}

void end_frame() {
  ImGui::PopItemFlag();
  ImGui::Render();
}

}  // namespace launcher::gui
