/*
 * Hands out slots on one line by moving right_ towards left_. The constructor takes its origin and
 * width from the cursor, so create it before drawing anything on the line.
 */
#include "gui/right_to_left_row.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace launcher::gui {

RightToLeftRow::RightToLeftRow() {
  const ImVec2 pos = ImGui::GetCursorPos();
  left_ = pos.x;
  y_ = pos.y;
  right_ = pos.x + ImGui::GetContentRegionAvail().x;
}

void RightToLeftRow::place(float width) { place_at(reserve(width)); }

float RightToLeftRow::reserve(float width) {
  // Spacing precedes every slot but the first: from 300 with spacing 8, widths 50 and 40 start at
  // 250 and 202.
  if (placed_) right_ -= ImGui::GetStyle().ItemSpacing.x;
  right_ -= width;
  placed_ = true;
  return right_;
}

void RightToLeftRow::place_at(float x) { ImGui::SetCursorPos(ImVec2(x, y_)); }

void RightToLeftRow::place_rest() { ImGui::SetCursorPos(ImVec2(left_, y_)); }

float RightToLeftRow::remaining() const {
  const float spacing = placed_ ? ImGui::GetStyle().ItemSpacing.x : 0.0f;
  return std::max(1.0f, right_ - left_ - spacing);
}

float RightToLeftRow::button_width(std::string_view label) {
  const std::string text(label);
  return ImGui::CalcTextSize(text.c_str(), nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

}  // namespace launcher::gui
