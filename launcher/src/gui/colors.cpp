#include "gui/colors.hpp"

#include <algorithm>

#include "gui/glyphs.hpp"
#include "gui/widgets.hpp"

namespace launcher::gui {

// The toolkit blends straight alpha; the colours are given premultiplied.
ImU32 to_imgui(Rgba c) {
  if (c.a == 0) return IM_COL32(0, 0, 0, 0);
  auto straight = [&](std::uint8_t v) { return static_cast<int>(std::min(255, v * 255 / c.a)); };
  return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

bool is_dark_style() {
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  return 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
}

void colored_text(const ColoredText& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(text.color));
  gui::text(text.text);
  ImGui::PopStyleColor();
}

// A combo box of `width` whose closed face shows `face` in its colour (the
// toolkit's own preview text has no colour). True while it is open; the
// caller then adds the entries and calls ImGui::EndCombo.
bool colored_combo(const char* id, float width, const ColoredText& face) {
  return combo(id, face.text, to_imgui(face.color), width);
}

}  // namespace launcher::gui
