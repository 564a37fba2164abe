#include "gui/style.hpp"

#include <stb_truetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "gui/symbols.hpp"

namespace resources {
std::span<const unsigned char> font_dejavu_sans();
std::span<const unsigned char> font_dejavu_sans_oblique();
std::span<const unsigned char> font_symbola();
}  // namespace resources

namespace launcher::gui {

namespace {

// A pictograph rasterised from the symbol font, as 8-bit coverage.
struct SymbolBitmap {
  char16_t glyph = 0;
  int width = 0;
  int height = 0;
  int left = 0;       // left bearing in pixels
  float advance = 0;  // in pixels
  std::vector<unsigned char> alpha;
};

// Pictographs are drawn a little larger than the em of the text (their
// outlines are thin and leave more room inside their box than letters), but
// none taller than this share of the line.
constexpr float kSymbolEm = 1.1f;
constexpr float kSymbolMaxHeight = 1.1f;

// Every pictograph drawn from the symbol font: the ones outside the 16-bit
// range on their private-use code points, and the gear on its own, so that
// all of them look alike.
struct Pictograph {
  char32_t character;
  char16_t glyph;
};
constexpr auto kPictographs = [] {
  std::array<Pictograph, kSymbols.size() + 1> all{};
  for (std::size_t i = 0; i < kSymbols.size(); ++i) all[i] = {kSymbols[i].character, kSymbols[i].glyph};
  all[kSymbols.size()] = {U'\u2699', u'\u2699'};  // ⚙ gear
  return all;
}();

// The folder 📂 drawn here rather than taken from the symbol font, whose open
// folder is a thin outline that reads as a leaf at the interface's size: a
// solid folder, a body with a tab at its upper left and the edge of its front
// cover, anti-aliased by sampling each pixel 4 by 4 times.
SymbolBitmap folder_bitmap(char16_t glyph, float size_px) {
  SymbolBitmap b;
  b.glyph = glyph;
  b.height = std::max(8, static_cast<int>(std::lround(size_px * 0.86f)));
  b.width = static_cast<int>(std::lround(static_cast<float>(b.height) * 1.3f));
  b.left = 1;
  b.advance = static_cast<float>(b.width + 2);
  const float w = static_cast<float>(b.width);
  const float h = static_cast<float>(b.height);
  const float tab_height = std::round(h * 0.22f);
  const float tab_width = std::round(w * 0.4f);
  const float cover_top = tab_height + std::max(1.5f, std::round(h * 0.14f));  // the gap above the front cover
  const float radius = std::max(1.0f, h / 10.0f);
  // Inside a box whose corners are rounded by `radius`.
  auto in_box = [radius](float x, float y, float x0, float y0, float x1, float y1) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const float cx = std::clamp(x, x0 + radius, x1 - radius);
    const float cy = std::clamp(y, y0 + radius, y1 - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  };
  auto inside = [&](float x, float y) {
    if (y < tab_height + radius) {
      // The tab, its right end slanting down to the body.
      const float end = tab_width + (y / tab_height) * tab_height * 0.8f;
      if (in_box(x, y, 0, 0, end, tab_height + 2 * radius)) return true;
    }
    if (y >= cover_top - 1.0f && y < cover_top) return false;  // the edge of the front cover
    return in_box(x, y, 0, tab_height, w, h);
  };
  constexpr int kSamples = 4;
  b.alpha.assign(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height), 0);
  for (int py = 0; py < b.height; ++py) {
    for (int px = 0; px < b.width; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          hits += inside(static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples,
                         static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples);
        }
      }
      b.alpha[static_cast<std::size_t>(py * b.width + px)] =
          static_cast<unsigned char>(hits * 255 / (kSamples * kSamples));
    }
  }
  return b;
}

