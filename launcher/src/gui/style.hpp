// The look every window of the program shares: fonts, pictograph glyphs and
// the style. Both the real window and the headless frames of the tests set up
// their GUI context here, so they lay out text identically.
#pragma once

#include <imgui.h>

#include <memory>

#include "error.hpp"

namespace launcher::gui {

class SystemFonts;
class TextGlyphs;  // glyphs.hpp

// The fonts of a window's atlas; valid as long as the window's GUI context.
struct Fonts {
  ImFont* regular = nullptr;  // DejaVu Sans: Latin, Cyrillic, punctuation; the default font
  ImFont* italic = nullptr;   // DejaVu Sans Oblique, same characters
  // What the atlas holds beyond those, added as texts show them (glyphs.hpp).
  std::shared_ptr<TextGlyphs> glyphs{};
};

// Text size in points. At this size the longest single-line texts of the main
// window (about 330 points) fit its central panel (356 points wide).
inline constexpr float kFontSize = 14.0f;

// Sets up the current GUI context: no settings or log file on disk, the
// style, both fonts with the pictographs of `kSymbols` (symbols.hpp) and the
// gear ⚙ added as custom glyphs drawn from the symbol font (Symbola), and the
// atlas built as RGBA32 pixels with those glyphs drawn in. Characters that
// texts show beyond those are added between frames (`TextGlyphs`), from the
// bundled fonts or from the ones `system` finds (none: drawn as their codes).
// `pixel_ratio` is the number of framebuffer pixels per point; glyphs are
// rasterised at that density and scaled back, so text stays sharp on dense
// screens. Fails when a font cannot be read or the atlas cannot be built.
shared::Result<Fonts> setup_context(float pixel_ratio = 1.0f, std::shared_ptr<SystemFonts> system = nullptr);

}  // namespace launcher::gui
