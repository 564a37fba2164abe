#include "gui/glyphs.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui_internal.h>
#include <stb_truetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>

#include "gui/symbols.hpp"
#include "logs.hpp"
#include "utils/read_file.hpp"

namespace resources {
std::span<const unsigned char> font_dejavu_sans();
std::span<const unsigned char> font_dejavu_sans_oblique();
std::span<const unsigned char> font_symbola();
}  // namespace resources

namespace launcher::gui {

namespace {

constexpr shared::logs::Target LOG{"launcher::gui::glyphs"};

// What the atlas holds from the start: the interface's own texts.
constexpr std::array<ImWchar, 9> kStartRanges{
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x2000, 0x206F,  // general punctuation: dashes, quotes, ellipsis
    0xFFFD, 0xFFFD,  // replacement character, what malformed bytes read as
    0,
};

// Private-use code points for characters above U+FFFF that texts hold;
// below them the fixed pictographs (symbols.hpp).
constexpr ImWchar kFirstPrivate = 0xE100;
constexpr ImWchar kLastPrivate = 0xF8FF;

// Pictographs are drawn a little larger than the em of the text (their
// outlines are thin and leave more room inside their box than letters), but
// none taller than this share of the line.
constexpr float kSymbolEm = 1.1f;
constexpr float kSymbolMaxHeight = 1.1f;

// Every pictograph of the interface drawn from the symbol font: the ones
// outside the 16-bit range on their private-use code points, and the gear on
// its own, so that all of them look alike.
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

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Characters that a font draws as nothing (format controls, joiners,
// direction marks, variation selectors, tags, fillers) and the private-use
// ones, whose code points the atlas keeps for glyphs of its own: in outside
// text each is drawn as its code, so that a name holding one never looks
// like the name without it, nor like a pictograph or a character above
// U+FFFF.
bool drawn_as_code(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  return std::ranges::any_of(kRanges, [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// The character of a well-formed two- or three-byte sequence at `i`
// (U+0080 to U+FFFF, surrogates excluded) and its length, or none.
std::optional<std::pair<char32_t, std::size_t>> short_character(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead >= 0xC2 && lead < 0xE0 && i + 2 <= text.size() && continuation(static_cast<unsigned char>(text[i + 1]))) {
    return std::pair{(char32_t{lead & 0x1Fu} << 6) | char32_t{static_cast<unsigned char>(text[i + 1]) & 0x3Fu},
                     std::size_t{2}};
  }
  if (lead < 0xE0 || lead >= 0xF0 || i + 3 > text.size() || !continuation(static_cast<unsigned char>(text[i + 1])) ||
      !continuation(static_cast<unsigned char>(text[i + 2]))) {
    return std::nullopt;
  }
  const char32_t c = (char32_t{lead & 0x0Fu} << 12) | (char32_t{static_cast<unsigned char>(text[i + 1]) & 0x3Fu} << 6) |
                     char32_t{static_cast<unsigned char>(text[i + 2]) & 0x3Fu};
  if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair{c, std::size_t{3}};
}

// The toolkit's list of ranges: `start` followed by `extra`, one range per
// run of consecutive characters.
std::vector<ImWchar> ranges_of(std::span<const ImWchar> start, const std::set<ImWchar>& extra) {
  std::vector<ImWchar> ranges;
  for (std::size_t i = 0; i + 1 < start.size() && start[i] != 0; i += 2) {
    ranges.push_back(start[i]);
    ranges.push_back(start[i + 1]);
  }
  for (auto it = extra.begin(); it != extra.end();) {
    const ImWchar first = *it;
    ImWchar last = first;
    for (++it; it != extra.end() && *it == last + 1; ++it) last = *it;
    ranges.push_back(first);
    ranges.push_back(last);
  }
  ranges.push_back(0);
  return ranges;
}

// Digits 0-F of a 3 x 5 pixel font, one row of three bits per entry.
constexpr std::array<std::array<std::uint8_t, 5>, 16> kHexDigits{{
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {7, 5, 7, 5, 5}, {6, 5, 6, 5, 6},
    {7, 4, 4, 4, 7}, {6, 5, 5, 5, 6}, {7, 4, 7, 4, 7}, {7, 4, 7, 4, 4},
}};

}  // namespace

// ---------------------------------------------------------------- system fonts

std::shared_ptr<SystemFonts> SystemFonts::installed() { return std::shared_ptr<SystemFonts>(new SystemFonts); }

std::shared_ptr<SystemFonts> SystemFonts::in_folder(std::filesystem::path folder) {
  auto fonts = std::shared_ptr<SystemFonts>(new SystemFonts);
  fonts->folder_ = std::move(folder);
  return fonts;
}

SystemFonts::~SystemFonts() {
  if (config_) FcConfigDestroy(config_);
}

FcConfig* SystemFonts::config() {
  if (loaded_) return config_;
  loaded_ = true;
  if (!folder_) {
    config_ = FcInitLoadConfigAndFonts();
  } else {
    config_ = FcConfigCreate();
    if (config_ && !FcConfigAppFontAddDir(config_, reinterpret_cast<const FcChar8*>(folder_->c_str()))) {
      LOG.warn("Failed to read the fonts of {}", folder_->string());
    }
  }
  if (!config_) LOG.warn("Failed to read the system's font configuration");
  return config_;
}

std::vector<SystemFonts::Face> SystemFonts::faces_for(char32_t c) {
  std::vector<Face> faces;
  FcConfig* fc = config();
  if (!fc) return faces;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, static_cast<FcChar32>(c));
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcConfigSubstitute(fc, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(fc, pattern, FcFalse, nullptr, &result);
  for (int i = 0; sorted && i < sorted->nfont; ++i) {
    FcPattern* font = sorted->fonts[i];
    FcCharSet* has = nullptr;
    FcChar8* file = nullptr;
    FcBool scalable = FcFalse;
    int index = 0;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, c)) continue;
    if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    faces.push_back({std::filesystem::path(reinterpret_cast<const char*>(file)), index});
  }
  if (sorted) FcFontSetDestroy(sorted);
  FcCharSetDestroy(wanted);
  FcPatternDestroy(pattern);
  return faces;
}

// ---------------------------------------------------------------- glyphs

struct TextGlyphs::Bitmap {
  int width = 0;
  int height = 0;
  ImVec2 offset{};    // from the glyph's pen position and the line's top, in pixels
  float advance = 0;  // in pixels
  std::vector<unsigned char> alpha;
};

struct TextGlyphs::Custom {
  ImFont* font = nullptr;
  ImWchar glyph = 0;
  Bitmap bitmap;
  int rect = -1;  // in the atlas's custom rectangles, once added
};

struct TextGlyphs::FontFile {
  std::string name;
  std::span<const unsigned char> data;
  std::string owned;  // a system font's bytes
  int index = 0;
  Source source = Source::Bundled;
  bool usable = false;
  stbtt_fontinfo info{};