shared::Result<std::vector<SymbolBitmap>> rasterise_symbols(float size_px) {
  const auto font = resources::font_symbola();
  stbtt_fontinfo info;
  const int offset = stbtt_GetFontOffsetForIndex(font.data(), 0);
  if (offset < 0 || !stbtt_InitFont(&info, font.data(), offset)) {
    return shared::fail_text("Failed to read the symbol font");
  }
  const float em_scale = stbtt_ScaleForMappingEmToPixels(&info, size_px * kSymbolEm);
  std::vector<SymbolBitmap> out;
  for (const Pictograph& s : kPictographs) {
    if (s.character == U'\U0001F4C2') {
      out.push_back(folder_bitmap(s.glyph, size_px));
      continue;
    }
    const int index = stbtt_FindGlyphIndex(&info, static_cast<int>(s.character));
    if (index == 0) return shared::fail_text("The symbol font lacks a pictograph");
    SymbolBitmap b;
    b.glyph = s.glyph;
    int x0, y0, x1, y1;
    stbtt_GetGlyphBox(&info, index, &x0, &y0, &x1, &y1);
    const float scale = std::min(em_scale, std::floor(size_px * kSymbolMaxHeight) / static_cast<float>(y1 - y0 + 1));
    stbtt_GetGlyphBitmapBox(&info, index, scale, scale, &x0, &y0, &x1, &y1);
    b.width = x1 - x0;
    b.height = y1 - y0;
    b.left = x0;
    int advance, bearing;
    stbtt_GetGlyphHMetrics(&info, index, &advance, &bearing);
    b.advance = std::round(static_cast<float>(advance) * scale);
    b.alpha.assign(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height), 0);
    stbtt_MakeGlyphBitmap(&info, b.alpha.data(), b.width, b.height, b.width, scale, scale, index);
    out.push_back(std::move(b));
  }
  return out;
}

ImFont* add_font(ImFontAtlas& atlas, std::span<const unsigned char> data, float size_px, const char* name) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are part of the program
  std::snprintf(config.Name, sizeof config.Name, "%s", name);
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                    size_px, &config, glyph_ranges());
}

}  // namespace

const ImWchar* glyph_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
      0x0400, 0x052F,  // Cyrillic and its supplement
      0x2000, 0x206F,  // general punctuation: dashes, quotes, ellipsis
                       // (⚙ U+2699 comes from the symbol font, as a custom glyph)
      0xFFFD, 0xFFFD,  // replacement character, drawn for anything missing
      0,
  };
  return ranges;
}

shared::Result<Fonts> setup_context(float pixel_ratio) {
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
  Fonts fonts;
  fonts.regular = add_font(atlas, resources::font_dejavu_sans(), size_px, "DejaVu Sans");
  fonts.italic = add_font(atlas, resources::font_dejavu_sans_oblique(), size_px, "DejaVu Sans Oblique");
  if (!fonts.regular || !fonts.italic) return shared::fail_text("Failed to load the interface fonts");

  auto bitmaps = rasterise_symbols(size_px);
  if (!bitmaps) return shared::fail(std::move(bitmaps.error()));

  struct Placed {
    int rect;
    const SymbolBitmap* bitmap;
  };
  std::vector<Placed> placed;
  for (ImFont* font : {fonts.regular, fonts.italic}) {
    for (const SymbolBitmap& b : *bitmaps) {
      // Centred on the line box, whose height is the font size.
      const ImVec2 offset(static_cast<float>(b.left), std::round((size_px - static_cast<float>(b.height)) / 2.0f));
      const float advance = std::max(b.advance, static_cast<float>(b.left + b.width));
      const int rect = atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(b.glyph), b.width, b.height,
                                                    advance, offset);
      placed.push_back({rect, &b});
    }
  }

  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!pixels || !atlas.IsBuilt()) return shared::fail_text("Failed to build the font atlas");

  for (const Placed& p : placed) {
    const ImFontAtlasCustomRect& r = *atlas.GetCustomRectByIndex(p.rect);
    for (int y = 0; y < p.bitmap->height; ++y) {
      for (int x = 0; x < p.bitmap->width; ++x) {
        unsigned char* px = pixels + (static_cast<std::size_t>(r.Y + y) * static_cast<std::size_t>(width) +
                                      static_cast<std::size_t>(r.X + x)) * 4;
        px[0] = px[1] = px[2] = 255;
        px[3] = p.bitmap->alpha[static_cast<std::size_t>(y * p.bitmap->width + x)];
      }
    }
  }
  return fonts;
}

}  // namespace launcher::gui
