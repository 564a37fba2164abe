/*
 * Draws a link as lines of coloured text that hover and click as one item. The address passes
 * through drawable(), is broken by link_lines, is cut to max_lines with an ellipsis, and is then
 * drawn line by line. The lines are views, so the strings behind them must live until the drawing
 * is done. The opener gets the original url, not the shown or shortened text.
 */
#include "gui/hyperlink.hpp"

#include <imgui.h>

#include "gui/glyphs.hpp"

namespace launcher::gui {

std::vector<std::string_view> link_lines(std::string_view text, float width) {
  std::vector<std::string_view> lines;
  auto text_width = [](std::string_view s) { return ImGui::CalcTextSize(s.data(), s.data() + s.size(), false).x; };
  auto next = [&](std::size_t i) {  // the end of the character at `i`
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = next(start);  // at least one character per line
    while (end < text.size() && text_width(text.substr(start, next(end) - start)) <= width) end = next(end);
    // Only a line with more text after it looks back for a separator. With start 0 and end 20, i
    // runs from 20 down to 11, so a break never leaves a line with half its bytes or fewer.
    if (end < text.size()) {
      for (std::size_t i = end; i > start + (end - start) / 2; --i) {
        const char c = text[i - 1];
        if (c == '/' || c == '?' || c == '&' || c == '=') {
          end = i;
          break;
        }
      }
    }
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

bool hyperlink(const std::string& url, shared::platform::Opener* opener, bool may_open, float wrap_width,
               std::size_t max_lines) {
  const std::string shown = drawable(url);
  std::vector<std::string_view> lines;
  if (wrap_width > 0) {
    lines = link_lines(shown, wrap_width);
  } else {
    lines.push_back(shown);
  }
  // Declared out here because lines.back() becomes a view of it, read in the drawing loop below.
  std::string cut;  // the last line shown, when the link has more
  if (max_lines > 0 && lines.size() > max_lines) {
    lines.resize(max_lines);
    std::string_view last = lines.back();
    const std::string more = drawable("\u2026");
    auto fits = [&](std::string_view s) {
      const std::string line = std::string(s) + more;
      return ImGui::CalcTextSize(line.c_str()).x <= wrap_width;
    };
    // Takes whole UTF-8 characters off the end until the rest fits together with the ellipsis. An
    // unwrapped link is a single line and never gets here, so wrap_width is above 0.
    while (last.size() > 1 && !fits(last)) {
      std::size_t end = last.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(last[end]) & 0xC0) == 0x80) --end;
      last = last.substr(0, end);
    }
    cut = std::string(last) + more;
    lines.back() = cut;
  }
  const ImVec4 colour = ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered];
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::BeginGroup();
  struct Line {
    ImVec2 min, max;
  };
  std::vector<Line> placed;
  bool hovered = false;
  for (std::string_view line : lines) {
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
    hovered = hovered || ImGui::IsItemHovered();
    placed.push_back({ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  }
  ImGui::EndGroup();
  ImGui::PopStyleColor();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Underlined after the loop, since hovering one line underlines them all.
    for (const Line& l : placed) {
      ImGui::GetWindowDrawList()->AddLine(ImVec2(l.min.x, l.max.y - 1), ImVec2(l.max.x, l.max.y - 1),
                                          ImGui::GetColorU32(colour), 1.0f);
    }
  }
  // True also when may_open is false or there is no opener, so a caller can react to a click that
  // opened nothing.
  const bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  if (clicked && opener && may_open) opener->open(url);
  return clicked;
}

}  // namespace launcher::gui