  bool load(int face) {
    index = face;
    const int offset = stbtt_GetFontOffsetForIndex(data.data(), face);
    usable = offset >= 0 && stbtt_InitFont(&info, data.data(), offset) != 0;
    return usable;
  }
  int glyph_of(char32_t c) const { return usable ? stbtt_FindGlyphIndex(&info, static_cast<int>(c)) : 0; }
  // Holds `c` with an outline (blanks need none), as the atlas draws it.
  bool draws(char32_t c) const {
    const int glyph = glyph_of(c);
    if (glyph == 0) return false;
    const bool blank = c == 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200F) || c == 0x3000;
    return blank || !stbtt_IsGlyphEmpty(&info, glyph);
  }
};

struct TextGlyphs::Merged {
  FontFile* file = nullptr;
  ImFont* into = nullptr;
  std::set<ImWchar> characters;
  std::vector<ImWchar> ranges;
  int config = -1;  // in the atlas's font configurations
};

namespace {

// The folder 📂 drawn here rather than taken from the symbol font, whose open
// folder is a thin outline that reads as a leaf at the interface's size: a
// solid folder, a body with a tab at its upper left and the edge of its front
// cover, anti-aliased by sampling each pixel 4 by 4 times.
void draw_folder(int& width, int& height, float& advance, std::vector<unsigned char>& alpha, float size_px) {
  height = std::max(8, static_cast<int>(std::lround(size_px * 0.86f)));
  width = static_cast<int>(std::lround(static_cast<float>(height) * 1.3f));
  advance = static_cast<float>(width + 2);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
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
  alpha.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  for (int py = 0; py < height; ++py) {
    for (int px = 0; px < width; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          hits += inside(static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples,
                         static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples);
        }
      }
      alpha[static_cast<std::size_t>(py * width + px)] = static_cast<unsigned char>(hits * 255 / (kSamples * kSamples));
    }
  }
}

}  // namespace

