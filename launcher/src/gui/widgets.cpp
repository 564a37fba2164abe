/*
 * Wraps ImGui controls for text that may hold characters the font lacks or marks that ImGui reads
 * in labels, such as "##". Such text goes through drawable() and is measured and drawn as a plain
 * byte range, over a control whose own label is hidden or empty. The fit functions return mapped
 * text already shortened to a width, and the centring helpers move the cursor before the item is
 * drawn.
 */
#include "gui/widgets.hpp"

#include <imgui_internal.h>

#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

#include "gui/glyphs.hpp"

namespace launcher::gui {

// Every entry has the same hidden label, so the caller must push a different ID around each one in
// a list.
bool selectable(std::string_view text, bool selected) {
  const std::string shown = drawable(text);
  const char* begin = shown.data();
  const char* end = begin + shown.size();
  // The position is read before Selectable, which moves the cursor on. The text is drawn after it,
  // to lie over the highlight.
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

// When this returns true the popup is open, and the caller must draw its entries and call
// EndCombo.
bool combo(const char* id, std::string_view text, std::optional<ImU32> color, std::optional<float> width) {
  const std::string face = drawable(text);
  const float w = width ? *width : ImGui::CalcItemWidth();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Taken before BeginCombo: once the popup is open it is the current window, and the face would
  // be drawn into it instead.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImGui::SetNextItemWidth(w);
  const bool open = ImGui::BeginCombo(id, "");
  // The face, left of the arrow button, as the toolkit places its preview.
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const float height = ImGui::GetFrameHeight();
  // The arrow button is a square of the frame's height: a combo 200 wide and 20 high clips its
  // face at 180.
  const ImVec2 clip_max(pos.x + std::max(0.0f, w - height), pos.y + height);
  draw->PushClipRect(pos, clip_max, true);
  draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(pos.x + padding.x, pos.y + padding.y),
                color ? *color : ImGui::GetColorU32(ImGuiCol_Text), face.data(), face.data() + face.size());
  draw->PopClipRect();
  return open;
}

// The room for text in a combo's face: width 200, frame height 20 and padding 4 leave 172.
float combo_face_width(float width) {
  return std::max(0.0f, width - ImGui::GetFrameHeight() - 2 * ImGui::GetStyle().FramePadding.x);
}

// Shortens the text from its end and keeps the suffix whole. The suffix does not go through
// drawable(), so it must be drawable already. When nothing fits, the ellipsis and suffix are
// returned even if wider than the width.
std::string fit_with_suffix(std::string_view outside, std::string_view suffix, float width) {
  auto text_width = [](const std::string& s) { return ImGui::CalcTextSize(s.data(), s.data() + s.size(), false).x; };
  const std::string mapped = drawable(outside);
  const std::string_view text = mapped;
  std::string whole = std::string(text) + std::string(suffix);
  if (text_width(whole) <= width) return whole;
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
  std::size_t cut = text.size();
  while (cut > 0) {
    --cut;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    // Spaces before the ellipsis are dropped, so a cut after "My " gives "My…".
    std::string shortened = std::string(text.substr(0, cut));
    while (!shortened.empty() && shortened.back() == ' ') shortened.pop_back();
    shortened += kEllipsis;
    shortened += suffix;
    if (text_width(shortened) <= width) return shortened;
  }
  return std::string(kEllipsis) + std::string(suffix);
}

// The mirror of fit_with_suffix: drops characters from the start, for texts whose end matters
// more. A width too small for anything still gets the ellipsis.
std::string fit_keeping_end(std::string_view outside, float width) {
  auto text_width = [](std::string_view s) { return ImGui::CalcTextSize(s.data(), s.data() + s.size(), false).x; };
  const std::string mapped = drawable(outside);
  const std::string_view text = mapped;
  if (text_width(text) <= width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
  std::size_t cut = 0;
  while (cut < text.size()) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;  // a whole character
    std::string shortened = std::string(kEllipsis) + std::string(text.substr(cut));
    if (text_width(shortened) <= width) return shortened;
  }
  return std::string(kEllipsis);
}

// Returns true in the frame Enter goes down while the field is active, and the field stays active.
// It does so by hiding the key from InputText and restoring ImGui's state afterwards.
bool text_field(const char* id, std::string& text) {
  ImGuiContext& g = *GImGui;
  ImGuiIO& io = g.IO;
  // While the field is being edited it sees neither Enter go down nor what
  // Enter means to the keyboard navigation (both would let go of it).
  bool entered = false;
  // Four places are enough: one for each of the two Enter keys and two navigation inputs.
  std::pair<float*, float> hidden[4];
  int count = 0;
  // ImGui takes a negative duration as "not down" and 0 as "just pressed".
  auto hide = [&](float& duration) {
    hidden[count++] = {&duration, duration};
    duration = -1.0f;
  };
  if (g.ActiveId != 0 && g.ActiveId == ImGui::GetID(id)) {
    bool enter_down = false;
    for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
      const int index = io.KeyMap[key];
      if (index < 0 || index >= IM_ARRAYSIZE(io.KeysDown)) continue;
      enter_down = enter_down || io.KeysDown[index];
      // Must come before hide, which overwrites the duration that IsKeyPressed reads. Without
      // repeat, a held Enter is reported once.
      entered = entered || ImGui::IsKeyPressed(index, false);
      hide(io.KeysDownDuration[index]);
    }
    if (enter_down) {
      hide(io.NavInputsDownDuration[ImGuiNavInput_Activate]);
      hide(io.NavInputsDownDuration[ImGuiNavInput_Input]);
    }
  }
  ImGui::InputText(id, &text);
  // Restored at once, so later widgets and the next frame see how long the keys have really been
  // down.
  for (int i = 0; i < count; ++i) *hidden[i].first = hidden[i].second;
  // InputText draws the raw text, not a drawable() copy, so the text is reported separately here.
  note_shown(text);
  return entered;
}

// Only in the frame the window appears; asking in each frame would keep pulling the focus back
// from other controls.
void focus_when_appearing() {
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
}

// An item 100 wide in 300 moves right by 100; one wider than the room stays at the left edge.
void centre_next(float width) {
  const float available = ImGui::GetContentRegionAvail().x;
  if (available > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (available - width) / 2);
}

void centred_text(std::string_view text) {
  const std::string shown = drawable(text);
  const char* begin = shown.data();
  const char* end = begin + shown.size();
  centre_next(ImGui::CalcTextSize(begin, end, false).x);
  ImGui::TextUnformatted(begin, end);
}

bool centred_button(const std::string& label) {
  // Measured as Button does it: text after "##" is left out and the padding counts on both sides.
  centre_next(ImGui::CalcTextSize(label.c_str(), nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x);
  return ImGui::Button(label.c_str());
}

}  // namespace launcher::gui
