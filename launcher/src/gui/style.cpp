#include "gui/style.hpp"

#include <cmath>

#include "gui/glyphs.hpp"

namespace launcher::gui {

shared::Result<Fonts> setup_context(float pixel_ratio, std::shared_ptr<SystemFonts> system) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Tab, Shift+Tab, the arrow keys, Space, Enter and Escape work every
  // control (with what gui::begin_frame adds).
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 4.0f;
  style.FrameRounding = 3.0f;
  style.GrabRounding = 3.0f;
  style.PopupRounding = 3.0f;

  const float ratio = pixel_ratio > 0.0f ? pixel_ratio : 1.0f;
  const float size_px = std::round(kFontSize * ratio);
  io.FontGlobalScale = 1.0f / ratio;

  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  auto glyphs = TextGlyphs::create(atlas, size_px, std::move(system));
  if (!glyphs) return shared::fail(std::move(glyphs.error()));
  // The widgets that draw outside texts reach the context's glyphs here.
  io.UserData = glyphs->get();
  return Fonts{(*glyphs)->regular(), (*glyphs)->italic(), std::move(*glyphs)};
}

}  // namespace launcher::gui