TextGlyphs::~TextGlyphs() = default;

shared::Result<std::shared_ptr<TextGlyphs>> TextGlyphs::create(ImFontAtlas& atlas, float size_px,
                                                               std::shared_ptr<SystemFonts> system) {
  if (!atlas.ConfigData.empty()) return shared::fail_text("The font atlas already holds fonts");
  auto glyphs = std::shared_ptr<TextGlyphs>(new TextGlyphs);
  TextGlyphs& g = *glyphs;
  g.atlas_ = &atlas;
  g.size_px_ = size_px;
  g.system_ = std::move(system);
  g.next_private_ = kFirstPrivate;
  for (auto [name, data] : {std::pair{"DejaVu Sans", resources::font_dejavu_sans()},
                            std::pair{"DejaVu Sans Oblique", resources::font_dejavu_sans_oblique()},
                            std::pair{"Symbola", resources::font_symbola()}}) {
    auto file = std::make_unique<FontFile>();
    file->name = name;
    file->data = data;
    if (!file->load(0)) return shared::fail_text(std::string("Failed to read the bundled font ") + name);
    g.files_.push_back(std::move(file));
  }

  g.ranges_regular_ = ranges_of(kStartRanges, {});
  g.ranges_italic_ = ranges_of(kStartRanges, {});
  auto add = [&](const FontFile& file, const std::vector<ImWchar>& ranges) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are part of the program
    std::snprintf(config.Name, sizeof config.Name, "%s", file.name.c_str());
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data.data()), static_cast<int>(file.data.size()),
                                      size_px, &config, ranges.data());
  };
  g.regular_ = add(*g.files_[0], g.ranges_regular_);
  g.italic_ = add(*g.files_[1], g.ranges_italic_);
  if (!g.regular_ || !g.italic_) return shared::fail_text("Failed to load the interface fonts");

  // The pictographs, on both fonts, centred on the line box (whose height is
  // the font size).
  const FontFile& symbols = *g.files_[2];
  const float em_scale = stbtt_ScaleForMappingEmToPixels(&symbols.info, size_px * kSymbolEm);
  for (const Pictograph& p : kPictographs) {
    Bitmap b;
    if (p.character == U'\U0001F4C2') {
      draw_folder(b.width, b.height, b.advance, b.alpha, size_px);
      b.offset.x = 1;
    } else {
      const int index = symbols.glyph_of(p.character);
      if (index == 0) return shared::fail_text("The symbol font lacks a pictograph");
      int x0, y0, x1, y1;
      stbtt_GetGlyphBox(&symbols.info, index, &x0, &y0, &x1, &y1);
      const float scale = std::min(em_scale, std::floor(size_px * kSymbolMaxHeight) / static_cast<float>(y1 - y0 + 1));
      stbtt_GetGlyphBitmapBox(&symbols.info, index, scale, scale, &x0, &y0, &x1, &y1);
      b.width = x1 - x0;
      b.height = y1 - y0;
      b.offset.x = static_cast<float>(x0);
      int advance, bearing;
      stbtt_GetGlyphHMetrics(&symbols.info, index, &advance, &bearing);
      b.advance = std::round(static_cast<float>(advance) * scale);
      b.alpha.assign(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height), 0);
      stbtt_MakeGlyphBitmap(&symbols.info, b.alpha.data(), b.width, b.height, b.width, scale, scale, index);
    }
    b.offset.y = std::round((size_px - static_cast<float>(b.height)) / 2.0f);
    b.advance = std::max(b.advance, b.offset.x + static_cast<float>(b.width));
    g.add_custom(g.regular_, static_cast<ImWchar>(p.glyph), b);
    g.add_custom(g.italic_, static_cast<ImWchar>(p.glyph), std::move(b));
  }
  if (auto built = g.build(); !built) return shared::fail(std::move(built.error()));
  return glyphs;
}

void TextGlyphs::add_custom(ImFont* font, ImWchar glyph, Bitmap bitmap) {
  auto custom = std::make_unique<Custom>();
  custom->font = font;
  custom->glyph = glyph;
  custom->bitmap = std::move(bitmap);
  custom_.push_back(std::move(custom));
}

