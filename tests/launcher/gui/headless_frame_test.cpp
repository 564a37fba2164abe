#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/symbols.hpp"
#include "support/headless_gui.hpp"

namespace {

using launcher::gui::symbols;
using test_support::HeadlessGui;

// How many pixels of the glyph's place in the atlas have any coverage.
int covered_pixels(const ImFontGlyph& g) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  int covered = 0;
  for (int y = static_cast<int>(g.V0 * height); y < static_cast<int>(g.V1 * height); ++y) {
    for (int x = static_cast<int>(g.U0 * width); x < static_cast<int>(g.U1 * width); ++x) {
      covered += pixels[(y * width + x) * 4 + 3] > 0;
    }
  }
  return covered;
}

TEST(HeadlessGui, FontsHoldTheInterfaceCharactersAndDrawnPictographs) {
  HeadlessGui gui;
  const auto& fonts = gui.fonts();
  ASSERT_NE(fonts.regular, nullptr);
  ASSERT_NE(fonts.italic, nullptr);
  EXPECT_NE(fonts.regular, fonts.italic);
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], fonts.regular);  // the default font

  for (ImFont* font : {fonts.regular, fonts.italic}) {
    for (ImWchar c : {ImWchar{'A'}, ImWchar{u'Ж'}, ImWchar{u'ё'}, ImWchar{u'⚙'}, ImWchar{u'—'}, ImWchar{u'…'},
                      ImWchar{0xFFFD}}) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << "U+" << std::hex << c;
      EXPECT_GT(covered_pixels(*g), 0) << "U+" << std::hex << c;
    }
    EXPECT_EQ(font->FallbackChar, 0xFFFD);
    for (const auto& s : launcher::gui::kSymbols) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(s.glyph);
      ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(s.glyph);
      // Roughly the size of a capital letter, and actually drawn.
      EXPECT_GE(g->Y1 - g->Y0, 0.6f * font->FontSize);
      EXPECT_LE(g->Y1 - g->Y0, 1.2f * font->FontSize);
      EXPECT_GT(covered_pixels(*g), (g->X1 - g->X0) * (g->Y1 - g->Y0) / 8);
    }
  }
}

TEST(HeadlessGui, ClicksAControlFoundByItsLabel) {
  HeadlessGui gui;
  int opened = 0;
  int refreshed = 0;
  gui.set_draw([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({670, 450});
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Выберите версию:");
    if (ImGui::Button(symbols("📂 Open").c_str())) ++opened;
    ImGui::SameLine();
    if (ImGui::Button(symbols("🔄").c_str())) ++refreshed;
    ImGui::PushFont(gui.fonts().italic);
    ImGui::TextUnformatted("server only");
    ImGui::PopFont();
    ImGui::End();
  });
  gui.frame();

  const auto label = gui.find_text("Выберите версию:");
  ASSERT_EQ(label.size(), 1u) << gui.describe();
  EXPECT_EQ(label[0].text, "Выберитеверсию:");  // blanks are not drawn
  EXPECT_FALSE(label[0].italic);
  const auto italic = gui.find_text("server only");
  ASSERT_EQ(italic.size(), 1u) << gui.describe();
  EXPECT_TRUE(italic[0].italic);
  EXPECT_NE(gui.describe().find("📂 Open"), std::string::npos) << gui.describe();

  ASSERT_TRUE(gui.click_text("📂 Open"));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(refreshed, 0);
  ASSERT_TRUE(gui.click_text(symbols("🔄")));  // glyph form works as well
  EXPECT_EQ(refreshed, 1);
  gui.click(label[0].center());  // plain text is not a control
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(gui.frame_count(), 7);
}

TEST(HeadlessGui, ContextRunsPostedWorkBeforeTheNextFrameAndRecordsWindowRequests) {
  HeadlessGui gui;
  auto context = gui.context();
  std::vector<std::string> events;
  gui.set_draw([&] { events.push_back("frame"); });

  auto repaint = context.repaint();
  repaint.request();
  context.post([&] { events.push_back("posted"); });
  EXPECT_EQ(repaint.request_count(), 2u);  // posting also asks for frames
  EXPECT_TRUE(events.empty());
  gui.frame();
  EXPECT_EQ(events, (std::vector<std::string>{"posted", "frame"}));

  EXPECT_TRUE(context.visible());
  context.set_visible(false);
  EXPECT_TRUE(context.visible());  // takes effect before the next frame
  gui.frame();
  EXPECT_FALSE(context.visible());
  context.set_visible(true);
  context.close();
  gui.frame();
  EXPECT_TRUE(gui.closed());
  EXPECT_FALSE(context.visible());
}

TEST(WindowContext, HandlesOutliveTheirWindow) {
  launcher::gui::Repaint repaint;
  launcher::gui::WindowContext context;
  {
    HeadlessGui gui;
    context = gui.context();
    repaint = context.repaint();
  }
  int ran = 0;
  repaint.request();
  context.post([&] { ++ran; });
  context.set_visible(false);
  context.run_posted();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(context.visible());
  EXPECT_EQ(context.fonts().regular, nullptr);

  launcher::gui::Repaint detached;  // belongs to no window: only counted
  detached.request();
  EXPECT_EQ(detached.request_count(), 1u);
}

}  // namespace
