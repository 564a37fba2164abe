#include "gui/hyperlink.hpp"

#include <imgui.h>

namespace launcher::gui {

bool hyperlink(const std::string& url, shared::platform::Opener* opener, bool may_open) {
  const ImVec4 colour = ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered];
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(url.c_str());
  ImGui::PopStyleColor();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 1), ImVec2(max.x, max.y - 1),
                                        ImGui::GetColorU32(colour), 1.0f);
  }
  const bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  if (clicked && opener && may_open) opener->open(url);
  return clicked;
}

}  // namespace launcher::gui