shared::Result<void> TextGlyphs::build() {
  ImFontAtlas& atlas = *atlas_;
  atlas.ClearTexData();
  ranges_regular_ = ranges_of(kStartRanges, extra_regular_);
  ranges_italic_ = ranges_of(kStartRanges, extra_italic_);
  atlas.ConfigData[0].GlyphRanges = ranges_regular_.data();
  atlas.ConfigData[1].GlyphRanges = ranges_italic_.data();
  for (auto& m : merged_) {
    m->ranges = ranges_of({}, m->characters);
    atlas.ConfigData[m->config].GlyphRanges = m->ranges.data();
  }
  // Each drawn glyph has a clear pixel around it in the atlas: the toolkit
  // packs these rectangles edge to edge, and text at a fractional position
  // samples the texels beside its glyph.
  for (auto& c : custom_) {
    if (c->rect >= 0) continue;
    const Bitmap& b = c->bitmap;
    c->rect = atlas.AddCustomRectFontGlyph(c->font, c->glyph, b.width + 2, b.height + 2, b.advance, b.offset);
  }
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!pixels || !atlas.IsBuilt()) return shared::fail_text("Failed to build the font atlas");
  for (const auto& c : custom_) {
    const ImFontAtlasCustomRect& r = *atlas.GetCustomRectByIndex(c->rect);
    const Bitmap& b = c->bitmap;
    for (int y = 0; y < b.height; ++y) {
      for (int x = 0; x < b.width; ++x) {
        unsigned char* px = pixels + (static_cast<std::size_t>(r.Y + 1 + y) * static_cast<std::size_t>(width) +
                                      static_cast<std::size_t>(r.X + 1 + x)) * 4;
        px[0] = px[1] = px[2] = 255;
        px[3] = b.alpha[static_cast<std::size_t>(y * b.width + x)];
      }
    }
    // The glyph draws the bitmap inside its rectangle.
    auto* glyph = const_cast<ImFontGlyph*>(c->font->FindGlyphNoFallback(c->glyph));
    if (!glyph) continue;
    glyph->X1 = glyph->X0 + static_cast<float>(b.width);
    glyph->Y1 = glyph->Y0 + static_cast<float>(b.height);
    glyph->U0 = static_cast<float>(r.X + 1) / static_cast<float>(width);
    glyph->V0 = static_cast<float>(r.Y + 1) / static_cast<float>(height);
    glyph->U1 = static_cast<float>(r.X + 1 + b.width) / static_cast<float>(width);
    glyph->V1 = static_cast<float>(r.Y + 1 + b.height) / static_cast<float>(height);
  }
  ++generation_;
  return {};
}

std::string TextGlyphs::drawable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The private-use code point of `c`, given at its first sight.
  auto private_glyph = [&](char32_t c) -> char32_t {
    if (auto it = private_of_.find(c); it != private_of_.end()) return it->second;
    if (next_private_ > kLastPrivate) return U'\uFFFD';
    const ImWchar glyph = next_private_++;
    private_of_.emplace(c, glyph);
    character_of_.emplace(glyph, c);
    return glyph;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (auto c = four_byte_character(text, i)) {
      char32_t glyph = U'\uFFFD';
      for (const Symbol& s : kSymbols) {
        if (s.character == *c) glyph = s.glyph;
      }
      if (glyph == U'\uFFFD') glyph = private_glyph(*c);
      append_utf8(out, glyph);
      i += 4;
      continue;
    }
    if (auto c = short_character(text, i); c && drawn_as_code(c->first)) {
      append_utf8(out, private_glyph(c->first));
      i += c->second;
      continue;
    }
    out += text[i];
    ++i;
  }
  note(out);
  return out;
}

void TextGlyphs::note(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c < 0x20 || c == 0x7F) continue;
    const auto glyph = static_cast<ImWchar>(c);
    if (!regular_->FindGlyphNoFallback(glyph) || !italic_->FindGlyphNoFallback(glyph)) wanted_.insert(glyph);
  }
}

