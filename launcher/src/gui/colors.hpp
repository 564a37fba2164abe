// Coloured texts of status lines and combo boxes.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>

namespace launcher::gui {

// RGBA bytes in premultiplied form.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// A text and its colour.
struct ColoredText {
  std::string text;
  Rgba color;
  bool operator==(const ColoredText&) const = default;
};

// The toolkit colour of a premultiplied colour (the toolkit blends straight alpha).
ImU32 to_imgui(Rgba c);
// Whether the current style is a dark one (judged by the window background).
bool is_dark_style();
// A label in its colour.
void colored_text(const ColoredText& text);
// A combo box of `width` whose closed face shows `face` in its colour. True
// while it is open; the caller then adds the entries and calls ImGui::EndCombo.
bool colored_combo(const char* id, float width, const ColoredText& face);

}  // namespace launcher::gui
