#include "gui/glyphs.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gui/style.hpp"
#include "gui/symbols.hpp"
#include "support/headless_gui.hpp"

namespace {

using launcher::gui::SystemFonts;
using Source = launcher::gui::TextGlyphs::Source;

const std::filesystem::path kCjkFonts = "/usr/share/fonts/truetype/droid";  // fonts-droid-fallback

// Texts drawn as a window's widgets draw outside texts: the characters they
// show are added to the atlas between frames, each from where it is found,
// and nothing else is (no whole script); a character no font has is drawn
// as its code.
TEST(Glyphs, TheCharactersShownAreAddedFromTheBundledFontsASystemFontOrAsTheirCode) {
  ASSERT_TRUE(std::filesystem::exists(kCjkFonts / "DroidSansFallbackFull.ttf"))
      << "scripts/deps installs fonts-droid-fallback";
  struct Case {
    const char* name;
    std::shared_ptr<SystemFonts> fonts;
    Source cjk;
  };
  const Case cases[] = {
      {"no system fonts", nullptr, Source::Code},
      {"a CJK system font", SystemFonts::in_folder(kCjkFonts), Source::System},
  };
  const std::string shown = "Ελλάδα Việt Cafe\u0301 日本 \U0001F600 \U0001FAE0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HeadlessGui gui({670, 450}, c.fonts);
    gui.set_draw([&] {
      ImGui::Begin("texts");
      launcher::gui::text(shown);
      ImGui::End();
    });
    const auto& glyphs = *gui.fonts().glyphs;
    const auto built = glyphs.generation();
    gui.frame();
    EXPECT_EQ(glyphs.generation(), built) << "built again during a frame";
    gui.frame();
    EXPECT_EQ(glyphs.generation(), built + 1) << "one build for every character shown";
    gui.frame();
    EXPECT_EQ(glyphs.generation(), built + 1) << "built again for characters it has";

    EXPECT_EQ(glyphs.source_of(U'λ'), Source::Bundled);
    EXPECT_EQ(glyphs.source_of(U'ệ'), Source::Bundled);
    EXPECT_EQ(glyphs.source_of(U'\u0301'), Source::Bundled);
    EXPECT_EQ(glyphs.source_of(U'\U0001F600'), Source::Bundled);  // the symbol font's
    EXPECT_EQ(glyphs.source_of(U'日'), c.cjk);
    EXPECT_EQ(glyphs.source_of(U'\U0001FAE0'), Source::Code);
    // Only what was shown: not the rest of Greek, nor of CJK.
    for (ImWchar absent : {u'Ω', u'月', u'中'}) {
      EXPECT_EQ(gui.fonts().regular->FindGlyphNoFallback(absent), nullptr) << static_cast<int>(absent);
    }
    const auto drawn = gui.find_text(shown);
    ASSERT_EQ(drawn.size(), 1u) << gui.describe();
    // Read back glyph by glyph (blanks draw none), a code as its code.
    EXPECT_EQ(drawn[0].text, c.cjk == Source::Code ? "ΕλλάδαViệtCafe\u0301U+65E5U+672C\U0001F600U+1FAE0"
                                                     : "ΕλλάδαViệtCafe\u0301日本\U0001F600U+1FAE0");
  }
}

// Characters above U+FFFF (which the toolkit's 16-bit characters cannot
// hold) are drawn on private-use code points of their own, each its own.
TEST(Glyphs, CharactersAboveTheSixteenBitRangeGetCodePointsOfTheirOwn) {
  test_support::HeadlessGui gui;
  auto& glyphs = *gui.fonts().glyphs;
  const std::string a = glyphs.drawable("\U0001F600");
  const std::string b = glyphs.drawable("\U0001F60E");
  EXPECT_NE(a, b);
  EXPECT_EQ(glyphs.drawable("x\U0001F600y"), "x" + a + "y");
  unsigned int c = 0;
  ASSERT_EQ(ImTextCharFromUtf8(&c, a.data(), a.data() + a.size()), 3);
  EXPECT_GE(c, 0xE100u);
  EXPECT_LE(c, 0xF8FFu);
  EXPECT_EQ(glyphs.character_of(static_cast<ImWchar>(c)), U'\U0001F600');
  // The interface's pictographs keep their fixed glyphs.
  EXPECT_EQ(glyphs.drawable("📂"), "\uE000");
  // Malformed bytes are left as they are (the toolkit draws U+FFFD for them).
  EXPECT_EQ(glyphs.drawable("\xF0\x9F\x98"), "\xF0\x9F\x98");
}