TextGlyphs::FontFile* TextGlyphs::face_with(char32_t c) {
  // The bundled symbol font, then the system's fonts in fontconfig's order.
  if (files_[2]->draws(c)) return files_[2].get();
  if (!system_) return nullptr;
  for (const auto& face : system_->faces_for(c)) {
    const std::string name = face.file.string() + "#" + std::to_string(face.index);
    FontFile* file = nullptr;
    for (auto& f : files_) {
      if (f->name == name) file = f.get();
    }
    if (!file) {
      auto loaded = std::make_unique<FontFile>();
      loaded->name = name;
      loaded->source = Source::System;
      if (auto bytes = shared::utils::read_whole_file(face.file)) {
        loaded->owned = std::move(*bytes);
        loaded->data = std::span(reinterpret_cast<const unsigned char*>(loaded->owned.data()), loaded->owned.size());
        if (!loaded->load(face.index)) LOG.warn("Failed to read the font {}", name);
      } else {
        LOG.warn("Failed to read the font {}: {}", name, bytes.error().joined());
      }
      file = loaded.get();
      files_.push_back(std::move(loaded));
    }
    if (file->draws(c)) return file;
  }
  return nullptr;
}

void TextGlyphs::merge(FontFile& file, ImFont* into, ImWchar c) {
  Merged* merged = nullptr;
  for (auto& m : merged_) {
    if (m->file == &file && m->into == into) merged = m.get();
  }
  if (!merged) {
    auto m = std::make_unique<Merged>();
    m->file = &file;
    m->into = into;
    m->ranges = {c, c, 0};
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // kept by this object
    config.MergeMode = true;
    config.FontNo = file.index;
    std::snprintf(config.Name, sizeof config.Name, "%s", file.name.c_str());
    atlas_->AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data.data()), static_cast<int>(file.data.size()),
                                 size_px_, &config, m->ranges.data());
    m->config = atlas_->ConfigData.Size - 1;
    atlas_->ConfigData[m->config].DstFont = into;
    merged = m.get();
    merged_.push_back(std::move(m));
  }
  merged->characters.insert(c);
}

void TextGlyphs::resolve(ImWchar glyph) {
  const auto mapped = character_of_.find(glyph);
  if (mapped == character_of_.end()) {
    // A character of the 16-bit range: from the bundled font of each style,
    // else merged in from the first font that has it, else its code.
    const char32_t c = glyph;
    const std::pair<ImFont*, std::set<ImWchar>*> fonts[] = {{regular_, &extra_regular_}, {italic_, &extra_italic_}};
    for (std::size_t i = 0; i < 2; ++i) {
      auto [font, extra] = fonts[i];
      if (font->FindGlyphNoFallback(glyph)) continue;
      Source source = Source::Bundled;
      if (files_[i]->glyph_of(c) != 0) {
        extra->insert(glyph);
      } else if (FontFile* file = face_with(c)) {
        merge(*file, font, glyph);
        source = file->source;
      } else {
        add_custom(font, glyph, code_bitmap(c));
        source = Source::Code;
      }
      if (font == regular_) sources_[c] = source;
    }
    return;
  }
  // Above U+FFFF, or a character drawn as its code: drawn here, from the
  // first font that has it, on its private-use code point.
  const char32_t c = mapped->second;
  FontFile* file = drawn_as_code(c) ? nullptr : files_[0]->draws(c) ? files_[0].get() : face_with(c);
  Bitmap b = file ? outline_bitmap(*file, c) : code_bitmap(c);
  sources_[c] = file ? file->source : Source::Code;
  add_custom(regular_, glyph, b);
  add_custom(italic_, glyph, std::move(b));
}

TextGlyphs::Bitmap TextGlyphs::outline_bitmap(const FontFile& file, char32_t c) const {
  Bitmap b;
  const int index = file.glyph_of(c);
  const float scale = stbtt_ScaleForPixelHeight(&file.info, size_px_);
  int x0, y0, x1, y1;
  stbtt_GetGlyphBitmapBox(&file.info, index, scale, scale, &x0, &y0, &x1, &y1);
  b.width = std::max(0, x1 - x0);
  b.height = std::max(0, y1 - y0);
  int advance, bearing;
  stbtt_GetGlyphHMetrics(&file.info, index, &advance, &bearing);
  b.advance = std::round(static_cast<float>(advance) * scale);
  // On the text's baseline.
  b.offset = ImVec2(static_cast<float>(x0), regular_->Ascent + static_cast<float>(y0));
  b.alpha.assign(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height), 0);
  if (b.width > 0 && b.height > 0) {
    stbtt_MakeGlyphBitmap(&file.info, b.alpha.data(), b.width, b.height, b.width, scale, scale, index);
  }
  return b;
}

