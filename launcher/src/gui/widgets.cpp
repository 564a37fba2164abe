#include "gui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace launcher::gui {

bool selectable(std::string_view text, bool selected) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Where the toolkit would draw the label.
  const ImVec2 pos(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  const float width = ImGui::CalcTextSize(begin, end, false).x;
  // As wide as the text for the layout (the list grows to fit it), clickable over the whole line.
  const bool clicked =
      ImGui::Selectable("##entry", selected, ImGuiSelectableFlags_SpanAvailWidth, ImVec2(std::max(width, 1.0f), 0));
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), pos, ImGui::GetColorU32(ImGuiCol_Text),
                                      begin, end);
  return clicked;
}

bool combo(const char* id, std::string_view face, std::optional<ImU32> color, std::optional<float> width) {
  const float w = width ? *width : ImGui::CalcItemWidth();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImGui::SetNextItemWidth(w);
  const bool open = ImGui::BeginCombo(id, "");
  // The face, left of the arrow button, as the toolkit places its preview.
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const float height = ImGui::GetFrameHeight();
  const ImVec2 clip_max(pos.x + std::max(0.0f, w - height), pos.y + height);
  draw->PushClipRect(pos, clip_max, true);
  draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(pos.x + padding.x, pos.y + padding.y),
                color ? *color : ImGui::GetColorU32(ImGuiCol_Text), face.data(), face.data() + face.size());
  draw->PopClipRect();
  return open;
}

void centre_next(float width) {
  const float available = ImGui::GetContentRegionAvail().x;
  if (available > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (available - width) / 2);
}

void centred_text(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  centre_next(ImGui::CalcTextSize(begin, end, false).x);
  ImGui::TextUnformatted(begin, end);
}

bool centred_button(const std::string& label) {
  centre_next(ImGui::CalcTextSize(label.c_str(), nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x);
  return ImGui::Button(label.c_str());
}

}  // namespace launcher::gui