// Names that differ are drawn apart also where they differ by a character
// that draws as nothing (a zero-width space or joiner, a direction mark, a
// variation selector, a soft hyphen, a byte order mark, a tag), which a
// system font may hold as an empty glyph, or by one on the private-use code
// points the atlas gives characters above U+FFFF: such a character is drawn
// as its code.
TEST(Glyphs, TextsThatDifferByACharacterThatDrawsAsNothingOrOnAGlyphOfTheAtlasAreDrawnApart) {
  for (auto fonts : {std::shared_ptr<SystemFonts>(), SystemFonts::in_folder(kCjkFonts)}) {
    SCOPED_TRACE(fonts ? "a CJK system font" : "no system fonts");
    test_support::HeadlessGui gui({670, 450}, fonts);
    std::vector<std::string> texts{
        "Pack",          "Pack\u200B",      "Pa\u200Cck",       "Pa\u200Dck",     "\u200EPack",
        "\u200FPack",    "Pack\u2060",      "Pack\uFE0F",       "\uFEFFPack",     "Pa\u00ADck",
        "Pack\u034F",    "Pack\U000E0041",  "Pack \U0001F4C2",  "Pack \uE000",  // the folder pictograph and its code point
        "Pack \U0001FAE0",
    };
    gui.set_draw([&] {
      // The code point a character above U+FFFF is drawn on, in a name of its own.
      if (texts.size() == 15) texts.push_back("Pack " + launcher::gui::drawable("\U0001FAE0"));
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("texts", nullptr, ImGuiWindowFlags_NoTitleBar);
      for (const auto& t : texts) launcher::gui::text(t);
      ImGui::End();
    });
    gui.frame();
    gui.frame();
    std::set<std::string> drawn;
    for (const auto& t : gui.drawn_texts()) drawn.insert(t.text);
    EXPECT_EQ(drawn.size(), texts.size()) << gui.describe();
  }
}

}  // namespace

// Glyphs the launcher draws itself (pictographs, characters above U+FFFF,
// codes) stand in the atlas with clear texels around them: text at a
// fractional position samples beside its glyph, and a neighbour's edge would
// show there as a stray line.
TEST(Glyphs, DrawnGlyphsHaveClearTexelsAroundThemInTheAtlas) {
  test_support::HeadlessGui gui;
  auto& glyphs = *gui.fonts().glyphs;
  const std::string shown = "\U0001F600\U0001FAE0\U0001F60E";
  gui.set_draw([&] {
    ImGui::Begin("texts");
    launcher::gui::text(shown);
    ImGui::End();
  });
  gui.frame();
  gui.frame();
  std::vector<ImWchar> drawn;
  for (const auto& s : launcher::gui::kSymbols) drawn.push_back(static_cast<ImWchar>(s.glyph));
  for (std::size_t i = 0; i < shown.size();) {
    unsigned int c = 0;
    const std::string one = glyphs.drawable(shown.substr(i, 4));
    ImTextCharFromUtf8(&c, one.data(), one.data() + one.size());
    drawn.push_back(static_cast<ImWchar>(c));
    i += 4;
  }
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  for (ImFont* font : {gui.fonts().regular, gui.fonts().italic}) {
    for (ImWchar c : drawn) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << std::hex << c;
      const int x0 = static_cast<int>(std::lround(g->U0 * width)), x1 = static_cast<int>(std::lround(g->U1 * width));
      const int y0 = static_cast<int>(std::lround(g->V0 * height)), y1 = static_cast<int>(std::lround(g->V1 * height));
      EXPECT_EQ(x1 - x0, static_cast<int>(g->X1 - g->X0)) << std::hex << c;
      auto alpha = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        return static_cast<int>(pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3]);
      };
      int lit = 0;
      for (int x = x0 - 1; x <= x1; ++x) lit += alpha(x, y0 - 1) + alpha(x, y1);
      for (int y = y0; y < y1; ++y) lit += alpha(x0 - 1, y) + alpha(x1, y);
      EXPECT_EQ(lit, 0) << "texels around U+" << std::hex << c;
    }
  }
}