TextGlyphs::Bitmap TextGlyphs::code_bitmap(char32_t c) const {
  // A box around the character's hexadecimal code, in two rows ("65" over
  // "E5"; "01F" over "600" above U+FFFF), each pixel of the digits `s`
  // pixels wide.
  Bitmap b;
  char digits[8];
  const int count = std::snprintf(digits, sizeof digits, c > 0xFFFF ? "%06X" : "%04X", static_cast<unsigned>(c));
  const int columns = count / 2;
  const int s = std::max(1, static_cast<int>(std::floor(size_px_ / 14.0f)));
  b.width = s * (3 + 4 * columns);
  b.height = s * 15;
  b.advance = static_cast<float>(b.width + s);
  b.offset = ImVec2(0, std::floor((size_px_ - static_cast<float>(b.height)) / 2.0f));
  b.alpha.assign(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height), 0);
  auto fill = [&](int x, int y) {
    for (int dy = 0; dy < s; ++dy) {
      for (int dx = 0; dx < s; ++dx) b.alpha[static_cast<std::size_t>((y + dy) * b.width + x + dx)] = 255;
    }
  };
  for (int x = 0; x < b.width; x += s) {
    fill(x, 0);
    fill(x, b.height - s);
  }
  for (int y = 0; y < b.height; y += s) {
    fill(0, y);
    fill(b.width - s, y);
  }
  for (int k = 0; k < count; ++k) {
    const char d = digits[k];
    const int value = d <= '9' ? d - '0' : d - 'A' + 10;
    const int left = s * (2 + 4 * (k % columns));
    const int top = s * (2 + 6 * (k / columns));
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        if (kHexDigits[static_cast<std::size_t>(value)][static_cast<std::size_t>(row)] & (4 >> col)) {
          fill(left + s * col, top + s * row);
        }
      }
    }
  }
  return b;
}

bool TextGlyphs::update() {
  if (wanted_.empty()) return false;
  const std::set<ImWchar> wanted = std::exchange(wanted_, {});
  for (ImWchar glyph : wanted) resolve(glyph);
  if (auto built = build(); !built) {
    // A system font the atlas cannot use: its characters are drawn as
    // their codes instead.
    LOG.warn("{}; drawing the characters of the system's fonts as codes", built.error().joined());
    for (auto it = merged_.rbegin(); it != merged_.rend(); ++it) {
      atlas_->ConfigData.erase(atlas_->ConfigData.begin() + (*it)->config);
      for (ImWchar glyph : (*it)->characters) {
        add_custom((*it)->into, glyph, code_bitmap(glyph));
        if ((*it)->into == regular_) sources_[glyph] = Source::Code;
      }
    }
    merged_.clear();
    if (auto again = build(); !again) LOG.error("{}", again.error().joined());
  }
  return true;
}

char32_t TextGlyphs::character_of(ImWchar glyph) const {
  for (const Symbol& s : kSymbols) {
    if (s.glyph == glyph) return s.character;
  }
  const auto it = character_of_.find(glyph);
  return it == character_of_.end() ? glyph : it->second;
}

std::optional<TextGlyphs::Source> TextGlyphs::source_of(char32_t c) const {
  if (const auto it = sources_.find(c); it != sources_.end()) return it->second;
  auto glyph = static_cast<ImWchar>(c);
  if (const auto it = private_of_.find(c); it != private_of_.end()) {
    glyph = it->second;
  } else if (c > 0xFFFF) {
    return std::nullopt;
  }
  return regular_->FindGlyphNoFallback(glyph) ? std::optional(Source::Bundled) : std::nullopt;
}

// ---------------------------------------------------------------- in frames

namespace {

TextGlyphs* current_glyphs() {
  return ImGui::GetCurrentContext() ? static_cast<TextGlyphs*>(ImGui::GetIO().UserData) : nullptr;
}

}  // namespace

std::string drawable(std::string_view text) {
  if (TextGlyphs* glyphs = current_glyphs()) return glyphs->drawable(text);
  return symbols(text);
}

void note_shown(std::string_view text) {
  if (TextGlyphs* glyphs = current_glyphs()) glyphs->note(text);
}

void text(std::string_view text) {
  const std::string shown = drawable(text);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
}

}  // namespace launcher::gui
